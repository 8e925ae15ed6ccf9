// iCCP's profile: inflated as the chunk's data arrives, within ICC_PROFILE_LIMIT
// bytes or what --text-limit leaves of the image's texts when that is less (the
// inflated bytes are held only until the profile is decoded, and never count as
// stored text), then its header and its description and copyright tags read by a
// small bounded reader of our own (Debian ships Little CMS without the static
// archive the static build needs; a test compares the two on Debian's profiles).
//
// The reader reads nothing outside the bytes inflated: a tag that lies past them,
// or is malformed, is left out; each text is cut at ICC_TEXT_SIZE - 1 bytes, at a
// UTF-8 boundary.
#ifndef TAVELIN_ICC_PROFILES_H
#define TAVELIN_ICC_PROFILES_H

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "../record/image_record.h"

// The most of a profile that is inflated: more than the largest display and print
// profiles in use, and the header and text tags stand at its start.
constexpr size_t ICC_PROFILE_LIMIT = size_t{4} << 20;

// A profile being inflated.
struct icc_inflater {
  z_stream stream;
  bool started;
  bool ended;   // the stream's end came
  bool corrupt; // the stream does not decode
  bool full;    // the limit was reached before the stream's end
  unsigned char *bytes;
  size_t length, capacity, limit;
};

// Starts inflating a profile of at most limit bytes.
void start_icc_inflater(icc_inflater *inflater, size_t limit);

// Inflates the next compressed bytes; false when memory ran out.
bool feed_icc_inflater(icc_inflater *inflater, const unsigned char *compressed,
                       size_t length);

// Decodes what was inflated into *facts, and frees it.
void finish_icc_inflater(icc_inflater *inflater, icc_profile_facts *facts);

// Reads the header and text tags of a whole profile in memory.
void decode_icc_profile(const unsigned char *bytes, size_t length,
                        icc_profile_facts *facts);

// What a person calls the four-letter class ("display" for mntr), or "".
const char *icc_class_name(const char *profile_class);

void release_icc_inflater(icc_inflater *inflater);

#endif
