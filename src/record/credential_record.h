// The content credentials of an image, as plain data: the manifest store of its
// caBX chunk decoded (the active manifest's claim and the assertions the report
// names) and the outcome of every check, in the status codes of the content
// credentials standard. Every text points into the record's own block of texts.
#ifndef TAVELIN_CREDENTIAL_RECORD_H
#define TAVELIN_CREDENTIAL_RECORD_H

#include <cstddef>
#include <cstdint>

#include "credential_codes.h"

// What the record keeps of one store; more of any kind are counted, not kept.
constexpr size_t MAX_CREDENTIAL_ACTIONS = 32;
constexpr size_t MAX_CREDENTIAL_INGREDIENTS = 16;
constexpr size_t MAX_CREDENTIAL_REFERENCES = 256; // assertions the claim references
constexpr size_t MAX_CREDENTIAL_EXCLUSIONS = 8;
constexpr size_t MAX_CREDENTIAL_STATUSES = 80;
constexpr size_t MAX_OTHER_ASSERTIONS = 16;
// The record's texts, all of them; a text that does not fit is cut.
constexpr size_t MAX_CREDENTIAL_TEXT_SIZE = size_t{64} << 10;
constexpr size_t MAX_CREDENTIAL_TEXT_LENGTH = 1024;

// The overall outcome, from worst to best.
enum credential_state : uint8_t {
  CREDENTIALS_NONE,      // no caBX chunk
  CREDENTIALS_MALFORMED, // the store cannot be read: nothing is checked
  CREDENTIALS_INVALID,   // a check failed
  CREDENTIALS_UNCHECKED, // nothing failed, but the data hash could not be checked
  CREDENTIALS_VALID,     // every check passed; the signer is not trusted
  CREDENTIALS_TRUSTED,   // and its chain leads to a trust anchor
};

struct credential_status {
  credential_code code;
  const char *url; // the assertion or box it is about; null when none
};

struct credential_action {
  const char *action;
  const char *source_type; // digitalSourceType, the whole URI
  const char *agent_name;  // softwareAgent: a text in v1 actions, name in v2
  const char *agent_version;
  const char *when;
};

struct credential_ingredient {
  const char *title, *format, *relationship;
};

struct credential_reference {
  const char *url;
  const char *alg; // null: the claim's algorithm
};

struct credential_exclusion {
  uint64_t start, length;
};

// How many of count entries a list of limit slots kept.
inline size_t kept_entries(size_t count, size_t limit) {
  return count < limit ? count : limit;
}

struct credential_record {
  credential_state state;
  char *texts; // owns every text of the record
  size_t text_size, text_capacity;
  const char *error;  // why the store could not be read (state MALFORMED)
  bool out_of_memory; // a check could not run for memory: the image fails for it

  uint32_t manifest_count;
  const char *active_label; // the active (last) manifest's label
  // The active manifest's claim.
  int claim_version; // 1 (c2pa.claim) or 2 (c2pa.claim.v2)
  const char *generator, *generator_version;
  const char *title, *format, *instance_id, *signature_url, *claim_alg;
  credential_reference references[MAX_CREDENTIAL_REFERENCES];
  size_t reference_count; // every reference, kept or not

  credential_action actions[MAX_CREDENTIAL_ACTIONS];
  size_t action_count;
  credential_ingredient ingredients[MAX_CREDENTIAL_INGREDIENTS];
  size_t ingredient_count;
  bool has_data_hash;
  const char *data_hash_alg;
  credential_exclusion exclusions[MAX_CREDENTIAL_EXCLUSIONS];
  size_t exclusion_count;
  bool data_hash_checked; // false on input that cannot be read a second time
  const char *thumbnail_label, *thumbnail_format;
  uint64_t thumbnail_size;
  const char *other_assertions[MAX_OTHER_ASSERTIONS];
  size_t other_assertion_count;

  // The signature and its signer.
  const char *signature_alg;
  bool has_timestamp;
  const char *stamped_time; // a trusted time-stamp's time, or null
  const char *signer_subject, *signer_issuer, *signer_not_before, *signer_not_after;

  credential_status statuses[MAX_CREDENTIAL_STATUSES];
  size_t status_count; // every status, kept or not
};

#endif
