#include "time_stamps.h"

#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "signer_trust.h"

// --- Time-stamps -----------------------------------------------------------------------

// The time-stamp tokens (each an RFC 3161 TimeStampResp or the token alone) of
// the sigTst or sigTst2 header: {"tstTokens": [{"val": bytes}, ...]}. One is
// taken; a list of any other length is malformed.
static bool only_token(const cbor_item &header, const uint8_t **der, size_t *size) {
  cbor_item tokens, token, value;
  cbor_cursor cursor;
  return cbor_find(header, "tstTokens", &tokens) && tokens.major == CBOR_ARRAY &&
         cbor_count(tokens) == 1 && cbor_enter(tokens, &cursor) &&
         cbor_next(&cursor, &token) && cbor_find(token, "val", &value) &&
         cbor_bytes(value, der, size);
}

static PKCS7 *read_token(const uint8_t *der, size_t size) {
  const unsigned char *at = der;
  TS_RESP *response = d2i_TS_RESP(nullptr, &at, (long)size);
  if (response != nullptr && at == der + size) {
    PKCS7 *token = TS_RESP_get_token(response);
    token = token != nullptr ? PKCS7_dup(token) : nullptr;
    TS_RESP_free(response);
    return token;
  }
  TS_RESP_free(response);
  at = der;
  PKCS7 *token = d2i_PKCS7(nullptr, &at, (long)size);
  if (token != nullptr && (at != der + size || !PKCS7_type_is_signed(token))) {
    PKCS7_free(token);
    return nullptr;
  }
  return token;
}

// Whether the token's message imprint is the hash of data.
static bool imprint_matches(PKCS7 *token, const unsigned char *data, size_t size) {
  TS_VERIFY_CTX *context = TS_VERIFY_CTX_new();
  BIO *bytes = BIO_new_mem_buf(data, (int)size);
  bool matches = false;
  if (context != nullptr && bytes != nullptr) {
    TS_VERIFY_CTX_set_flags(context, TS_VFY_VERSION | TS_VFY_DATA);
    TS_VERIFY_CTX_set_data(context, bytes); // the context frees it
    bytes = nullptr;
    matches = TS_RESP_verify_token(context, token) == 1;
  }
  BIO_free(bytes);
  TS_VERIFY_CTX_free(context);
  return matches;
}

static bool token_time(PKCS7 *token, time_t *when) {
  TS_TST_INFO *info = PKCS7_to_TS_TST_INFO(token);
  struct tm fields;
  bool read =
      info != nullptr && ASN1_TIME_to_tm(TS_TST_INFO_get_time(info), &fields) == 1;
  if (read)
    *when = timegm(&fields);
  TS_TST_INFO_free(info);
  return read;
}

// What the token's signature and its signer come to.
enum token_signer {
  TOKEN_SIGNATURE_FAILS,
  TOKEN_UNTRUSTED,
  TOKEN_TRUSTED,
  TOKEN_OUTSIDE
};

// The token's signature with the authority's certificate, then that certificate
// against the anchors (for time-stamping, as any certificate of the file may be
// an anchor, but not the authority's own), and its validity at the stamped time.
static token_signer judge_token_signer(PKCS7 *token, X509_STORE *anchors, time_t when) {
  if (PKCS7_verify(token, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1)
    return TOKEN_SIGNATURE_FAILS;
  STACK_OF(X509) *signers = PKCS7_get0_signers(token, nullptr, 0);
  X509 *authority = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  token_signer judged = TOKEN_UNTRUSTED;
  if (authority != nullptr && anchors != nullptr) {
    STACK_OF(X509) *chain = sk_X509_new_null();
    STACK_OF(X509) *carried = token->d.sign->cert;
    if (chain != nullptr && sk_X509_push(chain, authority)) {
      for (int i = 0; i < sk_X509_num(carried); ++i)
        if (X509_cmp(sk_X509_value(carried, i), authority) != 0)
          sk_X509_push(chain, sk_X509_value(carried, i));
      if (chain_is_trusted(anchors, chain, X509_PURPOSE_TIMESTAMP_SIGN, true))
        judged = valid_at(authority, &when) ? TOKEN_TRUSTED : TOKEN_OUTSIDE;
    }
    sk_X509_free(chain);
  }
  sk_X509_free(signers);
  return judged;
}

// The time-stamp of the signature, as COSE counter-signs: sigTst over the claim,
// sigTst2 over the signature's CBOR byte string. Sets *when to the stamped time of
// a trusted one and returns whether there was one.
bool check_time_stamp(credential_record *record, const cose_sign1 &cose,
                      const manifest_view &view, X509_STORE *anchors, time_t *when) {
  cbor_item header;
  // Of both, sigTst is the one judged, as the standard's reference reader judges it.
  bool second = !cbor_find(cose.unprotected, "sigTst", &header);
  if (second && !cbor_find(cose.unprotected, "sigTst2", &header))
    return false;
  record->has_timestamp = true;
  const uint8_t *der;
  size_t der_size = 0;
  PKCS7 *token =
      only_token(header, &der, &der_size) ? read_token(der, der_size) : nullptr;
  if (token == nullptr || !token_time(token, when)) {
    PKCS7_free(token);
    add_credential_status(record, CODE_TIME_STAMP_MALFORMED, nullptr);
    return false;
  }
  const uint8_t *payload = view.claim;
  size_t payload_size = view.claim_size;
  if (second) { // the signature's item whole: its head, then its bytes
    payload = cose.signature_head;
    payload_size = (size_t)(cose.signature + cose.signature_size - cose.signature_head);
  }
  size_t stamped_size = 0;
  unsigned char *stamped =
      signed_structure("CounterSignature", cose, payload, payload_size, &stamped_size);
  bool trusted = false;
  if (stamped == nullptr) {
    record->out_of_memory = true;
  } else if (!imprint_matches(token, stamped, stamped_size)) {
    add_credential_status(record, CODE_TIME_STAMP_MISMATCH, nullptr);
  } else {
    switch (judge_token_signer(token, anchors, *when)) {
    case TOKEN_SIGNATURE_FAILS:
      add_credential_status(record, CODE_TIME_STAMP_UNTRUSTED, nullptr);
      break;
    case TOKEN_UNTRUSTED:
      add_credential_status(record, CODE_TIME_STAMP_VALIDATED, nullptr);
      add_credential_status(record, CODE_TIME_STAMP_UNTRUSTED, nullptr);
      break;
    case TOKEN_OUTSIDE:
      add_credential_status(record, CODE_TIME_STAMP_OUTSIDE_VALIDITY, nullptr);
      break;
    case TOKEN_TRUSTED:
      add_credential_status(record, CODE_TIME_STAMP_VALIDATED, nullptr);
      add_credential_status(record, CODE_TIME_STAMP_TRUSTED, nullptr);
      trusted = true;
      break;
    }
  }
  free(stamped);
  PKCS7_free(token);
  return trusted;
}
