// A chunk's 8-byte header, and the end of its data: skip or finish the data while
// the CRC runs, then check the stored CRC. A chunk whose data lies whole in the
// input buffer when its header is read (most chunks of most images) has its CRC
// taken then, in one pass over the type and the data; reading the data then
// folds nothing more.
#ifndef TAVELIN_CHUNK_HEADER_H
#define TAVELIN_CHUNK_HEADER_H

#include <cstdint>

#include "png_input.h"

struct chunk_header {
  uint32_t length;
  uint32_t type;
  unsigned char type_bytes[4];
  // The CRC over the type and the data read so far; over all of the data when
  // whole_crc is set.
  uint32_t crc;
  bool whole_crc;
};

// Takes a header as it stands in the file; the CRC starts over the type bytes.
void parse_chunk_header(chunk_header *chunk, const unsigned char bytes[8]);

// Where the data read next is folded into the CRC; null once the CRC is whole.
inline uint32_t *crc_to_fold(chunk_header *chunk) {
  return chunk->whole_crc ? nullptr : &chunk->crc;
}

// Folds data just read into the chunk's CRC, unless it is whole already.
inline void fold_chunk_crc(chunk_header *chunk, const void *bytes, size_t length) {
  if (!chunk->whole_crc)
    chunk->crc = chunk_crc(chunk->crc, bytes, length);
}

read_status read_chunk_header(png_input *input, chunk_header *chunk);

// Skips the rest of the chunk's data and checks its CRC. A mismatch fails for a
// critical chunk; for an ancillary one it sets *matched to false.
read_status finish_chunk(png_input *input, chunk_header *chunk, uint32_t unread_length,
                         bool *matched);

// Reads the whole data of a chunk whose header has been read into data (its
// length, size bytes), then checks its CRC, as finish_chunk does.
read_status read_whole_chunk(png_input *input, chunk_header *chunk, unsigned char *data,
                             size_t size, bool *matched);

// Skips the whole data of a chunk whose header has been read, checking its CRC.
read_status skip_chunk(png_input *input, chunk_header *chunk);

#endif
