// The text chunks (tEXt, zTXt, iTXt) and tIME, decoded into one side of the
// record. Compressed texts are inflated with one zlib state per read, and every
// byte stored counts against the image's text limit.
#ifndef TAVELIN_TEXT_CHUNKS_H
#define TAVELIN_TEXT_CHUNKS_H

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "../png_reading/read_status.h"
#include "../record/image_record.h"

// What a read needs to store texts: zlib's state, reused by every compressed text,
// and the text it has stored so far against its limit.
struct text_store {
  z_stream stream;
  bool stream_ready;
  uint64_t text_limit; // bytes of chunk data and stored text for one image
  uint64_t text_used;
  // --cut-texts: a text past the limit is cut at it (at a UTF-8 boundary) and
  // flagged, where it would fail the image.
  bool cut_texts;
};

// What the limit leaves of the image's text, at most bound: the most that a
// decoder of the image may still take.
inline uint64_t text_room(const text_store &store, uint64_t bound) {
  uint64_t room =
      store.text_used < store.text_limit ? store.text_limit - store.text_used : 0;
  return room < bound ? room : bound;
}

// Whether a text chunk of this length fits what is left of the limit; the data of
// a text chunk is read whole, so it is counted before it is read.
read_status check_text_room(text_store *store, const unsigned char type_bytes[4],
                            uint64_t length, read_failure *failure);

// Appends the item of a text chunk from its data: *data, of length bytes and
// NUL-terminated, may be taken over by the item (*data is then null). A text that
// cannot be decoded gets a warning. cut: the data is the start of a longer chunk's,
// as much as the limit left (--cut-texts); the item's text is cut and flagged.
read_status store_text_chunk(text_store *store, text_side *side, text_chunk_kind kind,
                             unsigned char **data, size_t length, bool cut,
                             record_warnings *warnings, read_failure *failure);

constexpr size_t TIME_CHUNK_LENGTH = 7;

// Stores the time of a 7-byte tIME chunk unless the side already has one.
void store_time_chunk(text_side *side, const unsigned char *data);

void release_text_store(text_store *store);

#endif
