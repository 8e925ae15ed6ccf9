// What one thread of credential checks keeps from image to image: the
// certificates it has parsed, each with its key's verification context, the
// digests fetched once, and its own copy of the trust anchors. OpenSSL takes a
// lock on a certificate, a key, a store or its table of algorithms at each use,
// so that objects shared between threads make the threads wait on each other;
// nothing in a cache is shared with another thread, and nothing mutable in it
// outlives what an image may see of it (a certificate is read-only once parsed).
// A zeroed cache is empty; each part is made at its first use.
#ifndef TAVELIN_CREDENTIAL_CACHE_H
#define TAVELIN_CREDENTIAL_CACHE_H

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/x509.h>

// A corpus is signed by few signers, and OpenSSL 3.0 takes longer to parse a
// certificate (its key above all) than to check a signature with it.
constexpr size_t CACHED_CERTIFICATES = 16;

struct cached_certificate {
  unsigned char *der;
  size_t size;
  X509 *certificate;
  // The key's context, set for verification with the digest and padding of one
  // algorithm (the COSE number), or null.
  EVP_PKEY_CTX *verifier;
  int64_t verifier_algorithm;
  // Its subject and issuer as RFC 2253 text, once asked for (OpenSSL writes them
  // through a BIO, whose making and freeing take a lock of the whole process).
  char *subject, *issuer;
};

enum cached_digest_kind { DIGEST_SHA256, DIGEST_SHA384, DIGEST_SHA512, CACHED_DIGESTS };

struct credential_cache {
  cached_certificate certificates[CACHED_CERTIFICATES];
  size_t next; // the slot the next new certificate takes, round the ring
  EVP_MD *digests[CACHED_DIGESTS];
  X509_STORE *anchors;         // this thread's copy of the process's anchors
  unsigned anchors_generation; // of the process's anchors it was made from
};

// The digest, fetched at its first use; null when it cannot be had.
const EVP_MD *cached_digest(credential_cache *cache, cached_digest_kind kind);

// A new reference to the certificate of der, parsed or from the cache; null when
// it is none.
X509 *cached_certificate_of(credential_cache *cache, const unsigned char *der,
                            size_t size);

// The cache's entry of a certificate it handed out, or null.
cached_certificate *cache_entry_of(credential_cache *cache, const X509 *certificate);

void release_credential_cache(credential_cache *cache);

#endif
