// The manifest store of a caBX chunk: its JUMBF boxes walked with every length
// checked against the box that holds it, the active (last) manifest found, and its
// claim and assertions decoded with libcbor into the credential record. What the
// checks need beside the record (the claim's bytes, the signature, the assertion
// boxes) is kept in a view that points into the store's data.
#ifndef TAVELIN_CREDENTIAL_STORE_H
#define TAVELIN_CREDENTIAL_STORE_H

#include <cstddef>
#include <cstdint>

#include <cbor.h>

#include "credential_record.h"

// Limits on a hostile store, each well above what a real one holds.
constexpr size_t MAX_CREDENTIAL_STORE_SIZE = size_t{16} << 20; // caBX data decoded
constexpr int MAX_JUMBF_DEPTH = 8;                             // boxes within boxes
constexpr size_t MAX_JUMBF_BOXES = 4096;                       // in one store
constexpr size_t MAX_JUMBF_LABEL = 256;
constexpr size_t MAX_MANIFESTS = 256;
constexpr size_t MAX_MANIFEST_ASSERTIONS = 256;
constexpr size_t MAX_CLAIM_SIZE = size_t{1} << 20;
constexpr size_t MAX_CBOR_NESTING = 24;
constexpr size_t MAX_CBOR_ITEMS = 65536; // in one CBOR box
// The record's texts, all of them; a text that does not fit is cut.
constexpr size_t MAX_CREDENTIAL_TEXT_SIZE = size_t{64} << 10;
constexpr size_t MAX_CREDENTIAL_TEXT_LENGTH = 1024;
constexpr size_t MAX_HASH_SIZE = 64; // SHA-512's

struct located_assertion {
  const char *label;  // NUL-terminated in the store's data
  const uint8_t *box; // the assertion's superbox after its header: what is hashed
  size_t box_size;
  const uint8_t *content; // its first content box's payload
  size_t content_size;
  bool is_cbor;
};

struct manifest_view {
  const uint8_t *claim; // the claim's CBOR, as signed
  size_t claim_size;
  const uint8_t *signature; // the COSE_Sign1 structure
  size_t signature_size;
  located_assertion assertions[MAX_MANIFEST_ASSERTIONS];
  size_t assertion_count;
  // The hashes the claim gives, copied out of its CBOR: references[i]'s in
  // reference_hashes[i], and c2pa.hash.data's value.
  uint8_t reference_hashes[MAX_CREDENTIAL_REFERENCES][MAX_HASH_SIZE];
  size_t reference_hash_sizes[MAX_CREDENTIAL_REFERENCES];
  uint8_t data_hash[MAX_HASH_SIZE];
  size_t data_hash_size;
};

// Decodes the store in data into record and view. Returns false, with
// record->error set, when the store cannot be read; record texts are allocated.
bool decode_manifest_store(const uint8_t *data, size_t size, credential_record *record,
                           manifest_view *view);

// CBOR through libcbor, after a pass of its streaming decoder that refuses
// nesting, item counts and declared lengths beyond the limits above (so that no
// hostile length makes libcbor allocate). Null when refused or malformed.
cbor_item_t *load_bounded_cbor(const uint8_t *data, size_t size);

// A text of a CBOR map by key, kept in the record; null when absent.
const cbor_item_t *map_value(const cbor_item_t *map, const char *key);
const cbor_item_t *map_int_value(const cbor_item_t *map, int64_t key);
const char *keep_cbor_text(credential_record *record, const cbor_item_t *item);
const char *keep_text(credential_record *record, const char *text, size_t length);

// Adds a status code; url may be null.
void add_credential_status(credential_record *record, const char *code, const char *url);

#endif
