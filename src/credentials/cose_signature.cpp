/*
 * Checks the COSE_Sign1 signature over a manifest's claim and writes the outcome into the record
 * as status codes. check_claim_signature drives the work: it opens the structure, loads the trust
 * anchors and the certificate chain, checks the signature with the leaf's key, then the
 * time-stamp, and last the signer, who is judged with the stamped time if there is one. Below it,
 * verify_signature brings each algorithm family to the form OpenSSL takes. ECDSA and PSS go on to
 * a verification context kept with the leaf in the thread's cache; Ed25519 gets a fresh context
 * for each signature.
 */
#include "cose_signature.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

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

#include "cose_structure.h"
#include "signer_trust.h"
#include "time_stamps.h"

constexpr int64_t COSE_ALG = 1, COSE_X5CHAIN = 33;
// The kind decides the path in verify_signature: ECDSA signatures are re-encoded as DER first, PSS
// ones are passed on as they are, and EdDSA takes the message itself instead of a digest.
enum signature_kind { SIGNED_ECDSA, SIGNED_PSS, SIGNED_EDDSA };
struct signature_algorithm {
  // Also stored as verifier_algorithm in the cache, so it must differ between rows: two rows with
  // one number would share a context set for the wrong digest.
  int64_t cose;
  const char *name;
  signature_kind kind;
  cached_digest_kind digest; // unused for EdDSA
  size_t raw_signature_size; // r|s for ECDSA; 0 when the key decides
};
// For ECDSA the raw size also fixes the curve, since key_fits compares it with the key's size:
// ES256 takes a 256-bit key and no other.
static const signature_algorithm SIGNATURE_ALGORITHMS[] = {
    {-7, "ES256", SIGNED_ECDSA, DIGEST_SHA256, 64},
    {-35, "ES384", SIGNED_ECDSA, DIGEST_SHA384, 96},
    {-36, "ES512", SIGNED_ECDSA, DIGEST_SHA512, 132},
    {-37, "PS256", SIGNED_PSS, DIGEST_SHA256, 0},
    {-38, "PS384", SIGNED_PSS, DIGEST_SHA384, 0},
    {-39, "PS512", SIGNED_PSS, DIGEST_SHA512, 0},
    {-8, "Ed25519", SIGNED_EDDSA, DIGEST_SHA256, 64},
};

// Null for a number outside the table, which the caller reports as an unsupported algorithm.
static const signature_algorithm *find_algorithm(int64_t cose) {
  for (const signature_algorithm &a : SIGNATURE_ALGORITHMS)
    if (a.cose == cose)
      return &a;
  return nullptr;
}

// COSE writes an ECDSA signature as r and s side by side at equal width, while OpenSSL verifies a
// DER sequence of two integers. The result is allocated by OpenSSL, so the caller frees it with
// OPENSSL_free; null means failure. The size must be even, which the caller ensures by comparing
// it with the table.
static unsigned char *ecdsa_der(const unsigned char *raw, size_t size, int *der_size) {
  ECDSA_SIG *signature = ECDSA_SIG_new();
  BIGNUM *r = BN_bin2bn(raw, (int)(size / 2), nullptr);
  BIGNUM *s = BN_bin2bn(raw + size / 2, (int)(size / 2), nullptr);
  // i2d_ECDSA_SIG allocates the buffer itself only when it is handed a null pointer.
  unsigned char *der = nullptr;
  if (signature != nullptr && r != nullptr && s != nullptr &&
      ECDSA_SIG_set0(signature, r, s) == 1) {
    r = s = nullptr; // the signature owns them
    *der_size = i2d_ECDSA_SIG(signature, &der);
    if (*der_size <= 0)
      der = nullptr;
  }
  // After a successful set0 both are null and these calls do nothing; on the other paths they
  // release whichever number was made.
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(signature);
  return der;
}

// Whether the key's type is the one the algorithm signs with.
static bool key_fits(EVP_PKEY *key, const signature_algorithm &algorithm) {
  if (key == nullptr) // a key OpenSSL cannot decode
    return false;
  switch (algorithm.kind) {
  case SIGNED_ECDSA: {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
      return false;
    // Rounded up to whole bytes for each of r and s. A 521-bit key gives (521 + 7) / 8 = 66 bytes,
    // doubled to 132, which is the ES512 row.
    int bits = EVP_PKEY_get_bits(key);
    return (size_t)(bits + 7) / 8 * 2 == algorithm.raw_signature_size;
  }
  case SIGNED_PSS:
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ||
           EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS;
  default:
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  }
}

// A context of the key set for verifying the algorithm's signatures over a
// digest, as EVP_DigestVerify sets one for each signature: the digest, and PSS
// with its salt as long as the digest and MGF1 with the same digest.
static EVP_PKEY_CTX *new_verifier(EVP_PKEY *key, const signature_algorithm &algorithm,
                                  const EVP_MD *digest) {
  EVP_PKEY_CTX *verifier = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // The order matters: EVP_PKEY_verify_init has to come before the setters, which fail on a
  // context with no operation chosen. The first failure stops the chain and the context is freed
  // below.
  bool ready =
      verifier != nullptr && EVP_PKEY_verify_init(verifier) == 1 &&
      EVP_PKEY_CTX_set_signature_md(verifier, digest) == 1 &&
      (algorithm.kind != SIGNED_PSS ||
       (EVP_PKEY_CTX_set_rsa_padding(verifier, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(verifier, RSA_PSS_SALTLEN_DIGEST) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(verifier, digest) == 1));
  if (ready)
    return verifier;
  EVP_PKEY_CTX_free(verifier);
  return nullptr;
}

// ECDSA and PSS: the digest of the signed bytes, checked with the key's context
// for the algorithm, kept with the certificate in the cache: made once per signer
// and thread, where each signature would make one (and fetch its algorithms from
// OpenSSL's shared tables, under their locks).
static bool verify_digest_signature(credential_cache *cache, X509 *leaf, EVP_PKEY *key,
                                    const signature_algorithm &algorithm,
                                    const unsigned char *signed_bytes, size_t signed_size,
                                    const unsigned char *signature,
                                    size_t signature_size) {
  const EVP_MD *digest = cached_digest(cache, algorithm.digest);
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_size = 0;
  if (digest == nullptr ||
      EVP_Digest(signed_bytes, signed_size, hash, &hash_size, digest, nullptr) != 1)
    return false;
  // Found by the certificate's address. It is null when the leaf was parsed but not stored, or
  // when newer certificates have taken its slot; the check then works with a context of its own.
  cached_certificate *entry = cache_entry_of(cache, leaf);
  EVP_PKEY_CTX *verifier = nullptr;
  // The context is tied to one digest and padding, so the algorithm must match too. An RSA signer
  // that used PS256 before and PS384 now gets a new context in place of the old one.
  if (entry != nullptr && entry->verifier != nullptr &&
      entry->verifier_algorithm == algorithm.cose) {
    verifier = entry->verifier;
  } else {
    verifier = new_verifier(key, algorithm, digest);
    if (entry != nullptr && verifier != nullptr) {
      // An entry holds one context, so the one for the former algorithm is released before its
      // pointer is overwritten. If making the new one failed, the old one stays usable.
      EVP_PKEY_CTX_free(entry->verifier);
      entry->verifier = verifier;
      entry->verifier_algorithm = algorithm.cose;
    }
  }
  // One initialised context may verify many signatures in turn, which is what makes keeping it
  // worthwhile.
  bool verified =
      verifier != nullptr &&
      EVP_PKEY_verify(verifier, signature, signature_size, hash, hash_size) == 1;
  // Frees only a context that the cache did not take. One stored in the entry belongs to the cache
  // and is freed on eviction or release.
  if (entry == nullptr || entry->verifier != verifier)
    EVP_PKEY_CTX_free(verifier);
  return verified;
}

static bool verify_signature(credential_cache *cache, X509 *leaf, EVP_PKEY *key,
                             const signature_algorithm &algorithm,
                             const unsigned char *signed_bytes, size_t signed_size,
                             const unsigned char *signature, size_t signature_size) {
  // Comes first so that the key's type, not just the number in the header, selects the path: an
  // RSA key under ES256 ends here.
  if (!key_fits(key, algorithm))
    return false;
  if (algorithm.kind == SIGNED_EDDSA) { // over the bytes themselves, in one call
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest argument is null and the whole message is given at
    // once.
    bool verified = context != nullptr &&
                    EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(context, signature, signature_size, signed_bytes,
                                     signed_size) == 1;
    EVP_MD_CTX_free(context);
    return verified;
  }
  unsigned char *der = nullptr;
  if (algorithm.kind == SIGNED_ECDSA) {
    // Checked before the split in ecdsa_der, where another length would put the border between r
    // and s in the wrong place.
    if (signature_size != algorithm.raw_signature_size)
      return false;
    int der_size = 0;
    der = ecdsa_der(signature, signature_size, &der_size);
    if (der == nullptr)
      return false;
    signature = der;
    signature_size = (size_t)der_size;
  }
  bool verified = verify_digest_signature(cache, leaf, key, algorithm, signed_bytes,
                                          signed_size, signature, signature_size);
  // Null for PSS, where this does nothing. For ECDSA, signature points into this buffer, so it
  // must live until the check is done.
  OPENSSL_free(der);
  return verified;
}

// False both when the key is absent and when its value is no integer; an algorithm given as text
// therefore counts as unsupported.
static bool read_int_key(const cbor_item &map, int64_t key, int64_t *value) {
  cbor_item item;
  return cbor_find_int(map, key, &item) && cbor_int(item, value);
}

// --- The signature ---------------------------------------------------------------------

static void check_cose_signature(credential_cache *cache, credential_record *record,
                                 const manifest_view &view, const cose_sign1 &cose,
                                 X509 *leaf) {
  int64_t cose_alg = 0;
  const signature_algorithm *algorithm = nullptr;
  if (read_int_key(cose.protected_header, COSE_ALG, &cose_alg))
    algorithm = find_algorithm(cose_alg);
  if (algorithm == nullptr) {
    add_credential_status(record, CODE_ALGORITHM_UNSUPPORTED, nullptr);
    return;
  }
  // Points into the static table, so it needs no copy in the record's text buffer.
  record->signature_alg = algorithm->name;
  // A borrowed reference: the key lives as long as the leaf and must not be freed here.
  EVP_PKEY *key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
  if (key == nullptr) { // no certificate, or a key OpenSSL cannot decode
    add_credential_status(record, CODE_SIGNING_CREDENTIAL_INVALID, nullptr);
    return;
  }
  size_t signed_size = 0;
  unsigned char *signed_bytes =
      signed_structure("Signature1", cose, view.claim, view.claim_size, &signed_size);
  if (signed_bytes == nullptr) {
    // Running out of memory says nothing about the signature, so it sets a flag instead of a
    // mismatch status.
    record->out_of_memory = true;
    return;
  }
  bool verified = verify_signature(cache, leaf, key, *algorithm, signed_bytes,
                                   signed_size, cose.signature, cose.signature_size);
  free(signed_bytes);
  add_credential_status(
      record, verified ? CODE_CLAIM_SIGNATURE_VALIDATED : CODE_CLAIM_SIGNATURE_MISMATCH,
      nullptr);
}

void check_claim_signature(credential_cache *cache, credential_record *record,
                           const manifest_view &view) {
  if (view.signature == nullptr) {
    add_credential_status(record, CODE_CLAIM_SIGNATURE_MISSING, nullptr);
    return;
  }
  cose_sign1 cose{};
  if (!open_cose(view, &cose)) {
    add_credential_status(record, CODE_CLAIM_SIGNATURE_MISMATCH, nullptr);
    return;
  }
  // The certificates must be signed with the claim: in the protected header.
  X509_STORE *anchors = nullptr;
  // False means that memory ran short. Success with anchors still null means that there are none
  // to check against, and then read_chain is asked for the leaf alone.
  if (!cached_anchors(cache, &anchors)) {
    record->out_of_memory = true;
    return;
  }
  cbor_item x5chain;
  STACK_OF(X509) *chain = nullptr;
  if (cbor_find_int(cose.protected_header, COSE_X5CHAIN, &x5chain))
    chain = read_chain(cache, x5chain, anchors != nullptr, record);
  // A chain found here adds its status but is not read, and the checks below go on with the
  // protected one, if any.
  if (cbor_find_int(cose.unprotected, COSE_X5CHAIN, &x5chain)) // not signed
    add_credential_status(record, CODE_SIGNING_CREDENTIAL_INVALID, nullptr);
  check_cose_signature(cache, record, view, cose,
                       chain != nullptr ? sk_X509_value(chain, 0) : nullptr);
  // Must run before check_signer, which takes the stamped time, or null when no time-stamp held.
  time_t stamped_at = 0;
  bool stamped = check_time_stamp(record, cose, view, anchors, &stamped_at);
  if (stamped) {
    struct tm fields;
    // The usual form takes 20 characters and the NUL, as in 1970-01-01T00:00:00Z for 0. strftime
    // returns 0 if the text does not fit, and the record then gets no time.
    char text[32];
    if (gmtime_r(&stamped_at, &fields) != nullptr &&
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) > 0)
      record->stamped_time = keep_text(record, text, strlen(text));
  }
  if (chain != nullptr)
    check_signer(cache, record, chain, anchors, stamped ? &stamped_at : nullptr);
  sk_X509_pop_free(chain, X509_free);
}
