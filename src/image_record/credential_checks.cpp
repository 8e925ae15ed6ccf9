#include "credential_checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <pthread.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Defined in the static build alone.
extern "C" void tavelin_prepare_crypto(void) __attribute__((weak));

void prepare_credential_crypto() {
  if (tavelin_prepare_crypto != nullptr)
    tavelin_prepare_crypto();
}

// COSE header labels and the algorithms a claim may be signed with.
constexpr int64_t COSE_ALG = 1, COSE_X5CHAIN = 33;
constexpr uint64_t COSE_SIGN1_TAG = 18;
constexpr uint8_t COSE_SIGN1_ONE_BYTE_TAG = 0xC0 | COSE_SIGN1_TAG; // major type 6
enum signature_kind { SIGNED_ECDSA, SIGNED_PSS, SIGNED_EDDSA };
struct signature_algorithm {
  int64_t cose;
  const char *name;
  signature_kind kind;
  const char *digest;        // null for EdDSA
  size_t raw_signature_size; // r|s for ECDSA; 0 when the key decides
};
static const signature_algorithm SIGNATURE_ALGORITHMS[] = {
    {-7, "ES256", SIGNED_ECDSA, "SHA256", 64},
    {-35, "ES384", SIGNED_ECDSA, "SHA384", 96},
    {-36, "ES512", SIGNED_ECDSA, "SHA512", 132},
    {-37, "PS256", SIGNED_PSS, "SHA256", 0},
    {-38, "PS384", SIGNED_PSS, "SHA384", 0},
    {-39, "PS512", SIGNED_PSS, "SHA512", 0},
    {-8, "Ed25519", SIGNED_EDDSA, nullptr, 64},
};

static const signature_algorithm *find_algorithm(int64_t cose) {
  for (const signature_algorithm &a : SIGNATURE_ALGORITHMS)
    if (a.cose == cose)
      return &a;
  return nullptr;
}

static bool read_int(const cbor_item_t *item, int64_t *value) {
  if (item == nullptr)
    return false;
  if (cbor_isa_uint(item) && cbor_get_int(item) <= INT64_MAX) {
    *value = (int64_t)cbor_get_int(item);
    return true;
  }
  if (cbor_isa_negint(item) && cbor_get_int(item) < INT64_MAX) {
    *value = -1 - (int64_t)cbor_get_int(item);
    return true;
  }
  return false;
}

static bool is_bytes(const cbor_item_t *item) {
  return item != nullptr && cbor_isa_bytestring(item) &&
         cbor_bytestring_is_definite(item);
}

// Parsed certificates, kept for the process: a corpus is signed by few signers,
// and OpenSSL 3.0 takes longer to parse a certificate (its key above all) than to
// check a signature with it. Kept to the end of the process, like the anchors.
constexpr size_t CERTIFICATE_CACHE_SIZE = 16;
struct cached_certificate {
  unsigned char *der;
  size_t size;
  X509 *certificate;
};
struct certificate_cache {
  pthread_mutex_t lock;
  cached_certificate entries[CERTIFICATE_CACHE_SIZE];
  size_t next; // the slot the next new certificate takes, round the ring
};
static certificate_cache process_certificates = {PTHREAD_MUTEX_INITIALIZER, {}, 0};

// A new reference to the certificate of der, parsed or from the cache; null when
// it is none.
static X509 *parse_certificate(const unsigned char *der, size_t size) {
  certificate_cache &cache = process_certificates;
  X509 *found = nullptr;
  pthread_mutex_lock(&cache.lock);
  for (cached_certificate &entry : cache.entries)
    if (entry.certificate != nullptr && entry.size == size &&
        memcmp(entry.der, der, size) == 0 && X509_up_ref(entry.certificate) == 1) {
      found = entry.certificate;
      break;
    }
  pthread_mutex_unlock(&cache.lock);
  if (found != nullptr)
    return found;
  const unsigned char *at = der;
  X509 *parsed = d2i_X509(nullptr, &at, (long)size);
  if (parsed == nullptr || at != der + size) {
    X509_free(parsed);
    return nullptr;
  }
  auto *copy = static_cast<unsigned char *>(malloc(size));
  if (copy == nullptr || X509_up_ref(parsed) != 1) {
    free(copy);
    return parsed;
  }
  memcpy(copy, der, size);
  pthread_mutex_lock(&cache.lock);
  cached_certificate &slot = cache.entries[cache.next];
  cache.next = (cache.next + 1) % CERTIFICATE_CACHE_SIZE;
  X509_free(slot.certificate);
  free(slot.der);
  slot = cached_certificate{copy, size, parsed};
  pthread_mutex_unlock(&cache.lock);
  return parsed;
}

// The certificates of an x5chain: one byte string, or a list of them, leaf first;
// with whole_chain false only the leaf, since parsing one costs OpenSSL 3.0 more
// than checking the signature, and the others serve the trust check alone.
static STACK_OF(X509) * read_chain(const cbor_item_t *x5chain, bool whole_chain) {
  if (x5chain == nullptr)
    return nullptr;
  const cbor_item_t *const *items = &x5chain;
  size_t count = 1;
  if (cbor_isa_array(x5chain)) {
    items = cbor_array_handle(x5chain);
    count = cbor_array_size(x5chain);
  }
  if (count == 0 || count > MAX_CHAIN_CERTIFICATES)
    return nullptr;
  if (!whole_chain)
    count = 1;
  STACK_OF(X509) *chain = sk_X509_new_null();
  for (size_t i = 0; chain != nullptr && i < count; ++i) {
    const cbor_item_t *item = items[i];
    X509 *certificate = nullptr;
    if (is_bytes(item) && cbor_bytestring_length(item) <= MAX_CERTIFICATE_SIZE)
      certificate =
          parse_certificate(cbor_bytestring_handle(item), cbor_bytestring_length(item));
    if (certificate == nullptr || !sk_X509_push(chain, certificate)) {
      X509_free(certificate);
      sk_X509_pop_free(chain, X509_free);
      chain = nullptr;
    }
  }
  return chain;
}

// ECDSA in COSE is r|s, each the size of the curve's order; OpenSSL wants DER.
static unsigned char *ecdsa_der(const unsigned char *raw, size_t size, int *der_size) {
  ECDSA_SIG *signature = ECDSA_SIG_new();
  BIGNUM *r = BN_bin2bn(raw, (int)(size / 2), nullptr);
  BIGNUM *s = BN_bin2bn(raw + size / 2, (int)(size / 2), nullptr);
  unsigned char *der = nullptr;
  if (signature != nullptr && r != nullptr && s != nullptr &&
      ECDSA_SIG_set0(signature, r, s) == 1) {
    r = s = nullptr; // the signature owns them
    *der_size = i2d_ECDSA_SIG(signature, &der);
    if (*der_size <= 0)
      der = nullptr;
  }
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

static bool verify_signature(EVP_PKEY *key, const signature_algorithm &algorithm,
                             const unsigned char *signed_bytes, size_t signed_size,
                             const unsigned char *signature, size_t signature_size) {
  if (!key_fits(key, algorithm))
    return false;
  unsigned char *der = nullptr;
  if (algorithm.kind == SIGNED_ECDSA) {
    if (signature_size != algorithm.raw_signature_size)
      return false;
    int der_size = 0;
    der = ecdsa_der(signature, signature_size, &der_size);
    if (der == nullptr)
      return false;
    signature = der;
    signature_size = (size_t)der_size;
  }
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  EVP_PKEY_CTX *key_context = nullptr;
  const EVP_MD *digest =
      algorithm.digest != nullptr ? EVP_get_digestbyname(algorithm.digest) : nullptr;
  bool verified =
      context != nullptr &&
      EVP_DigestVerifyInit(context, &key_context, digest, nullptr, key) == 1 &&
      (algorithm.kind != SIGNED_PSS ||
       (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, digest) == 1)) &&
      EVP_DigestVerify(context, signature, signature_size, signed_bytes, signed_size) ==
          1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  return verified;
}

// COSE's Sig_structure for a detached payload: ["Signature1", protected, h'', claim].
static unsigned char *signed_structure(const cbor_item_t *protected_bytes,
                                       const manifest_view &view, size_t *size) {
  static const char context_text[] = "Signature1";
  size_t protected_size = cbor_bytestring_length(protected_bytes);
  size_t capacity = 64 + protected_size + view.claim_size;
  auto *bytes = static_cast<unsigned char *>(malloc(capacity));
  if (bytes == nullptr)
    return nullptr;
  size_t at = cbor_encode_array_start(4, bytes, capacity);
  at += cbor_encode_string_start(sizeof context_text - 1, bytes + at, capacity - at);
  memcpy(bytes + at, context_text, sizeof context_text - 1);
  at += sizeof context_text - 1;
  at += cbor_encode_bytestring_start(protected_size, bytes + at, capacity - at);
  memcpy(bytes + at, cbor_bytestring_handle(protected_bytes), protected_size);
  at += protected_size;
  at += cbor_encode_bytestring_start(0, bytes + at, capacity - at);
  at += cbor_encode_bytestring_start(view.claim_size, bytes + at, capacity - at);
  memcpy(bytes + at, view.claim, view.claim_size);
  *size = at + view.claim_size;
  return bytes;
}

static const char *keep_name(credential_record *record, X509_NAME *name) {
  BIO *text = BIO_new(BIO_s_mem());
  const char *kept = nullptr;
  if (text != nullptr && X509_NAME_print_ex(text, name, 0, XN_FLAG_RFC2253) >= 0) {
    char *data = nullptr;
    long length = BIO_get_mem_data(text, &data);
    if (length >= 0)
      kept = keep_text(record, data, (size_t)length);
  }
  BIO_free(text);
  return kept;
}

static const char *keep_time(credential_record *record, const ASN1_TIME *time) {
  struct tm fields;
  char text[32];
  if (ASN1_TIME_to_tm(time, &fields) != 1 ||
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) == 0)
    return nullptr;
  return keep_text(record, text, strlen(text));
}

// A leaf that may sign claims: no CA, and digital signature among its key usages.
static bool may_sign(X509 *leaf) {
  uint32_t flags = X509_get_extension_flags(leaf);
  if (flags & EXFLAG_CA)
    return false;
  return !(flags & EXFLAG_KUSAGE) || (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE);
}

// The PEM file of trust anchors, read whole within its limit.
static X509_STORE *read_trust_anchors(const char *path) {
  BIO *file = BIO_new_file(path, "r");
  if (file == nullptr)
    return nullptr;
  X509_STORE *store = X509_STORE_new();
  size_t loaded = 0;
  long size_so_far = 0;
  while (store != nullptr) {
    X509 *anchor = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    if (anchor == nullptr)
      break;
    size_so_far = BIO_tell(file);
    if (size_so_far > (long)MAX_TRUST_ANCHOR_FILE_SIZE ||
        X509_STORE_add_cert(store, anchor) != 1) {
      X509_free(anchor);
      break;
    }
    X509_free(anchor);
    ++loaded;
  }
  BIO_free(file);
  if (loaded == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// The anchors are read once for the whole process (one --trust-anchors for every
// image of a corpus) and kept to its end; verification only reads the store, which
// OpenSSL lets threads share.
constexpr size_t MAX_TRUST_PATH = 4096;
struct trust_cache {
  pthread_mutex_t lock;
  char path[MAX_TRUST_PATH]; // empty until a store is read
  X509_STORE *store;
};
static trust_cache process_trust = {PTHREAD_MUTEX_INITIALIZER, {}, nullptr};

static X509_STORE *load_trust_anchors(const char *path) {
  if (strlen(path) >= MAX_TRUST_PATH)
    return nullptr;
  pthread_mutex_lock(&process_trust.lock);
  if (strcmp(process_trust.path, path) != 0) {
    X509_STORE_free(process_trust.store); // another path: an in-process caller's
    process_trust.store = read_trust_anchors(path);
    strcpy(process_trust.path, path);
  }
  X509_STORE *store = process_trust.store;
  if (store != nullptr)
    X509_STORE_up_ref(store);
  pthread_mutex_unlock(&process_trust.lock);
  return store;
}

// The chain against the anchors; the dates are judged apart, so that an expired
// signer of a trusted chain is said to be both.
static bool chain_is_trusted(X509_STORE *anchors, STACK_OF(X509) * chain) {
  X509_STORE_CTX *context = X509_STORE_CTX_new();
  STACK_OF(X509) *intermediates = sk_X509_dup(chain);
  bool trusted = false;
  if (context != nullptr && intermediates != nullptr) {
    X509 *leaf = sk_X509_shift(intermediates);
    if (X509_STORE_CTX_init(context, anchors, leaf, intermediates) == 1) {
      X509_STORE_CTX_set_flags(context, X509_V_FLAG_NO_CHECK_TIME);
      trusted = X509_verify_cert(context) == 1;
    }
  }
  sk_X509_free(intermediates);
  X509_STORE_CTX_free(context);
  return trusted;
}

static void check_signer(credential_record *record, STACK_OF(X509) * chain,
                         const char *trust_anchors) {
  X509 *leaf = sk_X509_value(chain, 0);
  record->signer_subject = keep_name(record, X509_get_subject_name(leaf));
  record->signer_issuer = keep_name(record, X509_get_issuer_name(leaf));
  record->signer_not_before = keep_time(record, X509_get0_notBefore(leaf));
  record->signer_not_after = keep_time(record, X509_get0_notAfter(leaf));
  if (!may_sign(leaf))
    add_credential_status(record, "signingCredential.invalid", nullptr);
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0)
    add_credential_status(record, "signingCredential.expired", nullptr);
  else if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0)
    add_credential_status(record, "signingCredential.invalid", nullptr);
  X509_STORE *anchors =
      trust_anchors != nullptr ? load_trust_anchors(trust_anchors) : nullptr;
  bool trusted = anchors != nullptr && chain_is_trusted(anchors, chain);
  X509_STORE_free(anchors);
  add_credential_status(
      record, trusted ? "signingCredential.trusted" : "signingCredential.untrusted",
      nullptr);
}

// The four items of the COSE_Sign1 structure, and its protected header decoded.
struct cose_sign1 {
  cbor_item_t *whole, *untagged, *protected_header;
  const cbor_item_t *protected_bytes, *unprotected, *signature;
};

static bool open_cose(const manifest_view &view, cose_sign1 *cose) {
  // libcbor before 0.9 refuses the tags 6 to 20 written in the initial byte, so
  // the one-byte tag 18 that every signed claim starts with is taken off here.
  const uint8_t *data = view.signature;
  size_t size = view.signature_size;
  if (size > 0 && data[0] == COSE_SIGN1_ONE_BYTE_TAG) {
    ++data;
    --size;
  }
  cose->whole = load_bounded_cbor(data, size);
  if (cose->whole == nullptr)
    return false;
  const cbor_item_t *array = cose->whole;
  if (cbor_isa_tag(array)) {
    if (cbor_tag_value(array) != COSE_SIGN1_TAG)
      return false;
    cose->untagged = cbor_tag_item(array); // a new reference
    array = cose->untagged;
  }
  if (!cbor_isa_array(array) || cbor_array_size(array) != 4)
    return false;
  cbor_item_t **items = cbor_array_handle(array);
  cose->protected_bytes = items[0];
  cose->unprotected = items[1];
  cose->signature = items[3];
  if (!is_bytes(cose->protected_bytes) || !is_bytes(cose->signature) ||
      !cbor_isa_map(cose->unprotected))
    return false;
  cose->protected_header =
      load_bounded_cbor(cbor_bytestring_handle(cose->protected_bytes),
                        cbor_bytestring_length(cose->protected_bytes));
  return cose->protected_header != nullptr && cbor_isa_map(cose->protected_header);
}

static void close_cose(cose_sign1 *cose) {
  for (cbor_item_t **item : {&cose->whole, &cose->untagged, &cose->protected_header})
    if (*item != nullptr)
      cbor_decref(item);
}

void check_claim_signature(credential_record *record, const manifest_view &view,
                           const char *trust_anchors) {
  if (view.signature == nullptr) {
    add_credential_status(record, "claimSignature.missing", nullptr);
    return;
  }
  cose_sign1 cose{};
  if (!open_cose(view, &cose)) {
    add_credential_status(record, "claimSignature.mismatch", nullptr);
    close_cose(&cose);
    return;
  }
  // Time-stamp tokens are reported, never fetched nor checked.
  record->has_timestamp = map_value(cose.unprotected, "sigTst") != nullptr ||
                          map_value(cose.unprotected, "sigTst2") != nullptr;
  int64_t cose_alg = 0;
  const signature_algorithm *algorithm = nullptr;
  if (read_int(map_int_value(cose.protected_header, COSE_ALG), &cose_alg))
    algorithm = find_algorithm(cose_alg);
  const cbor_item_t *x5chain = map_int_value(cose.protected_header, COSE_X5CHAIN);
  if (x5chain == nullptr)
    x5chain = map_int_value(cose.unprotected, COSE_X5CHAIN);
  STACK_OF(X509) *chain = read_chain(x5chain, trust_anchors != nullptr);
  if (algorithm == nullptr) {
    add_credential_status(record, "algorithm.unsupported", nullptr);
  } else {
    record->signature_alg = algorithm->name;
    EVP_PKEY *key =
        chain != nullptr ? X509_get0_pubkey(sk_X509_value(chain, 0)) : nullptr;
    if (key == nullptr) { // no certificate, or a key OpenSSL cannot decode
      add_credential_status(record, "signingCredential.invalid", nullptr);
    } else {
      size_t signed_size = 0;
      unsigned char *signed_bytes =
          signed_structure(cose.protected_bytes, view, &signed_size);
      bool verified = signed_bytes != nullptr &&
                      verify_signature(key, *algorithm, signed_bytes, signed_size,
                                       cbor_bytestring_handle(cose.signature),
                                       cbor_bytestring_length(cose.signature));
      free(signed_bytes);
      add_credential_status(
          record, verified ? "claimSignature.validated" : "claimSignature.mismatch",
          nullptr);
    }
  }
  if (chain != nullptr)
    check_signer(record, chain, trust_anchors);
  sk_X509_pop_free(chain, X509_free);
  close_cose(&cose);
}

// --- Hashes ----------------------------------------------------------------------

// The digest a claim names: "sha256", "sha384" or "sha512"; null for any other.
static const EVP_MD *named_digest(const char *name) {
  if (name == nullptr || strcmp(name, "sha256") == 0)
    return EVP_sha256();
  if (strcmp(name, "sha384") == 0)
    return EVP_sha384();
  if (strcmp(name, "sha512") == 0)
    return EVP_sha512();
  return nullptr;
}

// The assertion a reference names: self#jumbf=c2pa.assertions/LABEL, or the
// absolute form through the active manifest's own label.
static const located_assertion *resolve(const credential_record &record,
                                        const manifest_view &view, const char *url) {
  static const char self[] = "self#jumbf=";
  if (url == nullptr || strncmp(url, self, sizeof self - 1) != 0)
    return nullptr;
  const char *path = url + sizeof self - 1;
  if (strncmp(path, "/c2pa/", 6) == 0) {
    path += 6;
    size_t label_length = record.active_label ? strlen(record.active_label) : 0;
    if (label_length == 0 || strncmp(path, record.active_label, label_length) != 0 ||
        path[label_length] != '/')
      return nullptr;
    path += label_length + 1;
  }
  static const char store[] = "c2pa.assertions/";
  if (strncmp(path, store, sizeof store - 1) != 0)
    return nullptr;
  path += sizeof store - 1;
  for (size_t i = 0; i < view.assertion_count; ++i)
    if (strcmp(view.assertions[i].label, path) == 0)
      return &view.assertions[i];
  return nullptr;
}

void check_assertion_references(credential_record *record, const manifest_view &view) {
  size_t kept = kept_entries(record->reference_count, MAX_CREDENTIAL_REFERENCES);
  for (size_t i = 0; i < kept; ++i) {
    const credential_reference &reference = record->references[i];
    const located_assertion *assertion = resolve(*record, view, reference.url);
    if (assertion == nullptr) {
      add_credential_status(record, "assertion.missing", reference.url);
      continue;
    }
    const EVP_MD *digest =
        named_digest(reference.alg != nullptr ? reference.alg : record->claim_alg);
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_size = 0;
    bool match = digest != nullptr &&
                 EVP_Digest(assertion->box, assertion->box_size, computed, &computed_size,
                            digest, nullptr) == 1 &&
                 computed_size == view.reference_hash_sizes[i] &&
                 memcmp(computed, view.reference_hashes[i], computed_size) == 0;
    add_credential_status(
        record, match ? "assertion.hashedURI.match" : "assertion.hashedURI.mismatch",
        reference.url);
  }
  if (record->reference_count > MAX_CREDENTIAL_REFERENCES)
    add_credential_status(record, "assertion.references.unchecked", nullptr);
}

// The exclusions in file order, refused when they overlap or overflow.
static bool sort_exclusions(const credential_record &record,
                            credential_exclusion *sorted) {
  size_t count = record.exclusion_count;
  for (size_t i = 0; i < count; ++i) {
    credential_exclusion e = record.exclusions[i];
    if (e.length > UINT64_MAX - e.start)
      return false;
    size_t j = i;
    for (; j > 0 && sorted[j - 1].start > e.start; --j)
      sorted[j] = sorted[j - 1];
    sorted[j] = e;
  }
  for (size_t i = 1; i < count; ++i)
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length)
      return false;
  return true;
}

constexpr size_t REREAD_BUFFER_SIZE = size_t{64} * 1024;

// Hashes the file outside the exclusions; false on a read error, or when an
// exclusion reaches beyond the end of the file.
static bool hash_outside(const rereadable_input &input,
                         const credential_exclusion *sorted, size_t count,
                         EVP_MD_CTX *context) {
  auto *buffer = static_cast<unsigned char *>(malloc(REREAD_BUFFER_SIZE));
  if (buffer == nullptr)
    return false;
  uint64_t offset = 0; // from the PNG signature
  size_t next = 0;
  bool ok = true;
  for (;;) {
    ssize_t got;
    do
      got = pread(input.fd, buffer, REREAD_BUFFER_SIZE, (off_t)(input.start + offset));
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    uint64_t end = offset + (uint64_t)got;
    uint64_t at = offset;
    while (at < end) {
      while (next < count && sorted[next].start + sorted[next].length <= at)
        ++next;
      uint64_t until = end;
      if (next < count && sorted[next].start < end)
        until = sorted[next].start > at ? sorted[next].start : at;
      if (until > at &&
          EVP_DigestUpdate(context, buffer + (at - offset), until - at) != 1) {
        ok = false;
        break;
      }
      at = until;
      if (next < count && at >= sorted[next].start) { // inside an exclusion
        uint64_t excluded_end = sorted[next].start + sorted[next].length;
        at = excluded_end < end ? excluded_end : end;
      }
    }
    offset = end;
    if (!ok)
      break;
  }
  free(buffer);
  return ok &&
         (count == 0 || sorted[count - 1].start + sorted[count - 1].length <= offset);
}

// A data hash binds the image only when what it leaves out lies within caBX
// chunks, the manifest stores: an exclusion of any other bytes (the image data,
// say) would let them change under a matching hash. Exclusions are file offsets;
// the ranges are the input's positions, from start on.
static bool excludes_only_stores(const credential_record &record,
                                 const rereadable_input &input) {
  for (size_t i = 0; i < record.exclusion_count; ++i) {
    const credential_exclusion &e = record.exclusions[i];
    bool within = false;
    for (size_t j = 0; j < input.cabx_range_count && !within; ++j) {
      uint64_t from = input.start + input.cabx_ranges[j].start;
      uint64_t to = from + input.cabx_ranges[j].length;
      within = e.start >= from && e.start <= to && e.length <= to - e.start;
    }
    if (!within)
      return false;
  }
  return true;
}

void check_data_hash(credential_record *record, const manifest_view &view,
                     const rereadable_input &input) {
  if (!record->has_data_hash) {
    add_credential_status(record, "claim.hardBindings.missing", nullptr);
    return;
  }
  static const char url[] = "self#jumbf=c2pa.assertions/c2pa.hash.data";
  const EVP_MD *digest =
      named_digest(record->data_hash_alg ? record->data_hash_alg : record->claim_alg);
  credential_exclusion sorted[MAX_CREDENTIAL_EXCLUSIONS];
  if (digest == nullptr || record->exclusion_count > MAX_CREDENTIAL_EXCLUSIONS ||
      !sort_exclusions(*record, sorted)) {
    add_credential_status(record, "assertion.dataHash.malformed", url);
    return;
  }
  if (!input.can_reread) {
    add_credential_status(record, "assertion.dataHash.unchecked", url);
    return;
  }
  record->data_hash_checked = true;
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  unsigned char computed[EVP_MAX_MD_SIZE];
  unsigned int computed_size = 0;
  bool match = context != nullptr && EVP_DigestInit_ex(context, digest, nullptr) == 1 &&
               hash_outside(input, sorted, record->exclusion_count, context) &&
               EVP_DigestFinal_ex(context, computed, &computed_size) == 1 &&
               computed_size == view.data_hash_size &&
               memcmp(computed, view.data_hash, computed_size) == 0;
  EVP_MD_CTX_free(context);
  add_credential_status(
      record, match ? "assertion.dataHash.match" : "assertion.dataHash.mismatch", url);
  if (!excludes_only_stores(*record, input))
    add_credential_status(record, "assertion.dataHash.additionalExclusionsPresent", url);
}

// The codes that make a manifest invalid.
static bool is_failure(const char *code) {
  // Exclusions beyond the manifest stores leave image bytes unbound by the hash:
  // a match then vouches for nothing of them.
  static const char *const failures[] = {
      ".mismatch", ".missing",     ".malformed", ".invalid",
      ".expired",  ".unsupported", ".multiple",  ".additionalExclusionsPresent",
  };
  size_t length = strlen(code);
  for (const char *suffix : failures) {
    size_t suffix_length = strlen(suffix);
    if (length >= suffix_length && strcmp(code + length - suffix_length, suffix) == 0)
      return true;
  }
  return false;
}

credential_state settle_credential_state(const credential_record &record) {
  if (record.state == CREDENTIALS_MALFORMED)
    return CREDENTIALS_MALFORMED;
  bool unchecked = false, trusted = false;
  size_t kept = kept_entries(record.status_count, MAX_CREDENTIAL_STATUSES);
  if (record.status_count > kept)
    return CREDENTIALS_INVALID;
  for (size_t i = 0; i < kept; ++i) {
    const char *code = record.statuses[i].code;
    if (is_failure(code))
      return CREDENTIALS_INVALID;
    if (strstr(code, ".unchecked") != nullptr)
      unchecked = true;
    if (strcmp(code, "signingCredential.trusted") == 0)
      trusted = true;
  }
  if (unchecked)
    return CREDENTIALS_UNCHECKED;
  return trusted ? CREDENTIALS_TRUSTED : CREDENTIALS_VALID;
}
