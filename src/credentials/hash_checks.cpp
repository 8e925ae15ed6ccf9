/*
 * Recomputes the hashes a claim gives and records each result as a status code, while a failure
 * for memory only sets the record's out_of_memory flag. check_assertion_references comes first: it
 * hashes the referenced assertion boxes and sets the verified flags that check_hard_binding reads.
 * The latter looks for a single hard binding among the references and, when that is a verified
 * data hash, has the file read again and hashed around its exclusions.
 */
#include "hash_checks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <openssl/evp.h>

// --- Hashes --------------------------------------------------------------------------

// The digest a claim names: "sha256", "sha384" or "sha512"; null for any other.
// *known says which it was (a fetch that fails for memory is null too).
static const EVP_MD *named_digest(credential_cache *cache, const char *name,
                                  bool *known) {
  *known = true;
  // A null name, as when neither the reference nor the claim gives an algorithm, is taken as
  // SHA-256.
  if (name == nullptr || strcmp(name, "sha256") == 0)
    return cached_digest(cache, DIGEST_SHA256);
  if (strcmp(name, "sha384") == 0)
    return cached_digest(cache, DIGEST_SHA384);
  if (strcmp(name, "sha512") == 0)
    return cached_digest(cache, DIGEST_SHA512);
  *known = false;
  return nullptr;
}

// Gives each kept reference one status (missing, unsupported algorithm, match or mismatch), unless
// memory runs out, which says nothing about the file and so adds none.
void check_assertion_references(credential_cache *cache, credential_record *record,
                                manifest_view *view) {
  size_t kept = kept_entries(record->reference_count, MAX_CREDENTIAL_REFERENCES);
  for (size_t i = 0; i < kept; ++i) {
    const credential_reference &reference = record->references[i];
    size_t target = view->reference_targets[i];
    if (target == NO_ASSERTION) {
      add_credential_status(record, CODE_ASSERTION_MISSING, reference.url);
      continue;
    }
    located_assertion &assertion = view->assertions[target];
    bool known;
    // The reference's own algorithm wins over the claim's default.
    const EVP_MD *digest = named_digest(
        cache, reference.alg != nullptr ? reference.alg : record->claim_alg, &known);
    if (!known) {
      add_credential_status(record, CODE_ALGORITHM_UNSUPPORTED, reference.url);
      continue;
    }
    unsigned char computed[EVP_MAX_MD_SIZE];
    unsigned int computed_size = 0;
    if (digest == nullptr || EVP_Digest(assertion.box, assertion.box_size, computed,
                                        &computed_size, digest, nullptr) != 1) {
      record->out_of_memory = true;
      continue;
    }
    // The sizes are compared before the bytes, so memcmp never reads past a shorter hash in the
    // claim; a reference without a hash counts as a mismatch.
    bool match = view->reference_hashes[i] != nullptr &&
                 computed_size == view->reference_hash_sizes[i] &&
                 memcmp(computed, view->reference_hashes[i], computed_size) == 0;
    // Several references may resolve to one assertion: a single match verifies it, and a later
    // mismatch adds its status without undoing that.
    assertion.verified = assertion.verified || match;
    add_credential_status(
        record, match ? CODE_HASHED_URI_MATCH : CODE_HASHED_URI_MISMATCH, reference.url);
  }
}

// The exclusions in file order, refused when they overlap or overflow.
static bool sort_exclusions(const credential_record &record,
                            credential_exclusion *sorted) {
  // An insertion sort into the caller's array, which must have room for exclusion_count entries;
  // check_data_hash tests the count first.
  size_t count = record.exclusion_count;
  for (size_t i = 0; i < count; ++i) {
    credential_exclusion e = record.exclusions[i];
    // Tested before any end is computed, so that start + length cannot wrap here or in
    // hash_outside.
    if (e.length > UINT64_MAX - e.start)
      return false;
    size_t j = i;
    for (; j > 0 && sorted[j - 1].start > e.start; --j)
      sorted[j] = sorted[j - 1];
    sorted[j] = e;
  }
  // Ranges may touch but not overlap: after 10 to 15, a start of 15 passes and 14 is refused.
  for (size_t i = 1; i < count; ++i)
    if (sorted[i].start < sorted[i - 1].start + sorted[i - 1].length)
      return false;
  return true;
}

constexpr size_t REREAD_BUFFER_SIZE = size_t{64} * 1024;

enum hash_outcome { HASHED, HASH_READ_FAILED, HASH_NO_MEMORY, HASH_PAST_END };

// Hashes the file outside the exclusions.
static hash_outcome hash_outside(const rereadable_input &input,
                                 const credential_exclusion *sorted, size_t count,
                                 EVP_MD_CTX *context) {
  auto *buffer = static_cast<unsigned char *>(malloc(REREAD_BUFFER_SIZE));
  if (buffer == nullptr)
    return HASH_NO_MEMORY;
  uint64_t offset = 0; // from the PNG signature
  // The first exclusion not yet passed; it carries over from one buffer to the next, as an
  // exclusion may span several.
  size_t next = 0;
  hash_outcome outcome = HASHED;
  for (;;) {
    ssize_t got;
    // A read broken off by a signal is tried again; a short read is fine, since offset moves on by
    // what was got.
    do
      got = pread(input.fd, buffer, REREAD_BUFFER_SIZE, (off_t)(input.start + offset));
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0)
        outcome = errno == ENOMEM ? HASH_NO_MEMORY : HASH_READ_FAILED;
      break;
    }
    uint64_t end = offset + (uint64_t)got;
    uint64_t at = offset;
    // Alternates between hashing up to the next exclusion and jumping over it. With 100 to 150
    // excluded and a buffer covering 0 to 1000, it hashes 0 to 100, moves at to 150, then hashes
    // 150 to 1000.
    while (at < end) {
      while (next < count && sorted[next].start + sorted[next].length <= at)
        ++next;
      uint64_t until = end;
      // When at already lies inside the exclusion, until equals at and nothing is hashed this
      // round.
      if (next < count && sorted[next].start < end)
        until = sorted[next].start > at ? sorted[next].start : at;
      if (until > at &&
          EVP_DigestUpdate(context, buffer + (at - offset), until - at) != 1) {
        outcome = HASH_NO_MEMORY;
        break;
      }
      at = until;
      if (next < count && at >= sorted[next].start) { // inside an exclusion
        uint64_t excluded_end = sorted[next].start + sorted[next].length;
        // Stops at the buffer's end when the exclusion runs further; next still points to it, so
        // the following buffer resumes the skip.
        at = excluded_end < end ? excluded_end : end;
      }
    }
    offset = end;
    if (outcome != HASHED)
      break;
  }
  free(buffer);
  // The sorted ranges do not overlap, so the last one has the furthest end, and offset is now
  // where the input ended.
  if (outcome == HASHED && count > 0 &&
      sorted[count - 1].start + sorted[count - 1].length > offset)
    return HASH_PAST_END;
  return outcome;
}

// A data hash binds the image only when what it leaves out lies within caBX
// chunks, the manifest stores: an exclusion of any other bytes (the image data,
// say) would let them change under a matching hash. Exclusions are file offsets;
// the ranges are the input's positions, from start on.
static bool excludes_only_stores(const credential_record &record,
                                 const rereadable_input &input) {
  for (size_t i = 0; i < record.exclusion_count; ++i) {
    const credential_exclusion &e = record.exclusions[i];
    bool within = false;
    for (size_t j = 0; j < input.cabx_range_count && !within; ++j) {
      uint64_t from = input.start + input.cabx_ranges[j].start;
      uint64_t to = from + input.cabx_ranges[j].length;
      // With e.start <= to tested first, the subtraction cannot wrap, and no sum of the
      // exclusion's own values is needed.
      within = e.start >= from && e.start <= to && e.length <= to - e.start;
    }
    if (!within)
      return false;
  }
  return true;
}

static const char DATA_HASH_URL[] = "self#jumbf=c2pa.assertions/c2pa.hash.data";

static void check_data_hash(credential_cache *cache, credential_record *record,
                            const manifest_view &view, const rereadable_input &input) {
  bool known;
  const EVP_MD *digest = named_digest(
      cache, record->data_hash_alg ? record->data_hash_alg : record->claim_alg, &known);
  credential_exclusion sorted[MAX_CREDENTIAL_EXCLUSIONS];
  if (!known) {
    add_credential_status(record, CODE_ALGORITHM_UNSUPPORTED, DATA_HASH_URL);
    return;
  }
  // The count is tested first because sorted holds only MAX_CREDENTIAL_EXCLUSIONS entries.
  if (record->exclusion_count > MAX_CREDENTIAL_EXCLUSIONS ||
      !sort_exclusions(*record, sorted)) {
    add_credential_status(record, CODE_EXCLUSIONS_INVALID, DATA_HASH_URL);
    return;
  }
  if (!input.can_reread) {
    add_credential_status(record, CODE_DATA_HASH_UNCHECKED, DATA_HASH_URL);
    return;
  }
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  unsigned char computed[EVP_MAX_MD_SIZE];
  unsigned int computed_size = 0;
  // Stands unless the set-up below succeeds, so a missing context or digest is reported as a lack
  // of memory.
  hash_outcome outcome = HASH_NO_MEMORY;
  if (context != nullptr && digest != nullptr &&
      EVP_DigestInit_ex(context, digest, nullptr) == 1)
    outcome = hash_outside(input, sorted, record->exclusion_count, context);
  if (outcome == HASHED && EVP_DigestFinal_ex(context, computed, &computed_size) != 1)
    outcome = HASH_NO_MEMORY;
  EVP_MD_CTX_free(context);
  switch (outcome) {
  case HASH_NO_MEMORY:
    record->out_of_memory = true;
    return;
  case HASH_READ_FAILED: // the machine's failure, not the file's
    add_credential_status(record, CODE_DATA_HASH_UNCHECKED, DATA_HASH_URL);
    return;
  case HASH_PAST_END:
    add_credential_status(record, CODE_EXCLUSIONS_INVALID, DATA_HASH_URL);
    return;
  case HASHED:
    break;
  }
  // Set only once a digest has been computed, whether or not it matches; the earlier returns leave
  // it alone.
  record->data_hash_checked = true;
  bool match = view.data_hash != nullptr && computed_size == view.data_hash_size &&
               memcmp(computed, view.data_hash, computed_size) == 0;
  add_credential_status(record, match ? CODE_DATA_HASH_MATCH : CODE_DATA_HASH_MISMATCH,
                        DATA_HASH_URL);
  // Reported beside the match or mismatch, not in its place: the hash may match and still leave
  // other bytes of the file unbound.
  if (!excludes_only_stores(*record, input))
    add_credential_status(record, CODE_EXCLUSIONS_BEYOND_STORES, DATA_HASH_URL);
}

// Counts the references that resolve to a hard binding and acts only on exactly one; none, several
// or a kind that cannot be checked here gets a status instead. An unverified data hash is not
// used, since its contents are not what the claim vouches for; check_assertion_references has
// already recorded why.
void check_hard_binding(credential_cache *cache, credential_record *record,
                        const manifest_view &view, const rereadable_input &input) {
  size_t bindings = 0;
  const located_assertion *binding = nullptr;
  size_t kept = kept_entries(record->reference_count, MAX_CREDENTIAL_REFERENCES);
  for (size_t i = 0; i < kept; ++i) {
    size_t target = view.reference_targets[i];
    if (target == NO_ASSERTION)
      continue;
    assertion_kind kind = kind_of_assertion(view.assertions[target].label);
    if (kind == ASSERTION_DATA_HASH || kind == ASSERTION_OTHER_HARD_BINDING) {
      ++bindings;
      binding = &view.assertions[target];
    }
  }
  if (bindings == 0)
    add_credential_status(record, CODE_CLAIM_HARD_BINDINGS_MISSING, nullptr);
  else if (bindings > 1)
    add_credential_status(record, CODE_MULTIPLE_HARD_BINDINGS, nullptr);
  else if (kind_of_assertion(binding->label) == ASSERTION_OTHER_HARD_BINDING)
    add_credential_status(record, CODE_HARD_BINDING_UNCHECKED,
                          keep_text(record, binding->label, strlen(binding->label)));
  else if (binding->verified && record->has_data_hash)
    check_data_hash(cache, record, view, input);
}
