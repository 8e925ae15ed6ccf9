// The checks of a decoded manifest, with OpenSSL: the claim's COSE signature with
// the key of the leaf certificate of its x5chain, the signer's certificate (its
// profile, its validity at the time of an RFC 3161 time-stamp or else now, and its
// chain against the trust anchors when there are any), the hashes of the
// assertions the claim references, and its one hard binding: the data hash over
// the file outside its exclusions. No check goes to the network: no OCSP, CRL or
// time-stamp authority is asked.
#ifndef TAVELIN_CREDENTIAL_CHECKS_H
#define TAVELIN_CREDENTIAL_CHECKS_H

#include <cstdint>

#include "credential_record.h"
#include "credential_store.h"

constexpr size_t MAX_CERTIFICATE_SIZE = size_t{16} << 10;
constexpr size_t MAX_CHAIN_CERTIFICATES = 8;
constexpr size_t MAX_TRUST_ANCHOR_FILE_SIZE = size_t{4} << 20;

// Readies OpenSSL for the checks below: the static build defers its processor
// set-up to here (src/image_record/crypto_start.cpp). Call before any of them.
void prepare_credential_crypto();

enum trust_anchor_result {
  ANCHORS_OPENED,
  ANCHORS_UNREADABLE,     // errno says why
  ANCHORS_NO_CERTIFICATE, // empty, or no PEM certificate in it
  ANCHORS_NO_MEMORY,
};

// Reads the PEM file of --trust-anchors for every check of the process; every
// certificate in it is an anchor, intermediates included. Once, before any image.
trust_anchor_result open_trust_anchors(const char *path);

// Checks the signature, its time-stamp and the signer.
void check_claim_signature(credential_record *record, const manifest_view &view);

// Checks every hashed reference of the claim against the assertion it names, and
// marks the assertions whose hash matched.
void check_assertion_references(credential_record *record, manifest_view *view);

// Where the file can be read a second time: a descriptor and the offset of the
// PNG signature in it.
struct rereadable_input {
  int fd;
  uint64_t start;
  bool can_reread;
  // Where the caBX chunks lie, in positions from start on: the ranges a data
  // hash may leave out.
  const credential_exclusion *cabx_ranges;
  size_t cabx_range_count;
};

// Checks that the claim references one hard binding, and a data hash over the
// file in one pass of reads at known offsets.
void check_hard_binding(credential_record *record, const manifest_view &view,
                        const rereadable_input &input);

// Empties this thread's OpenSSL error queue; whether a failure in it was for memory.
bool openssl_ran_out_of_memory();

// The overall state once every check has added its status.
credential_state settle_credential_state(const credential_record &record);

#endif
