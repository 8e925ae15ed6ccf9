#include "cose_structure.h"

#include <cstdlib>
#include <cstring>

constexpr uint64_t COSE_SIGN1_TAG = 18;

bool open_cose(const manifest_view &view, cose_sign1 *cose) {
  cbor_item whole, array, payload;
  uint64_t tag = 0;
  if (!cbor_open(view.signature, view.signature_size, &whole))
    return false;
  if (!cbor_tagged(whole, &tag, &array))
    array = whole;
  else if (tag != COSE_SIGN1_TAG)
    return false;
  cbor_item protected_item, signature_item;
  cbor_cursor items;
  if (array.major != CBOR_ARRAY || cbor_count(array) != 4 || !cbor_enter(array, &items) ||
      !cbor_next(&items, &protected_item) || !cbor_next(&items, &cose->unprotected) ||
      !cbor_next(&items, &payload) || !cbor_next(&items, &signature_item))
    return false;
  cose->signature_head = signature_item.head;
  return cbor_bytes(protected_item, &cose->protected_bytes, &cose->protected_size) &&
         cbor_bytes(signature_item, &cose->signature, &cose->signature_size) &&
         cose->unprotected.major == CBOR_MAP &&
         cbor_open(cose->protected_bytes, cose->protected_size,
                   &cose->protected_header) &&
         cose->protected_header.major == CBOR_MAP;
}

// COSE's signed structure for a detached payload: [context, protected, h'', payload].
unsigned char *signed_structure(const char *context, const cose_sign1 &cose,
                                const uint8_t *payload, size_t payload_size,
                                size_t *size) {
  size_t context_size = strlen(context);
  size_t capacity = 64 + context_size + cose.protected_size + payload_size;
  auto *bytes = static_cast<unsigned char *>(malloc(capacity));
  if (bytes == nullptr)
    return nullptr;
  size_t at = cbor_write_head(CBOR_ARRAY, 4, bytes);
  at += cbor_write_head(CBOR_TEXT, context_size, bytes + at);
  // A CBOR text carries its length, not a NUL.
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
  memcpy(bytes + at, context, context_size);
  at += context_size;
  at += cbor_write_head(CBOR_BYTES, cose.protected_size, bytes + at);
  memcpy(bytes + at, cose.protected_bytes, cose.protected_size);
  at += cose.protected_size;
  at += cbor_write_head(CBOR_BYTES, 0, bytes + at);
  at += cbor_write_head(CBOR_BYTES, payload_size, bytes + at);
  memcpy(bytes + at, payload, payload_size);
  *size = at + payload_size;
  return bytes;
}

// The certificates of an x5chain: one byte string, or a list of them, leaf first;
// with whole_chain false only the leaf, since parsing one costs OpenSSL 3.0 more
// than checking the signature, and the others serve the trust check alone.
