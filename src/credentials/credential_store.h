// The manifest store of a caBX chunk: its JUMBF boxes walked with every length
// checked against the box that holds it, the active (last) manifest found, its
// structure checked (one claim, one signature, one assertion store), and its claim
// decoded into the credential record. The assertion store is only located: an
// assertion becomes part of the record once the claim's hash of it has been
// checked (decode_referenced_assertions). What the checks need beside the record
// (the claim's bytes, the signature, the assertion boxes) is kept in a view that
// points into the store's data.
#ifndef TAVELIN_CREDENTIAL_STORE_H
#define TAVELIN_CREDENTIAL_STORE_H

#include <cstddef>
#include <cstdint>

#include "../record/credential_record.h"
#include "cbor_reader.h"

// Limits on a hostile store, each well above what a real one holds.
constexpr size_t MAX_CREDENTIAL_STORE_SIZE = size_t{16} << 20; // caBX data decoded
constexpr int MAX_JUMBF_DEPTH = 8;                             // boxes within boxes
constexpr size_t MAX_JUMBF_BOXES = 4096;                       // in one store
constexpr size_t MAX_JUMBF_LABEL = 256;
constexpr size_t MAX_MANIFESTS = 256;
constexpr size_t MAX_MANIFEST_ASSERTIONS = 256;
constexpr size_t MAX_CLAIM_SIZE = size_t{1} << 20;
constexpr size_t MAX_HASH_SIZE = 64; // SHA-512's

struct located_assertion {
  const char *label;  // NUL-terminated in the store's data
  const uint8_t *box; // the assertion's superbox after its header: what is hashed
  size_t box_size;
  const uint8_t *content; // its first content box's payload
  size_t content_size;
  bool is_cbor, is_embedded_file;
  bool referenced; // a reference of the claim resolves to it
  bool verified;   // and the claim's hash of it matches
};

// The kinds of assertion the record decodes, by label.
enum assertion_kind : uint8_t {
  ASSERTION_OTHER,
  ASSERTION_ACTIONS,
  ASSERTION_INGREDIENT,
  ASSERTION_DATA_HASH,
  ASSERTION_OTHER_HARD_BINDING, // a box or BMFF hash: binds, but not a PNG's bytes
  ASSERTION_THUMBNAIL,
};
assertion_kind kind_of_assertion(const char *label);

struct manifest_view {
  const uint8_t *claim; // the claim's CBOR, as signed
  size_t claim_size;
  const uint8_t *signature; // the COSE_Sign1 structure
  size_t signature_size;
  located_assertion assertions[MAX_MANIFEST_ASSERTIONS];
  size_t assertion_count;
  // The hashes the claim gives: references[i]'s in reference_hashes[i] (null
  // when it gives none), and the data hash's value.
  const uint8_t *reference_hashes[MAX_CREDENTIAL_REFERENCES];
  size_t reference_hash_sizes[MAX_CREDENTIAL_REFERENCES];
  // references[i] resolves to assertions[reference_targets[i]], or to none.
  size_t reference_targets[MAX_CREDENTIAL_REFERENCES];
  const uint8_t *data_hash;
  size_t data_hash_size;
};
constexpr size_t NO_ASSERTION = SIZE_MAX;

// Decodes the store in data into record and view. Returns false when it cannot
// be checked (the reason among the record's statuses, and record->error set when
// the store cannot be read at all); record texts are allocated.
bool decode_manifest_store(const uint8_t *data, size_t size, credential_record *record,
                           manifest_view *view);

// Decodes the assertions whose hash the claim vouches for into the record; every
// assertion of the store that no reference names is reported undeclared.
void decode_referenced_assertions(credential_record *record, manifest_view *view);

// A text of a CBOR map by key, kept in the record; null when absent.
const char *keep_text_of(credential_record *record, const cbor_item &map,
                         const char *key);
const char *keep_text(credential_record *record, const char *text, size_t length);

// Adds a status code; url may be null.
void add_credential_status(credential_record *record, credential_code code,
                           const char *url);

#endif
