/*
 * Verifies the signature of a claim, its signer, its time-stamp and the hashes it relies on, and
 * reduces the outcomes to one state. check_claim_signature opens the COSE structure, reads the
 * certificates, checks the signature with the leaf's key, and judges the time-stamp before the
 * signer, whose validity is measured at the stamped time when that is trusted.
 * check_assertion_references must run before check_hard_binding, which reads the verified marks it
 * sets. Findings gather in the record as status codes, with memory failures flagged apart, and
 * settle_credential_state ranks the codes. Parsed certificates and trust anchors are shared by the
 * whole process, each behind its own mutex.
 */
#include "credential_checks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Defined in the static build alone.
extern "C" void tavelin_prepare_crypto(void) __attribute__((weak));

// The symbol is weak, so its address is null when nothing defines it; calling it without this test
// would jump to address zero.
void prepare_credential_crypto() {
  if (tavelin_prepare_crypto != nullptr)
    tavelin_prepare_crypto();
}

// COSE header labels and the algorithms a claim may be signed with.
constexpr int64_t COSE_ALG = 1, COSE_X5CHAIN = 33;
// The tag is optional: open_cose takes an untagged array too, but refuses one under any other tag.
constexpr uint64_t COSE_SIGN1_TAG = 18;
// Decides which key type key_fits accepts, and in verify_signature whether the signature is
// converted to DER or PSS parameters are set.
enum signature_kind { SIGNED_ECDSA, SIGNED_PSS, SIGNED_EDDSA };
// For ECDSA the raw size does double duty: verify_signature demands it of the signature, and
// key_fits ties the algorithm to the curve size by it.
struct signature_algorithm {
  int64_t cose;
  const char *name;
  signature_kind kind;
  const char *digest;        // null for EdDSA
  size_t raw_signature_size; // r|s for ECDSA; 0 when the key decides
};
// The ECDSA sizes are twice the order's size in whole bytes: ES512 uses a 521-bit order, which
// takes 66 bytes, hence 132 and not 128.
static const signature_algorithm SIGNATURE_ALGORITHMS[] = {
    {-7, "ES256", SIGNED_ECDSA, "SHA256", 64},
    {-35, "ES384", SIGNED_ECDSA, "SHA384", 96},
    {-36, "ES512", SIGNED_ECDSA, "SHA512", 132},
    {-37, "PS256", SIGNED_PSS, "SHA256", 0},
    {-38, "PS384", SIGNED_PSS, "SHA384", 0},
    {-39, "PS512", SIGNED_PSS, "SHA512", 0},
    {-8, "Ed25519", SIGNED_EDDSA, nullptr, 64},
};

// Null for an algorithm outside the table, which the caller reports as unsupported. The result
// points into static storage, so its name can go into the record without a copy.
static const signature_algorithm *find_algorithm(int64_t cose) {
  for (const signature_algorithm &a : SIGNATURE_ALGORITHMS)
    if (a.cose == cose)
      return &a;
  return nullptr;
}

// Parsed certificates, kept for the process: a corpus is signed by few signers,
// and OpenSSL 3.0 takes longer to parse a certificate (its key above all) than to
// check a signature with it. Kept to the end of the process, like the anchors.
constexpr size_t CERTIFICATE_CACHE_SIZE = 16;
// A filled entry owns its copy of the DER bytes and one reference to the certificate; a slot not
// yet used has a null certificate.
struct cached_certificate {
  unsigned char *der;
  size_t size;
  X509 *certificate;
};
// The lock covers the entries and next. Slots are reused in order of insertion, whatever their use
// since: with 16 slots, the 17th certificate added replaces the first.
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
  // The whole encoding is the key, so a hit means identical bytes. The reference is taken while
  // the lock is held; otherwise another thread could replace the slot and free the certificate
  // between the match and the count.
  for (cached_certificate &entry : cache.entries)
    if (entry.certificate != nullptr && entry.size == size &&
        memcmp(entry.der, der, size) == 0 && X509_up_ref(entry.certificate) == 1) {
      found = entry.certificate;
      break;
    }
  pthread_mutex_unlock(&cache.lock);
  if (found != nullptr)
    return found;
  // Parsing runs outside the lock, so a slow parse does not hold up other threads. Two threads
  // that miss on the same bytes at once each parse them and each fill a slot.
  const unsigned char *at = der;
  X509 *parsed = d2i_X509(nullptr, &at, (long)size);
  // d2i_X509 moves the pointer past what it consumed, so bytes left over after the certificate
  // make the input be refused.
  if (parsed == nullptr || at != der + size) {
    X509_free(parsed);
    return nullptr;
  }
  // The cache needs its own copy of the bytes and a second reference, the first being the
  // caller's. When either cannot be had, the certificate is still returned, only not kept.
  auto *copy = static_cast<unsigned char *>(malloc(size));
  if (copy == nullptr || X509_up_ref(parsed) != 1) {
    free(copy);
    return parsed;
  }
  memcpy(copy, der, size);
  pthread_mutex_lock(&cache.lock);
  // Freeing the old certificate drops the cache's reference alone, so a chain still using it is
  // not disturbed. In an unused slot both pointers are null and the frees do nothing.
  cached_certificate &slot = cache.entries[cache.next];
  cache.next = (cache.next + 1) % CERTIFICATE_CACHE_SIZE;
  X509_free(slot.certificate);
  free(slot.der);
  slot = cached_certificate{copy, size, parsed};
  pthread_mutex_unlock(&cache.lock);
  return parsed;
}

// ECDSA in COSE is r|s, each the size of the curve's order; OpenSSL wants DER.
static unsigned char *ecdsa_der(const unsigned char *raw, size_t size, int *der_size) {
  // Splits the raw bytes in the middle: for ES256, bytes 0 to 31 are r and 32 to 63 are s. OpenSSL
  // allocates the result, so the caller must release it with OPENSSL_free.
  ECDSA_SIG *signature = ECDSA_SIG_new();
  BIGNUM *r = BN_bin2bn(raw, (int)(size / 2), nullptr);
  BIGNUM *s = BN_bin2bn(raw + size / 2, (int)(size / 2), nullptr);
  unsigned char *der = nullptr;
  // ECDSA_SIG_set0 takes r and s over only when it succeeds; after a failure the BN_free calls
  // below still have to release them.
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
    // Rounds the order up to whole bytes and doubles it: 256 bits give 32 and so 64, 521 bits give
    // 66 and so 132. A P-384 key, at 96, therefore cannot serve ES256.
    return (size_t)(bits + 7) / 8 * 2 == algorithm.raw_signature_size;
  }
  case SIGNED_PSS:
    // A PSS signature may come from a general RSA key or from one restricted to PSS, and OpenSSL
    // gives the two different ids.
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ||
           EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS;
  // Of the EdDSA keys only Ed25519 is taken; an Ed448 key does not fit.
  default:
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  }
}

// Every failure here, a wrong key type or a lack of memory included, comes back as false, which
// the caller records as a signature mismatch.
static bool verify_signature(EVP_PKEY *key, const signature_algorithm &algorithm,
                             const unsigned char *signed_bytes, size_t signed_size,
                             const unsigned char *signature, size_t signature_size) {
  if (!key_fits(key, algorithm))
    return false;
  unsigned char *der = nullptr;
  if (algorithm.kind == SIGNED_ECDSA) {
    // Tested before the split, since ecdsa_der halves whatever length it is given and would cut r
    // and s at the wrong byte.
    if (signature_size != algorithm.raw_signature_size)
      return false;
    int der_size = 0;
    der = ecdsa_der(signature, signature_size, &der_size);
    if (der == nullptr)
      return false;
    // Points the parameters at the DER form, so that one verify call below serves all the kinds;
    // der itself is kept for the release at the end.
    signature = der;
    signature_size = (size_t)der_size;
  }
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  EVP_PKEY_CTX *key_context = nullptr;
  // Ed25519 does its own hashing, and OpenSSL requires a null digest for it.
  const EVP_MD *digest =
      algorithm.digest != nullptr ? EVP_get_digestbyname(algorithm.digest) : nullptr;
  // The order matters: EVP_DigestVerifyInit sets key_context, which the PSS settings then need.
  // COSE fixes those settings: a salt as long as the digest, and MGF1 over the same hash.
  // Comparing with 1 also rejects the negative values OpenSSL returns for errors.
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

// The printed text lies inside the BIO and has no terminating NUL, so it is handed on with its
// length and before the BIO is freed. Null when the name cannot be printed.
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

// ASN1_TIME_to_tm gives UTC, so the literal Z holds. A four-digit year makes 20 characters and a
// NUL, within the 32; strftime returns 0 for text that does not fit, and the field is then null.
static const char *keep_time(credential_record *record, const ASN1_TIME *time) {
  struct tm fields;
  char text[32];
  if (ASN1_TIME_to_tm(time, &fields) != 1 ||
      strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) == 0)
    return nullptr;
  return keep_text(record, text, strlen(text));
}

// --- The signer ----------------------------------------------------------------------

// The extended key usages a signer may have, one of them at least.
static const char *const SIGNER_PURPOSES[] = {
    "1.3.6.1.5.5.7.3.4",         // emailProtection
    "1.3.6.1.5.5.7.3.36",        // documentSigning
    "1.3.6.1.5.5.7.3.8",         // timeStamping
    "1.3.6.1.5.5.7.3.9",         // OCSPSigning
    "1.3.6.1.4.1.311.76.59.1.9", // a document-signing usage of a large vendor's PKI
    "1.3.6.1.4.1.62558.2.1",     // content credentials signing
};
// OBJ_obj2txt cuts a longer identifier to 79 characters and a NUL, which is longer than each
// listed purpose and so equals none of them.
constexpr int MAX_OID_TEXT = 80;

// A leaf without the extension, or with one that cannot be decoded, gives a null list and so
// false. One listed usage is enough, whatever others stand beside it.
static bool has_signer_purpose(X509 *leaf) {
  auto *usages = static_cast<EXTENDED_KEY_USAGE *>(
      X509_get_ext_d2i(leaf, NID_ext_key_usage, nullptr, nullptr));
  bool found = false;
  for (int i = 0; usages != nullptr && i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
    char oid[MAX_OID_TEXT];
    // The last argument asks for the dotted number even where OpenSSL knows a name, since the
    // table holds numbers.
    if (OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(usages, i), 1) <= 0)
      continue;
    for (const char *purpose : SIGNER_PURPOSES)
      found = found || strcmp(oid, purpose) == 0;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return found;
}

// A leaf that may sign claims: not a CA, digitalSignature among its key usages,
// and an allowed extended key usage; each extension must be there.
static bool may_sign(X509 *leaf) {
  // The presence flags are tested because X509_get_key_usage answers with all bits set when the
  // extension is absent, which would otherwise pass as digitalSignature. EXFLAG_INVALID rejects a
  // leaf whose extensions did not parse.
  uint32_t flags = X509_get_extension_flags(leaf);
  return !(flags & (EXFLAG_CA | EXFLAG_INVALID)) && (flags & EXFLAG_KUSAGE) &&
         (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) && (flags & EXFLAG_XKUSAGE) &&
         has_signer_purpose(leaf);
}

// The anchors are read once for the whole process, before any image (one
// --trust-anchors for every image of a corpus), and kept to its end; verification
// only reads the store, which OpenSSL lets threads share.
struct trust_anchors {
  // Held to swap the pointer or to take a reference through it, not while a chain is verified.
  pthread_mutex_t lock;
  X509_STORE *store; // null until open_trust_anchors succeeds
};
static trust_anchors process_anchors = {PTHREAD_MUTEX_INITIALIZER, nullptr};

// The file whole, within its limit; errno tells why when it cannot be had.
static char *read_anchor_file(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  struct stat about;
  char *data = nullptr;
  // Asks about the open descriptor, not the path, so the file measured is the one read. A
  // directory can be opened for reading, so its error is set here by hand.
  if (fstat(fd, &about) == 0) {
    if (!S_ISREG(about.st_mode))
      errno = S_ISDIR(about.st_mode) ? EISDIR : EINVAL;
    else if ((uint64_t)about.st_size > MAX_TRUST_ANCHOR_FILE_SIZE)
      errno = EFBIG;
    else
      data = static_cast<char *>(malloc((size_t)about.st_size + 1));
  }
  // One read may return less than asked, so the loop runs until the measured size is reached. An
  // empty file skips it and still returns a non-null buffer, thanks to the extra byte, so the
  // caller finds no certificate instead of a read failure.
  size_t got = 0;
  while (data != nullptr && got < (size_t)about.st_size) {
    ssize_t n = read(fd, data + got, (size_t)about.st_size - got);
    if (n < 0 && errno == EINTR)
      continue;
    // End of file before the measured size, as when the file shrinks meanwhile, counts as failure
    // like an error: a partial text is not returned.
    if (n <= 0) {
      free(data);
      data = nullptr;
      break;
    }
    got += (size_t)n;
  }
  // close may change errno, which the caller reads to learn why the file could not be had.
  int saved = errno;
  close(fd);
  errno = saved;
  *size = got;
  return data;
}

// Builds the new store completely before publishing it, so any failure leaves the anchors already
// in place untouched.
trust_anchor_result open_trust_anchors(const char *path) {
  size_t size = 0;
  // Cleared so that a value left by some earlier call is not taken for the reason of this failure.
  errno = 0;
  char *data = read_anchor_file(path, &size);
  if (data == nullptr)
    return errno == ENOMEM || errno == 0 ? ANCHORS_NO_MEMORY : ANCHORS_UNREADABLE;
  BIO *text = BIO_new_mem_buf(data, (int)size);
  X509_STORE *store = text != nullptr ? X509_STORE_new() : nullptr;
  size_t loaded = 0;
  bool no_memory = store == nullptr;
  while (store != nullptr) {
    // A null comes both at the end of the text and for a block that cannot be read;
    // openssl_ran_out_of_memory below tells a lack of memory apart from these.
    X509 *anchor = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    if (anchor == nullptr)
      break;
    if (X509_STORE_add_cert(store, anchor) != 1)
      no_memory = true;
    else
      ++loaded;
    // The store takes its own reference when it adds a certificate, so this one is dropped in
    // either case.
    X509_free(anchor);
  }
  no_memory = no_memory || openssl_ran_out_of_memory();
  // The BIO reads from data without copying it, so it goes first. The store holds parsed
  // certificates and needs neither.
  BIO_free(text);
  free(data);
  if (no_memory || loaded == 0) {
    X509_STORE_free(store);
    return no_memory ? ANCHORS_NO_MEMORY : ANCHORS_NO_CERTIFICATE;
  }
  // Only the swap happens under the lock. Freeing the old store drops the process's reference, and
  // a check that got its own from shared_anchors goes on with the old anchors.
  pthread_mutex_lock(&process_anchors.lock);
  X509_STORE_free(process_anchors.store);
  process_anchors.store = store;
  pthread_mutex_unlock(&process_anchors.lock);
  return ANCHORS_OPENED;
}

// Returns a reference the caller must release, taken under the lock so that a swap cannot free the
// store first. Null stands for no anchors: the signer is then untrusted and only the leaf of the
// chain is read.
static X509_STORE *shared_anchors() {
  pthread_mutex_lock(&process_anchors.lock);
  X509_STORE *store = process_anchors.store;
  if (store != nullptr && X509_STORE_up_ref(store) != 1)
    store = nullptr;
  pthread_mutex_unlock(&process_anchors.lock);
  return store;
}

// The chain against the anchors, any certificate among them an anchor whether it
// is a root or not; the dates are judged apart, so that an expired signer of a
// trusted chain is said to be both. With leaf_may_not_be_anchor, the leaf's own
// certificate among the anchors does not make it trusted.
static bool chain_is_trusted(X509_STORE *anchors, STACK_OF(X509) * chain, int purpose,
                             bool leaf_may_not_be_anchor) {
  X509_STORE_CTX *context = X509_STORE_CTX_new();
  // A shallow copy: it adds no references, so it is freed below without freeing the certificates,
  // and shifting the leaf off leaves the caller's chain whole.
  STACK_OF(X509) *intermediates = sk_X509_dup(chain);
  bool trusted = false;
  if (context != nullptr && intermediates != nullptr) {
    X509 *leaf = sk_X509_shift(intermediates);
    if (X509_STORE_CTX_init(context, anchors, leaf, intermediates) == 1) {
      X509_STORE_CTX_set_flags(context,
                               X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
      // Zero leaves the purpose out of OpenSSL's check; check_signer passes it because may_sign
      // judges the leaf's usages separately.
      if (purpose != 0)
        X509_STORE_CTX_set_purpose(context, purpose);
      // With partial chains allowed, a leaf that is itself an anchor verifies as a chain of one.
      // Requiring more than one certificate rules that out, while a leaf issued directly by an
      // anchor makes two and passes.
      trusted = X509_verify_cert(context) == 1 &&
                (!leaf_may_not_be_anchor ||
                 sk_X509_num(X509_STORE_CTX_get0_chain(context)) > 1);
    }
  }
  sk_X509_free(intermediates);
  X509_STORE_CTX_free(context);
  return trusted;
}

// Whether the certificate was valid at when (now, when null).
static bool valid_at(X509 *certificate, const time_t *when) {
  // X509_cmp_time gives -1 for a time earlier than or equal to the one compared, 1 for a later one
  // and 0 for an error. So the first second of validity counts as inside, the exact notAfter
  // second as outside, and an unreadable date as not valid.
  time_t at = when != nullptr ? *when : time(nullptr);
  return X509_cmp_time(X509_get0_notBefore(certificate), &at) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), &at) > 0;
}

// The chain must hold at least the leaf. A validity status and a trust status are added on every
// call, and a third one only when the leaf's profile does not allow signing. None of them depends
// on whether the signature matched.
static void check_signer(credential_record *record, STACK_OF(X509) * chain,
                         X509_STORE *anchors, const time_t *signed_at) {
  X509 *leaf = sk_X509_value(chain, 0);
  record->signer_subject = keep_name(record, X509_get_subject_name(leaf));
  record->signer_issuer = keep_name(record, X509_get_issuer_name(leaf));
  record->signer_not_before = keep_time(record, X509_get0_notBefore(leaf));
  record->signer_not_after = keep_time(record, X509_get0_notAfter(leaf));
  if (!may_sign(leaf))
    add_credential_status(record, CODE_SIGNING_CREDENTIAL_INVALID, nullptr);
  add_credential_status(record,
                        valid_at(leaf, signed_at) ? CODE_CLAIM_SIGNATURE_INSIDE_VALIDITY
                                                  : CODE_SIGNING_CREDENTIAL_EXPIRED,
                        nullptr);
  bool trusted = anchors != nullptr && chain_is_trusted(anchors, chain, 0, false);
  add_credential_status(record,
                        trusted ? CODE_SIGNING_CREDENTIAL_TRUSTED
                                : CODE_SIGNING_CREDENTIAL_UNTRUSTED,
                        nullptr);
}

// --- The COSE structure ----------------------------------------------------------------

static bool read_int_key(const cbor_item &map, int64_t key, int64_t *value) {
  // A value that is not an integer counts the same as an absent key.
  cbor_item item;
  return cbor_find_int(map, key, &item) && cbor_int(item, value);
}

// The four items of the COSE_Sign1 structure, and its protected header decoded.
struct cose_sign1 {
  // Kept as encoded, because signed_structure must reproduce the very bytes that were signed;
  // encoding the decoded map again could give others.
  const uint8_t *protected_bytes;
  size_t protected_size;
  cbor_item protected_header, unprotected;
  const uint8_t *signature_head; // the signature's byte string item
  const uint8_t *signature;
  size_t signature_size;
};

static bool open_cose(const manifest_view &view, cose_sign1 *cose) {
  cbor_item whole, array, payload;
  uint64_t tag = 0;
  if (!cbor_open(view.signature, view.signature_size, &whole))
    return false;
  // When there is no tag, the item itself has to be the array.
  if (!cbor_tagged(whole, &tag, &array))
    array = whole;
  else if (tag != COSE_SIGN1_TAG)
    return false;
  cbor_item protected_item, signature_item;
  cbor_cursor items;
  // The cursor yields the items in the array's order. The payload is read only to step past it:
  // the claim from the view is used as the payload instead.
  if (array.major != CBOR_ARRAY || cbor_count(array) != 4 || !cbor_enter(array, &items) ||
      !cbor_next(&items, &protected_item) || !cbor_next(&items, &cose->unprotected) ||
      !cbor_next(&items, &payload) || !cbor_next(&items, &signature_item))
    return false;
  cose->signature_head = signature_item.head;
  // The protected header is a map encoded inside a byte string, so it is decoded a second time
  // from those bytes.
  return cbor_bytes(protected_item, &cose->protected_bytes, &cose->protected_size) &&
         cbor_bytes(signature_item, &cose->signature, &cose->signature_size) &&
         cose->unprotected.major == CBOR_MAP &&
         cbor_open(cose->protected_bytes, cose->protected_size,
                   &cose->protected_header) &&
         cose->protected_header.major == CBOR_MAP;
}

// COSE's signed structure for a detached payload: [context, protected, h'', payload].
static unsigned char *signed_structure(const char *context, const cose_sign1 &cose,
                                       const uint8_t *payload, size_t payload_size,
                                       size_t *size) {
  size_t context_size = strlen(context);
  // The 64 bytes leave room for the five heads written below: a CBOR head takes at most 9 bytes,
  // so 45 would do. A further item would have to be counted here.
  size_t capacity = 64 + context_size + cose.protected_size + payload_size;
  auto *bytes = static_cast<unsigned char *>(malloc(capacity));
  if (bytes == nullptr)
    return nullptr;
  size_t at = cbor_write_head(CBOR_ARRAY, 4, bytes);
  at += cbor_write_head(CBOR_TEXT, context_size, bytes + at);
  memcpy(bytes + at, context, context_size);
  at += context_size;
  at += cbor_write_head(CBOR_BYTES, cose.protected_size, bytes + at);
  memcpy(bytes + at, cose.protected_bytes, cose.protected_size);
  at += cose.protected_size;
  // The empty string is COSE's place for external data, and it has to be there even when none is
  // used, or the signed bytes would differ.
  at += cbor_write_head(CBOR_BYTES, 0, bytes + at);
  at += cbor_write_head(CBOR_BYTES, payload_size, bytes + at);
  memcpy(bytes + at, payload, payload_size);
  *size = at + payload_size;
  return bytes;
}

// The certificates of an x5chain: one byte string, or a list of them, leaf first;
// with whole_chain false only the leaf, since parsing one costs OpenSSL 3.0 more
// than checking the signature, and the others serve the trust check alone.
static STACK_OF(X509) *
    read_chain(const cbor_item &x5chain, bool whole_chain, credential_record *record) {
  cbor_cursor cursor{};
  cbor_item item = x5chain;
  size_t count = 1;
  // A lone byte string passes as a list of one. For an array, the first item is fetched here, so
  // the loop below advances only from the second on.
  if (x5chain.major == CBOR_ARRAY) {
    count = cbor_count(x5chain);
    if (!cbor_enter(x5chain, &cursor) || !cbor_next(&cursor, &item))
      return nullptr;
  }
  // The limit applies to the list as it stands, before it is cut to the leaf, so an overlong list
  // is refused whether or not there are anchors.
  if (count == 0 || count > MAX_CHAIN_CERTIFICATES)
    return nullptr;
  if (!whole_chain)
    count = 1;
  STACK_OF(X509) *chain = sk_X509_new_null();
  if (chain == nullptr)
    record->out_of_memory = true;
  for (size_t i = 0; chain != nullptr && i < count; ++i) {
    if (i > 0 && !cbor_next(&cursor, &item))
      break;
    const uint8_t *der;
    size_t size = 0;
    X509 *certificate = nullptr;
    if (cbor_bytes(item, &der, &size) && size <= MAX_CERTIFICATE_SIZE)
      certificate = parse_certificate(der, size);
    // A successful push hands the reference to the chain. After a failed one the certificate
    // belongs to no chain and is freed by itself, then the chain with those already in it. One
    // unreadable certificate thus discards the whole chain.
    if (certificate == nullptr || !sk_X509_push(chain, certificate)) {
      X509_free(certificate);
      sk_X509_pop_free(chain, X509_free);
      chain = nullptr;
    }
  }
  return chain;
}

// --- Time-stamps -----------------------------------------------------------------------

// The time-stamp tokens (each an RFC 3161 TimeStampResp or the token alone) of
// the sigTst or sigTst2 header: {"tstTokens": [{"val": bytes}, ...]}. One is
// taken; a list of any other length is malformed.
static bool only_token(const cbor_item &header, const uint8_t **der, size_t *size) {
  // Each step fills what the next one reads, so the order of the tests cannot change. The bytes
  // returned are not the caller's to free.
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
  // The response form is accepted only when it uses up all the bytes; otherwise they are tried
  // again as a bare token.
  if (response != nullptr && at == der + size) {
    PKCS7 *token = TS_RESP_get_token(response);
    // The response owns its token, so a copy is taken before the response is freed. A response
    // that carries no token gives null, and the caller reports it as malformed.
    token = token != nullptr ? PKCS7_dup(token) : nullptr;
    TS_RESP_free(response);
    return token;
  }
  TS_RESP_free(response);
  // The first attempt may have moved the pointer, so it goes back to the start.
  at = der;
  PKCS7 *token = d2i_PKCS7(nullptr, &at, (long)size);
  // The type is tested because judge_token_signer reaches into the signed-data part of the token,
  // which other PKCS#7 types do not have.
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
    // Limits OpenSSL to the token's version and the hash of the data; the signature and its signer
    // are left to judge_token_signer.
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
  // The fields are UTC, so timegm is used; mktime would shift them by the local time zone. On
  // failure *when is left as it was.
  if (read)
    *when = timegm(&fields);
  TS_TST_INFO_free(info);
  return read;
}

// What the token's signature and its signer come to.
enum token_signer {
  TOKEN_SIGNATURE_FAILS,
  // The signature holds, but there are no anchors, not exactly one signer, or no chain from the
  // authority to an anchor.
  TOKEN_UNTRUSTED,
  // The one outcome for which check_time_stamp returns true, and so the one whose time replaces
  // the present in the signer's validity.
  TOKEN_TRUSTED,
  // The chain reaches an anchor, but the authority's certificate was not valid at the stamped
  // time.
  TOKEN_OUTSIDE
};

// The token's signature with the authority's certificate, then that certificate
// against the anchors (for time-stamping, as any certificate of the file may be
// an anchor, but not the authority's own), and its validity at the stamped time.
static token_signer judge_token_signer(PKCS7 *token, X509_STORE *anchors, time_t when) {
  // PKCS7_NOVERIFY skips only the certificate chain; the signature is still checked. The chain is
  // judged below under this code's own rules.
  if (PKCS7_verify(token, nullptr, nullptr, nullptr, nullptr, PKCS7_NOVERIFY) != 1)
    return TOKEN_SIGNATURE_FAILS;
  // The stack is the caller's to free, the certificates in it remain the token's. A null stack
  // counts as -1 and so gives no authority.
  STACK_OF(X509) *signers = PKCS7_get0_signers(token, nullptr, 0);
  X509 *authority = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  token_signer judged = TOKEN_UNTRUSTED;
  if (authority != nullptr && anchors != nullptr) {
    STACK_OF(X509) *chain = sk_X509_new_null();
    STACK_OF(X509) *carried = token->d.sign->cert;
    // The authority goes in first because chain_is_trusted takes the first entry for the leaf; the
    // loop passes over its second copy among the carried certificates. No references are added,
    // hence the plain sk_X509_free below.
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
static bool check_time_stamp(credential_record *record, const cose_sign1 &cose,
                             const manifest_view &view, X509_STORE *anchors,
                             time_t *when) {
  cbor_item header;
  // Of both, sigTst is the one judged, as the standard's reference reader judges it.
  bool second = !cbor_find(cose.unprotected, "sigTst", &header);
  if (second && !cbor_find(cose.unprotected, "sigTst2", &header))
    return false;
  // Set as soon as a header is present, so a malformed time-stamp is still recorded as there.
  record->has_timestamp = true;
  const uint8_t *der;
  size_t der_size = 0;
  PKCS7 *token =
      only_token(header, &der, &der_size) ? read_token(der, der_size) : nullptr;
  // token_time writes *when before anything about the token has been proved, so the caller may use
  // the time only when this function returns true.
  if (token == nullptr || !token_time(token, when)) {
    PKCS7_free(token);
    add_credential_status(record, CODE_TIME_STAMP_MALFORMED, nullptr);
    return false;
  }
  const uint8_t *payload = view.claim;
  size_t payload_size = view.claim_size;
  if (second) { // the signature's item whole: its head, then its bytes
    payload = cose.signature_head;
    // The distance from the start of the head to the end of the bytes: a 64-byte signature behind
    // a two-byte head gives 66.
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
    // Shares its code with an unknown authority, but without the validated status that one also
    // gets.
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

// --- The signature ---------------------------------------------------------------------

static void check_cose_signature(credential_record *record, const manifest_view &view,
                                 const cose_sign1 &cose, X509 *leaf) {
  // Adds one status on every path but the lack of memory, which only sets the flag. The algorithm
  // is read from the protected header alone, since the unprotected one is not covered by the
  // signature.
  int64_t cose_alg = 0;
  const signature_algorithm *algorithm = nullptr;
  if (read_int_key(cose.protected_header, COSE_ALG, &cose_alg))
    algorithm = find_algorithm(cose_alg);
  if (algorithm == nullptr) {
    add_credential_status(record, CODE_ALGORITHM_UNSUPPORTED, nullptr);
    return;
  }
  record->signature_alg = algorithm->name;
  // The key still belongs to the leaf and is not freed here.
  EVP_PKEY *key = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
  if (key == nullptr) { // no certificate, or a key OpenSSL cannot decode
    add_credential_status(record, CODE_SIGNING_CREDENTIAL_INVALID, nullptr);
    return;
  }
  size_t signed_size = 0;
  unsigned char *signed_bytes =
      signed_structure("Signature1", cose, view.claim, view.claim_size, &signed_size);
  if (signed_bytes == nullptr) {
    record->out_of_memory = true;
    return;
  }
  bool verified = verify_signature(key, *algorithm, signed_bytes, signed_size,
                                   cose.signature, cose.signature_size);
  free(signed_bytes);
  add_credential_status(
      record, verified ? CODE_CLAIM_SIGNATURE_VALIDATED : CODE_CLAIM_SIGNATURE_MISMATCH,
      nullptr);
}

// Goes on after most failures, so that the record tells about the signature, the time-stamp and
// the signer separately. Only a missing signature or a structure that cannot be opened ends it
// early.
void check_claim_signature(credential_record *record, const manifest_view &view) {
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
  X509_STORE *anchors = shared_anchors();
  cbor_item x5chain;
  STACK_OF(X509) *chain = nullptr;
  // The certificates beyond the leaf serve the trust check alone, so they are read only when there
  // are anchors.
  if (cbor_find_int(cose.protected_header, COSE_X5CHAIN, &x5chain))
    chain = read_chain(x5chain, anchors != nullptr, record);
  // A chain found here adds a failure but is never read, so it cannot supply the key.
  if (cbor_find_int(cose.unprotected, COSE_X5CHAIN, &x5chain)) // not signed
    add_credential_status(record, CODE_SIGNING_CREDENTIAL_INVALID, nullptr);
  check_cose_signature(record, view, cose,
                       chain != nullptr ? sk_X509_value(chain, 0) : nullptr);
  // Comes before check_signer, which judges the certificate's dates at this time when the stamp is
  // trusted, and at the present otherwise. A certificate that has expired since a trusted stamp
  // thus still counts as inside its validity.
  time_t stamped_at = 0;
  bool stamped = check_time_stamp(record, cose, view, anchors, &stamped_at);
  if (stamped) {
    struct tm fields;
    char text[32];
    if (gmtime_r(&stamped_at, &fields) != nullptr &&
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields) > 0)
      record->stamped_time = keep_text(record, text, strlen(text));
  }
  // Without a chain the signer's fields stay unset, and no validity or trust status is added.
  if (chain != nullptr)
    check_signer(record, chain, anchors, stamped ? &stamped_at : nullptr);
  // The chain owns one reference to each certificate, so these are released with it; those in the
  // cache live on through the cache's reference.
  sk_X509_pop_free(chain, X509_free);
  X509_STORE_free(anchors);
}

// --- Hashes --------------------------------------------------------------------------

// The digest a claim names: "sha256", "sha384" or "sha512"; null for any other.
static const EVP_MD *named_digest(const char *name) {
  // No name at all means SHA-256, which also covers a reference without an algorithm in a claim
  // without one.
  if (name == nullptr || strcmp(name, "sha256") == 0)
    return EVP_sha256();
  if (strcmp(name, "sha384") == 0)
    return EVP_sha384();
  if (strcmp(name, "sha512") == 0)
    return EVP_sha512();
  return nullptr;
}

// Entry i of the record's references, the view's targets and the view's hashes describes the same
// reference. A failed one does not stop the loop, so the others are still checked.
void check_assertion_references(credential_record *record, manifest_view *view) {
  size_t kept = kept_entries(record->reference_count, MAX_CREDENTIAL_REFERENCES);
  for (size_t i = 0; i < kept; ++i) {
    const credential_reference &reference = record->references[i];
    size_t target = view->reference_targets[i];
    // NO_ASSERTION is a marker, not an index, so it must be ruled out before the lookup below.
    if (target == NO_ASSERTION) {
      add_credential_status(record, CODE_ASSERTION_MISSING, reference.url);
      continue;
    }
    located_assertion &assertion = view->assertions[target];
    const EVP_MD *digest =
        named_digest(reference.alg != nullptr ? reference.alg : record->claim_alg);
    if (digest == nullptr) {
      add_credential_status(record, CODE_ALGORITHM_UNSUPPORTED, reference.url);
      continue;
    }
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_size = 0;
    if (EVP_Digest(assertion.box, assertion.box_size, computed, &computed_size, digest,
                   nullptr) != 1) {
      record->out_of_memory = true;
      continue;
    }
    // The sizes are compared first, so memcmp does not run past a stored hash shorter than the
    // digest. A reference that carries no hash is a mismatch.
    bool match = view->reference_hashes[i] != nullptr &&
                 computed_size == view->reference_hash_sizes[i] &&
                 memcmp(computed, view->reference_hashes[i], computed_size) == 0;
    // Once set, the mark stays: a second reference to the same assertion with a wrong hash adds
    // its own failure but does not take it back. check_hard_binding relies on this mark.
    assertion.verified = assertion.verified || match;
    add_credential_status(
        record, match ? CODE_HASHED_URI_MATCH : CODE_HASHED_URI_MISMATCH, reference.url);
  }
}

// The exclusions in file order, refused when they overlap or overflow.
static bool sort_exclusions(const credential_record &record,
                            credential_exclusion *sorted) {
  // An insertion sort into the caller's array, which must have room for every exclusion;
  // check_data_hash tests the count first.
  size_t count = record.exclusion_count;
  for (size_t i = 0; i < count; ++i) {
    credential_exclusion e = record.exclusions[i];
    // Written as a subtraction so that the test cannot wrap. Past it, start plus length fits in 64
    // bits, which the sums below and in hash_outside depend on.
    if (e.length > UINT64_MAX - e.start)
      return false;
    size_t j = i;
    for (; j > 0 && sorted[j - 1].start > e.start; --j)
      sorted[j] = sorted[j - 1];
    sorted[j] = e;
  }
  // Ranges may touch but not overlap: after one at 10 of length 5, a start of 15 is accepted and
  // 14 refused.
  for (size_t i = 1; i < count; ++i)
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length)
      return false;
  return true;
}

// The file is hashed in pieces of this size, so the memory used does not grow with it.
constexpr size_t REREAD_BUFFER_SIZE = size_t{64} * 1024;

enum hash_outcome { HASHED, HASH_READ_FAILED, HASH_NO_MEMORY, HASH_PAST_END };

// Hashes the file outside the exclusions.
static hash_outcome hash_outside(const rereadable_input &input,
                                 const credential_exclusion *sorted, size_t count,
                                 EVP_MD_CTX *context) {
  auto *buffer = static_cast<unsigned char *>(malloc(REREAD_BUFFER_SIZE));
  if (buffer == nullptr)
    return HASH_NO_MEMORY;
  uint64_t offset = 0; // from the PNG signature
  // Moves only forward and keeps its place from one buffer to the next, which works because the
  // exclusions are sorted and do not overlap.
  size_t next = 0;
  hash_outcome outcome = HASHED;
  for (;;) {
    ssize_t got;
    // pread leaves the descriptor's own position alone, and a read interrupted by a signal is
    // simply repeated.
    do
      got = pread(input.fd, buffer, REREAD_BUFFER_SIZE, (off_t)(input.start + offset));
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0)
        outcome = errno == ENOMEM ? HASH_NO_MEMORY : HASH_READ_FAILED;
      break;
    }
    uint64_t end = offset + (uint64_t)got;
    uint64_t at = offset;
    // Alternates between hashing up to the next exclusion and jumping over it. With bytes 0 to 100
    // in the buffer and an exclusion at 30 of length 20, it hashes 0 to 30, moves to 50, then
    // hashes 50 to 100.
    while (at < end) {
      while (next < count && sorted[next].start + sorted[next].length <= at)
        ++next;
      uint64_t until = end;
      // An exclusion begun in an earlier buffer has its start behind the position; until then
      // equals at and nothing is hashed before the jump.
      if (next < count && sorted[next].start < end)
        until = sorted[next].start > at ? sorted[next].start : at;
      if (until > at &&
          EVP_DigestUpdate(context, buffer + (at - offset), until - at) != 1) {
        outcome = HASH_NO_MEMORY;
        break;
      }
      at = until;
      if (next < count && at >= sorted[next].start) { // inside an exclusion
        uint64_t excluded_end = sorted[next].start + sorted[next].length;
        // An exclusion that runs past the buffer is cut at its end, and the rest is skipped in the
        // next round.
        at = excluded_end < end ? excluded_end : end;
      }
    }
    offset = end;
    // The break after a failed update leaves only the inner loop, so the outcome is tested again
    // to stop reading.
    if (outcome != HASHED)
      break;
  }
  free(buffer);
  // By now offset is the number of bytes seen up to the end. Being sorted and apart, the last
  // exclusion reaches furthest, so testing it is enough: with 1000 bytes, one at 990 of length 20
  // ends at 1010 and is refused.
  if (outcome == HASHED && count > 0 &&
      sorted[count - 1].start + sorted[count - 1].length > offset)
    return HASH_PAST_END;
  return outcome;
}

// A data hash binds the image only when what it leaves out lies within caBX
// chunks, the manifest stores: an exclusion of any other bytes (the image data,
// say) would let them change under a matching hash. Exclusions are file offsets;
// the ranges are the input's positions, from start on.
static bool excludes_only_stores(const credential_record &record,
                                 const rereadable_input &input) {
  // Each exclusion has to fit inside a single range; one that spans two does not count as within.
  // With no exclusions the answer is true.
  for (size_t i = 0; i < record.exclusion_count; ++i) {
    const credential_exclusion &e = record.exclusions[i];
    bool within = false;
    for (size_t j = 0; j < input.cabx_range_count && !within; ++j) {
      uint64_t from = input.start + input.cabx_ranges[j].start;
      uint64_t to = from + input.cabx_ranges[j].length;
      // The start is held to the range's end first, so the subtraction cannot wrap, and no sum of
      // start and length is needed. In a range from 100 to 300, an exclusion at 120 may have
      // length 180 but not 181.
      within = e.start >= from && e.start <= to && e.length <= to - e.start;
    }
    if (!within)
      return false;
  }
  return true;
}

static const char DATA_HASH_URL[] = "self#jumbf=c2pa.assertions/c2pa.hash.data";

// Each early return leaves data_hash_checked unset, so the record does not claim a comparison that
// was not made.
static void check_data_hash(credential_record *record, const manifest_view &view,
                            const rereadable_input &input) {
  const EVP_MD *digest =
      named_digest(record->data_hash_alg ? record->data_hash_alg : record->claim_alg);
  credential_exclusion sorted[MAX_CREDENTIAL_EXCLUSIONS];
  if (digest == nullptr) {
    add_credential_status(record, CODE_ALGORITHM_UNSUPPORTED, DATA_HASH_URL);
    return;
  }
  // The count is tested first because sort_exclusions writes into the fixed array above.
  if (record->exclusion_count > MAX_CREDENTIAL_EXCLUSIONS ||
      !sort_exclusions(*record, sorted)) {
    add_credential_status(record, CODE_EXCLUSIONS_INVALID, DATA_HASH_URL);
    return;
  }
  // Comes after the tests that need no file, so an unknown algorithm or bad exclusions are
  // reported even for input that cannot be read twice.
  if (!input.can_reread) {
    add_credential_status(record, CODE_DATA_HASH_UNCHECKED, DATA_HASH_URL);
    return;
  }
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  unsigned char computed[EVP_MAX_MD_SIZE];
  unsigned int computed_size = 0;
  // Starts as the memory failure, so a context that cannot be made or initialised needs no branch
  // of its own.
  hash_outcome outcome = HASH_NO_MEMORY;
  if (context != nullptr && EVP_DigestInit_ex(context, digest, nullptr) == 1)
    outcome = hash_outside(input, sorted, record->exclusion_count, context);
  if (outcome == HASHED && EVP_DigestFinal_ex(context, computed, &computed_size) != 1)
    outcome = HASH_NO_MEMORY;
  EVP_MD_CTX_free(context);
  switch (outcome) {
  case HASH_NO_MEMORY:
    record->out_of_memory = true;
    return;
  case HASH_READ_FAILED: // the machine's failure, not the file's
    add_credential_status(record, CODE_DATA_HASH_UNCHECKED, DATA_HASH_URL);
    return;
  case HASH_PAST_END:
    add_credential_status(record, CODE_EXCLUSIONS_INVALID, DATA_HASH_URL);
    return;
  case HASHED:
    break;
  }
  // Says that the file was hashed to its end, not that the hash matched.
  record->data_hash_checked = true;
  bool match = view.data_hash != nullptr && computed_size == view.data_hash_size &&
               memcmp(computed, view.data_hash, computed_size) == 0;
  add_credential_status(record, match ? CODE_DATA_HASH_MATCH : CODE_DATA_HASH_MISMATCH,
                        DATA_HASH_URL);
  // Added beside the match or mismatch, not in its place, so a matching hash over too little of
  // the file still carries this status.
  if (!excludes_only_stores(*record, input))
    add_credential_status(record, CODE_EXCLUSIONS_BEYOND_STORES, DATA_HASH_URL);
}

// Counts the references that lead to a hard binding and goes on to the file only when there is
// exactly one.
void check_hard_binding(credential_record *record, const manifest_view &view,
                        const rereadable_input &input) {
  size_t bindings = 0;
  const located_assertion *binding = nullptr;
  size_t kept = kept_entries(record->reference_count, MAX_CREDENTIAL_REFERENCES);
  for (size_t i = 0; i < kept; ++i) {
    size_t target = view.reference_targets[i];
    if (target == NO_ASSERTION)
      continue;
    assertion_kind kind = kind_of_assertion(view.assertions[target].label);
    if (kind == ASSERTION_DATA_HASH || kind == ASSERTION_OTHER_HARD_BINDING) {
      ++bindings;
      // Keeps the last one found, which is used only when the count is one, so it is then the sole
      // binding.
      binding = &view.assertions[target];
    }
  }
  // In the last case the file is hashed only if the assertion matched its own reference; otherwise
  // its hash and exclusions are not vouched for by the claim. Nothing is added here then, since
  // check_assertion_references has already recorded the failure.
  if (bindings == 0)
    add_credential_status(record, CODE_CLAIM_HARD_BINDINGS_MISSING, nullptr);
  else if (bindings > 1)
    add_credential_status(record, CODE_MULTIPLE_HARD_BINDINGS, nullptr);
  else if (kind_of_assertion(binding->label) == ASSERTION_OTHER_HARD_BINDING)
    add_credential_status(record, CODE_HARD_BINDING_UNCHECKED,
                          keep_text(record, binding->label, strlen(binding->label)));
  else if (binding->verified && record->has_data_hash)
    check_data_hash(record, view, input);
}

// Empties the calling thread's OpenSSL error queue as it looks, so the answer can be had once: a
// second call in a row finds no errors and returns false.
bool openssl_ran_out_of_memory() {
  bool out_of_memory = false;
  // Goes on after a match, so that no old error stays behind to be taken for a later call's.
  for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error())
    out_of_memory = out_of_memory || ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE;
  return out_of_memory;
}

// Ranks the outcomes: malformed before invalid, invalid before unchecked, unchecked before
// trusted, and valid when nothing else applies. A trusted signer over a mismatched data hash
// therefore comes out as invalid.
credential_state settle_credential_state(const credential_record &record) {
  // A count beyond the limit is a failure in itself, since a status not among those examined might
  // have been one.
  bool failed = record.status_count > MAX_CREDENTIAL_STATUSES, unchecked = false,
       trusted = false;
  size_t kept = kept_entries(record.status_count, MAX_CREDENTIAL_STATUSES);
  for (size_t i = 0; i < kept; ++i) {
    credential_code code = record.statuses[i].code;
    switch (kind_of(code)) {
    case KIND_MALFORMED:
      // Outranks every other kind, so the remaining statuses need not be read.
      return CREDENTIALS_MALFORMED;
    case KIND_FAILURE:
      failed = true;
      break;
    case KIND_UNCHECKED:
      unchecked = true;
      break;
    case KIND_SUCCESS:
      // Of the successes only this one changes the result; the others leave the state at valid.
      trusted = trusted || code == CODE_SIGNING_CREDENTIAL_TRUSTED;
      break;
    case KIND_INFORMATIONAL:
      break;
    }
  }
  if (failed)
    return CREDENTIALS_INVALID;
  if (unchecked)
    return CREDENTIALS_UNCHECKED;
  return trusted ? CREDENTIALS_TRUSTED : CREDENTIALS_VALID;
}
