#include "signer_trust.h"

#include <atomic>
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

#include "credential_cache.h"
#include "credential_store.h"
#include "crypto_library.h"

// The name as RFC 2253 text, NUL-terminated, in memory of its own; null when it
// cannot be had.
static char *name_text(X509_NAME *name) {
  BIO *text = BIO_new(BIO_s_mem());
  char *copy = nullptr;
  if (text != nullptr && X509_NAME_print_ex(text, name, 0, XN_FLAG_RFC2253) >= 0) {
    char *data = nullptr;
    long length = BIO_get_mem_data(text, &data);
    if (length >= 0 &&
        (copy = static_cast<char *>(malloc((size_t)length + 1))) != nullptr) {
      memcpy(copy, data, (size_t)length);
      copy[length] = '\0';
    }
  }
  BIO_free(text);
  return copy;
}

// The name into the record, its text kept in *cached for the next image (null:
// made for this one alone).
static const char *keep_name(credential_record *record, X509_NAME *name, char **cached) {
  char *text = cached != nullptr && *cached != nullptr ? *cached : name_text(name);
  const char *kept = text != nullptr ? keep_text(record, text, strlen(text)) : nullptr;
  if (cached != nullptr)
    *cached = text;
  else
    free(text);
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
// --trust-anchors for every image of a corpus), and kept to its end as the file's
// text, read-only while images are read: each thread of checks makes its own
// store of them (cached_anchors), since a store takes a lock at every lookup.
// The generation tells a thread's copy that the process's anchors changed.
struct trust_anchors {
  pthread_mutex_t lock;
  char *text; // the PEM file; null until open_trust_anchors succeeds
  size_t size;
  std::atomic<unsigned> generation;
};
static trust_anchors process_anchors = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, {0}};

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

// A store of every certificate of the PEM text; null when it holds none. Sets
// *no_memory when one could not be kept for memory.
static X509_STORE *read_anchor_store(const char *text, size_t size, bool *no_memory) {
  BIO *pem = BIO_new_mem_buf(text, (int)size);
  X509_STORE *store = pem != nullptr ? X509_STORE_new() : nullptr;
  size_t loaded = 0;
  *no_memory = store == nullptr;
  while (store != nullptr) {
    X509 *anchor = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
    if (anchor == nullptr)
      break;
    if (X509_STORE_add_cert(store, anchor) != 1)
      *no_memory = true;
    else
      ++loaded;
    X509_free(anchor);
  }
  *no_memory = *no_memory || openssl_ran_out_of_memory();
  BIO_free(pem);
  if (*no_memory || loaded == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

static void replace_anchor_text(char *text, size_t size) {
  pthread_mutex_lock(&process_anchors.lock);
  free(process_anchors.text);
  process_anchors.text = text;
  process_anchors.size = size;
  process_anchors.generation.fetch_add(1, std::memory_order_release);
  pthread_mutex_unlock(&process_anchors.lock);
}

trust_anchor_result open_trust_anchors(const char *path) {
  size_t size = 0;
  errno = 0;
  char *data = read_anchor_file(path, &size);
  if (data == nullptr)
    return errno == ENOMEM || errno == 0 ? ANCHORS_NO_MEMORY : ANCHORS_UNREADABLE;
  bool no_memory = false;
  X509_STORE *store = read_anchor_store(data, size, &no_memory);
  if (store == nullptr) {
    free(data);
    return no_memory ? ANCHORS_NO_MEMORY : ANCHORS_NO_CERTIFICATE;
  }
  X509_STORE_free(store); // read again by each thread of checks
  replace_anchor_text(data, size);
  return ANCHORS_OPENED;
}

void close_trust_anchors() {
  replace_anchor_text(nullptr, 0);
}

bool cached_anchors(credential_cache *cache, X509_STORE **anchors) {
  unsigned generation = process_anchors.generation.load(std::memory_order_acquire);
  *anchors = cache->anchors;
  if (cache->anchors_generation == generation)
    return true;
  X509_STORE_free(cache->anchors);
  cache->anchors = nullptr;
  pthread_mutex_lock(&process_anchors.lock);
  bool no_memory = false;
  if (process_anchors.text != nullptr)
    cache->anchors =
        read_anchor_store(process_anchors.text, process_anchors.size, &no_memory);
  generation = process_anchors.generation.load(std::memory_order_relaxed);
  pthread_mutex_unlock(&process_anchors.lock);
  // A store that could not be had for memory is made again at the next image.
  cache->anchors_generation = no_memory ? generation - 1 : generation;
  *anchors = cache->anchors;
  return !no_memory;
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

void check_signer(credential_cache *cache, credential_record *record,
                  STACK_OF(X509) * chain, X509_STORE *anchors, const time_t *signed_at) {
  X509 *leaf = sk_X509_value(chain, 0);
  cached_certificate *entry = cache_entry_of(cache, leaf);
  record->signer_subject = keep_name(record, X509_get_subject_name(leaf),
                                     entry != nullptr ? &entry->subject : nullptr);
  record->signer_issuer = keep_name(record, X509_get_issuer_name(leaf),
                                    entry != nullptr ? &entry->issuer : nullptr);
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

STACK_OF(X509) * read_chain(credential_cache *cache, const cbor_item &x5chain,
                            bool whole_chain, credential_record *record) {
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
      certificate = cached_certificate_of(cache, der, size);
    if (certificate == nullptr || !sk_X509_push(chain, certificate)) {
      X509_free(certificate);
      sk_X509_pop_free(chain, X509_free);
      chain = nullptr;
    }
  }
  return chain;
}
