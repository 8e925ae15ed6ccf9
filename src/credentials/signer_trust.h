// The signer of a claim: its certificates (parsed once per thread of checks for a
// few signers), the profile a signer must have, its validity at the time that
// counts, and its chain against the trust anchors read once for the process.
#ifndef TAVELIN_SIGNER_TRUST_H
#define TAVELIN_SIGNER_TRUST_H

#include <ctime>

#include <openssl/x509.h>

#include "../record/credential_record.h"
#include "cbor_reader.h"
#include "credential_cache.h"

constexpr size_t MAX_CERTIFICATE_SIZE = size_t{16} << 10;
constexpr size_t MAX_CHAIN_CERTIFICATES = 8;
constexpr size_t MAX_TRUST_ANCHOR_FILE_SIZE = size_t{4} << 20;

enum trust_anchor_result {
  ANCHORS_OPENED,
  ANCHORS_UNREADABLE,     // errno says why
  ANCHORS_NO_CERTIFICATE, // empty, or no PEM certificate in it
  ANCHORS_NO_MEMORY,
};

// Reads the PEM file of --trust-anchors for every check of the process; every
// certificate in it is an anchor, intermediates included. Once, before any image.
trust_anchor_result open_trust_anchors(const char *path);

// Forgets the process's anchors: every signer is untrusted again (for callers that
// run reports in process, such as the fuzz target).
void close_trust_anchors();

// The process's anchors as this thread's cache holds them, into *anchors (null
// when there are none); false when they could not be had for memory.
bool cached_anchors(credential_cache *cache, X509_STORE **anchors);

// The certificates of an x5chain item, leaf first (the leaf alone unless
// whole_chain), parsed or from the cache; null when it holds none that can be read.
STACK_OF(X509) * read_chain(credential_cache *cache, const cbor_item &x5chain,
                            bool whole_chain, credential_record *record);

// The chain against the anchors, any certificate among them an anchor; dates are
// not judged. With leaf_may_not_be_anchor, the leaf's own certificate among the
// anchors does not make it trusted.
bool chain_is_trusted(X509_STORE *anchors, STACK_OF(X509) * chain, int purpose,
                      bool leaf_may_not_be_anchor);

// Whether the certificate was valid at when (now, when null).
bool valid_at(X509 *certificate, const time_t *when);

// The signer's fields, profile, validity at signed_at (now, when null) and trust.
void check_signer(credential_cache *cache, credential_record *record,
                  STACK_OF(X509) * chain, X509_STORE *anchors, const time_t *signed_at);

#endif
