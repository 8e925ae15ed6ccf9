// The COSE_Sign1 structure of a manifest's signature box: its four items and its
// protected header, and the structures that a signature or a time-stamp signs,
// rebuilt around the detached payload.
#ifndef TAVELIN_COSE_STRUCTURE_H
#define TAVELIN_COSE_STRUCTURE_H

#include <cstddef>
#include <cstdint>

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
// Reads the signature box's COSE_Sign1 structure (tagged 18 or not); false when
// it is none.
bool open_cose(const manifest_view &view, cose_sign1 *cose);

unsigned char *signed_structure(const char *context, const cose_sign1 &cose,
                                const uint8_t *payload, size_t payload_size,
                                size_t *size);

#endif
