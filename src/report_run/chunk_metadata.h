// The texts and the time that the chunks on one side of the image data carry.
// libpng keeps only the header; the run reads every other chunk itself.
#ifndef TAVELIN_CHUNK_METADATA_H
#define TAVELIN_CHUNK_METADATA_H

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "../report_writer/report_writer.h"
#include "read_status.h"

// One keyword/text pair, as a tEXt, zTXt or iTXt chunk gives it.
struct text_item {
  char *block; // owns every text below
  const char *key;
  const char *text; // ends at its first NUL; may be empty
  size_t text_length;
  text_chunk_kind kind;
  const char *language;       // iTXt's language tag, empty for the others
  const char *translated_key; // iTXt's translated keyword, empty for the others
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

// No limit on the text one image may store.
constexpr uint64_t NO_TEXT_LIMIT = UINT64_MAX;

// What a run needs to store texts: zlib's state, reused by every compressed text,
// and the text it has stored so far against its limit.
struct text_store {
  z_stream stream;
  bool stream_ready;
  uint64_t text_limit; // bytes of chunk data and stored text for one image
  uint64_t text_used;
};

// Whether a text chunk of this length fits what is left of the limit; the data of
// a text chunk is read whole, so it is counted before it is read.
read_status check_text_room(text_store *store, const unsigned char type_bytes[4],
                            uint64_t length, read_failure *failure);

// Appends the item of a text chunk from its data: *data, of length bytes and
// NUL-terminated, may be taken over by the item (*data is then null).
read_status store_text_chunk(text_store *store, chunk_metadata *record,
                             text_chunk_kind kind, unsigned char **data, size_t length,
                             read_failure *failure);

constexpr size_t TIME_CHUNK_LENGTH = 7;

// Stores the time of a 7-byte tIME chunk unless the record already has one.
void store_time_chunk(chunk_metadata *record, const unsigned char *data);

void release_chunk_metadata(chunk_metadata *record);
void release_text_store(text_store *store);

#endif
