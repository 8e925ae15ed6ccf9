// The texts and the time that the chunks on one side of the image data carry.
// libpng keeps the header in its own png_info; the texts and the time live here
// because the report keeps chunks that libpng 1.6's handlers drop or limit.
#ifndef TAVELIN_CHUNK_METADATA_H
#define TAVELIN_CHUNK_METADATA_H

#include <cstddef>

#include <png.h>
#include <zlib.h>

struct chunk_metadata {
  png_text *texts; // in file order; each key and text in one block owned here
  size_t text_count;
  size_t text_capacity;
  int has_time; // the first stored tIME wins
  png_time time;
};

// zlib state and output buffer reused by every zTXt chunk of a run.
struct text_inflater {
  z_stream stream;
  int stream_ready;
  unsigned char *buffer;
  size_t capacity;
};

// Appends the record of a tEXt (compressed false) or zTXt chunk from its data.
void store_text_chunk(png_structp reader, text_inflater *inflater, chunk_metadata *record,
                      bool compressed, const unsigned char *data, size_t length);

// Stores the time of a 7-byte tIME chunk unless the record already has one.
void store_time_chunk(chunk_metadata *record, const unsigned char *data);

void release_chunk_metadata(chunk_metadata *record);
void release_text_inflater(text_inflater *inflater);

#endif
