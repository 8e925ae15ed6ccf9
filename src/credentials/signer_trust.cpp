#include "signer_trust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

#include "credential_store.h"
#include "crypto_library.h"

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

// ECDSA in COSE is r|s, each the size of the curve's order; OpenSSL wants DER.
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
constexpr int MAX_OID_TEXT = 80;

static bool has_signer_purpose(X509 *leaf) {
  auto *usages = static_cast<EXTENDED_KEY_USAGE *>(
      X509_get_ext_d2i(leaf, NID_ext_key_usage, nullptr, nullptr));
  bool found = false;
  for (int i = 0; usages != nullptr && i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
    char oid[MAX_OID_TEXT];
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
  uint32_t flags = X509_get_extension_flags(leaf);
  return !(flags & (EXFLAG_CA | EXFLAG_INVALID)) && (flags & EXFLAG_KUSAGE) &&
         (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) && (flags & EXFLAG_XKUSAGE) &&
         has_signer_purpose(leaf);
}

// The anchors are read once for the whole process, before any image (one
// --trust-anchors for every image of a corpus), and kept to its end; verification
// only reads the store, which OpenSSL lets threads share.
struct trust_anchors {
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
  if (fstat(fd, &about) == 0) {
    if (!S_ISREG(about.st_mode))
      errno = S_ISDIR(about.st_mode) ? EISDIR : EINVAL;
    else if ((uint64_t)about.st_size > MAX_TRUST_ANCHOR_FILE_SIZE)
      errno = EFBIG;
    else
      data = static_cast<char *>(malloc((size_t)about.st_size + 1));
  }
  size_t got = 0;
  while (data != nullptr && got < (size_t)about.st_size) {
    ssize_t n = read(fd, data + got, (size_t)about.st_size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      free(data);
      data = nullptr;
      break;
    }
    got += (size_t)n;
  }
  int saved = errno;
  close(fd);
  errno = saved;
  *size = got;
  return data;
}

trust_anchor_result open_trust_anchors(const char *path) {
  size_t size = 0;
  errno = 0;
  char *data = read_anchor_file(path, &size);
  if (data == nullptr)
    return errno == ENOMEM || errno == 0 ? ANCHORS_NO_MEMORY : ANCHORS_UNREADABLE;
  BIO *text = BIO_new_mem_buf(data, (int)size);
  X509_STORE *store = text != nullptr ? X509_STORE_new() : nullptr;
  size_t loaded = 0;
  bool no_memory = store == nullptr;
  while (store != nullptr) {
    X509 *anchor = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    if (anchor == nullptr)
      break;
    if (X509_STORE_add_cert(store, anchor) != 1)
      no_memory = true;
    else
      ++loaded;
    X509_free(anchor);
  }
  no_memory = no_memory || openssl_ran_out_of_memory();
  BIO_free(text);
  free(data);
  if (no_memory || loaded == 0) {
    X509_STORE_free(store);
    return no_memory ? ANCHORS_NO_MEMORY : ANCHORS_NO_CERTIFICATE;
  }
  pthread_mutex_lock(&process_anchors.lock);
  X509_STORE_free(process_anchors.store);
  process_anchors.store = store;
  pthread_mutex_unlock(&process_anchors.lock);
  return ANCHORS_OPENED;
}

void close_trust_anchors() {
  pthread_mutex_lock(&process_anchors.lock);
  X509_STORE_free(process_anchors.store);
  process_anchors.store = nullptr;
  pthread_mutex_unlock(&process_anchors.lock);
}

X509_STORE *shared_anchors() {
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
bool chain_is_trusted(X509_STORE *anchors, STACK_OF(X509) * chain, int purpose,
                      bool leaf_may_not_be_anchor) {
  X509_STORE_CTX *context = X509_STORE_CTX_new();
  STACK_OF(X509) *intermediates = sk_X509_dup(chain);
  bool trusted = false;
  if (context != nullptr && intermediates != nullptr) {
    X509 *leaf = sk_X509_shift(intermediates);
    if (X509_STORE_CTX_init(context, anchors, leaf, intermediates) == 1) {
      X509_STORE_CTX_set_flags(context,
                               X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
      if (purpose != 0)
        X509_STORE_CTX_set_purpose(context, purpose);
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
bool valid_at(X509 *certificate, const time_t *when) {
  time_t at = when != nullptr ? *when : time(nullptr);
  return X509_cmp_time(X509_get0_notBefore(certificate), &at) < 0 &&
         X509_cmp_time(X509_get0_notAfter(certificate), &at) > 0;
}

void check_signer(credential_record *record, STACK_OF(X509) * chain, X509_STORE *anchors,
                  const time_t *signed_at) {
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

STACK_OF(X509) *
    read_chain(const cbor_item &x5chain, bool whole_chain, credential_record *record) {
  cbor_cursor cursor{};
  cbor_item item = x5chain;
  size_t count = 1;
  if (x5chain.major == CBOR_ARRAY) {
    count = cbor_count(x5chain);
    if (!cbor_enter(x5chain, &cursor) || !cbor_next(&cursor, &item))
      return nullptr;
  }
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
    if (certificate == nullptr || !sk_X509_push(chain, certificate)) {
      X509_free(certificate);
      sk_X509_pop_free(chain, X509_free);
      chain = nullptr;
    }
  }
  return chain;
}
