// The claim's COSE_Sign1 signature: its structure, its algorithm, the signed
// structure rebuilt around the detached claim, and the check with the leaf's key;
// the time-stamp and the signer are checked from here.
#ifndef TAVELIN_COSE_SIGNATURE_H
#define TAVELIN_COSE_SIGNATURE_H

#include <cstddef>
#include <cstdint>

#include "../record/credential_record.h"
#include "cbor_reader.h"
#include "credential_store.h"

// The four items of the COSE_Sign1 structure, and its protected header decoded.
struct cose_sign1 {
  const uint8_t *protected_bytes;
  size_t protected_size;
  cbor_item protected_header, unprotected;
  const uint8_t *signature_head; // the signature's byte string item
  const uint8_t *signature;
  size_t signature_size;
};

// COSE's signed structure for a detached payload: [context, protected, h'',
// payload], allocated; null when memory is short.
unsigned char *signed_structure(const char *context, const cose_sign1 &cose,
                                const uint8_t *payload, size_t payload_size,
                                size_t *size);

// Checks the signature, its time-stamp and the signer.
void check_claim_signature(credential_record *record, const manifest_view &view);

#endif
