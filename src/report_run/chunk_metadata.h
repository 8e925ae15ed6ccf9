// The texts and the time that the chunks on one side of the image data carry.
// libpng keeps only the header; the run reads every other chunk itself.
#ifndef TAVELIN_CHUNK_METADATA_H
#define TAVELIN_CHUNK_METADATA_H

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "read_status.h"

// One keyword/text pair, as a tEXt or zTXt chunk gives it.
struct text_item {
  char *key;  // key and text share one block, owned by the item
  char *text; // ends at its first NUL; may be empty
  size_t text_length;
  bool compressed; // from a zTXt chunk with a non-empty text
};

// The first stored tIME wins; its fields are kept as stored, without range checks.
struct chunk_time {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};

struct chunk_metadata {
  text_item *texts; // in file order
  size_t text_count;
  size_t text_capacity;
  bool has_time;
  chunk_time time;
};

// zlib state and output buffer reused by every zTXt chunk of a run.
struct text_inflater {
  z_stream stream;
  bool stream_ready;
  unsigned char *buffer;
  size_t capacity;
};

// Appends the item of a tEXt (compressed false) or zTXt chunk from its data.
read_status store_text_chunk(text_inflater *inflater, chunk_metadata *record,
                             bool compressed, const unsigned char *data, size_t length,
                             read_failure *failure);

constexpr size_t TIME_CHUNK_LENGTH = 7;

// Stores the time of a 7-byte tIME chunk unless the record already has one.
void store_time_chunk(chunk_metadata *record, const unsigned char *data);

void release_chunk_metadata(chunk_metadata *record);
void release_text_inflater(text_inflater *inflater);

#endif
