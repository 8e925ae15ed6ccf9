// The hashes of a claim: every hashed URI against the assertion it names, and
// its one hard binding, the data hash over the file outside its exclusions, read
// a second time at known offsets.
#ifndef TAVELIN_HASH_CHECKS_H
#define TAVELIN_HASH_CHECKS_H

#include <cstdint>

#include "../record/credential_record.h"
#include "credential_cache.h"
#include "credential_store.h"

// Checks every hashed reference of the claim against the assertion it names, and
// marks the assertions whose hash matched.
void check_assertion_references(credential_cache *cache, credential_record *record,
                                manifest_view *view);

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
void check_hard_binding(credential_cache *cache, credential_record *record,
                        const manifest_view &view, const rereadable_input &input);

#endif
