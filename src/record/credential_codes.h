// Every outcome a credential check can report, as a value: the content
// credentials standard's codes under their own names, and tavelin's own, for what
// the standard names no code, under "tavelin.". The state of a credential is
// computed from the kinds below, never from the texts.
#ifndef TAVELIN_CREDENTIAL_CODES_H
#define TAVELIN_CREDENTIAL_CODES_H

#include <cstddef>
#include <cstdint>

enum credential_code : uint8_t {
  // Success.
  CODE_CLAIM_SIGNATURE_VALIDATED,
  CODE_CLAIM_SIGNATURE_INSIDE_VALIDITY,
  CODE_SIGNING_CREDENTIAL_TRUSTED,
  CODE_TIME_STAMP_VALIDATED,
  CODE_TIME_STAMP_TRUSTED,
  CODE_HASHED_URI_MATCH,
  CODE_DATA_HASH_MATCH,
  // Informational: no failure, and no trust either.
  CODE_SIGNING_CREDENTIAL_UNTRUSTED,
  CODE_TIME_STAMP_UNTRUSTED,
  CODE_TIME_STAMP_OUTSIDE_VALIDITY,
  CODE_TIME_STAMP_MISMATCH,
  CODE_TIME_STAMP_MALFORMED,
  // Failure.
  CODE_CLAIM_MISSING,
  CODE_CLAIM_MULTIPLE,
  CODE_CLAIM_HARD_BINDINGS_MISSING,
  CODE_MULTIPLE_HARD_BINDINGS,
  CODE_CLAIM_REQUIRED_MISSING,
  CODE_CLAIM_CBOR_INVALID,
  CODE_CLAIM_SIGNATURE_MISSING,
  CODE_CLAIM_SIGNATURE_MISMATCH,
  CODE_SIGNING_CREDENTIAL_INVALID,
  CODE_SIGNING_CREDENTIAL_EXPIRED,
  CODE_HASHED_URI_MISMATCH,
  CODE_ASSERTION_MISSING,
  CODE_ASSERTION_UNDECLARED,
  CODE_ASSERTION_CBOR_INVALID,
  CODE_DATA_HASH_MISMATCH,
  CODE_ALGORITHM_UNSUPPORTED,
  CODE_GENERAL_ERROR,
  // tavelin's own.
  CODE_STORE_MALFORMED,
  CODE_STORE_CRC_MISMATCH,
  CODE_STORE_TOO_LARGE,
  CODE_STORE_MULTIPLE,
  CODE_SIGNATURE_MULTIPLE,
  CODE_TOO_MANY_REFERENCES,
  CODE_EXCLUSIONS_INVALID,
  CODE_EXCLUSIONS_BEYOND_STORES,
  CODE_DATA_HASH_UNCHECKED,
  CODE_HARD_BINDING_UNCHECKED,
  CODE_COUNT
};

enum code_kind : uint8_t {
  KIND_SUCCESS,
  KIND_INFORMATIONAL,
  KIND_FAILURE,
  KIND_MALFORMED, // the store could not be read: nothing was checked
  KIND_UNCHECKED, // a check could not run on this input
};

struct credential_code_info {
  credential_code code;
  const char *text;
  code_kind kind;
  const char *meaning; // as the manual page and docs/credentials.md say it
};

// Indexed by credential_code.
extern const credential_code_info CREDENTIAL_CODES[CODE_COUNT];

inline const char *code_text(credential_code code) {
  return CREDENTIAL_CODES[code].text;
}
inline code_kind kind_of(credential_code code) {
  return CREDENTIAL_CODES[code].kind;
}

#endif
