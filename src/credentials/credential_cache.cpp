/*
 * Keeps parsed certificates, verification contexts and fetched digests for one thread, so that
 * repeated signers cost little. Certificates sit in a ring and are found by their exact DER bytes;
 * when it is full, the oldest slot is emptied for the next one. The cache holds its own reference
 * to each certificate, so evicting one leaves the references it handed out valid.
 */
#include "credential_cache.h"

#include <cstdlib>
#include <cstring>

// Indexed by cached_digest_kind, so the order must follow that enum.
static const char *const DIGEST_NAMES[CACHED_DIGESTS] = {"SHA256", "SHA384", "SHA512"};

const EVP_MD *cached_digest(credential_cache *cache, cached_digest_kind kind) {
  if (cache->digests[kind] == nullptr)
    cache->digests[kind] = EVP_MD_fetch(nullptr, DIGEST_NAMES[kind], nullptr);
  return cache->digests[kind];
}

X509 *cached_certificate_of(credential_cache *cache, const unsigned char *der,
                            size_t size) {
  for (cached_certificate &entry : cache->certificates)
    if (entry.certificate != nullptr && entry.size == size &&
        memcmp(entry.der, der, size) == 0)
      return X509_up_ref(entry.certificate) == 1 ? entry.certificate : nullptr;
  const unsigned char *at = der;
  X509 *parsed = d2i_X509(nullptr, &at, (long)size);
  // Bytes left over after the certificate make the whole input invalid.
  if (parsed == nullptr || at != der + size) {
    X509_free(parsed);
    return nullptr;
  }
  auto *copy = static_cast<unsigned char *>(malloc(size));
  // Without a copy or a second reference the certificate is still returned, just not cached.
  if (copy == nullptr || X509_up_ref(parsed) != 1) {
    free(copy);
    return parsed;
  }
  memcpy(copy, der, size);
  cached_certificate &slot = cache->certificates[cache->next];
  cache->next = (cache->next + 1) % CACHED_CERTIFICATES;
  EVP_PKEY_CTX_free(slot.verifier);
  // Drops only the cache's reference.
  X509_free(slot.certificate);
  free(slot.der);
  free(slot.subject);
  free(slot.issuer);
  slot = cached_certificate{copy, size, parsed, nullptr, 0, nullptr, nullptr};
  return parsed;
}

cached_certificate *cache_entry_of(credential_cache *cache, const X509 *certificate) {
  for (cached_certificate &entry : cache->certificates)
    if (entry.certificate != nullptr && entry.certificate == certificate)
      return &entry;
  return nullptr;
}

void release_credential_cache(credential_cache *cache) {
  for (cached_certificate &entry : cache->certificates) {
    EVP_PKEY_CTX_free(entry.verifier);
    X509_free(entry.certificate);
    free(entry.der);
    free(entry.subject);
    free(entry.issuer);
  }
  for (EVP_MD *digest : cache->digests)
    EVP_MD_free(digest);
  X509_STORE_free(cache->anchors);
  *cache = credential_cache{};
}
