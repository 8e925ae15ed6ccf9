// A chunk's 8-byte header, and the end of its data: skip or finish the data while
// the CRC runs, then check the stored CRC.
#ifndef TAVELIN_CHUNK_HEADER_H
#define TAVELIN_CHUNK_HEADER_H

#include <cstdint>

#include "png_input.h"

struct chunk_header {
  uint32_t length;
  uint32_t type;
  unsigned char type_bytes[4];
  uint32_t crc; // running CRC over the type and the data read so far
};

// Takes a header as it stands in the file; the CRC starts over the type bytes.
void parse_chunk_header(chunk_header *chunk, const unsigned char bytes[8]);

read_status read_chunk_header(png_input *input, chunk_header *chunk);

// Skips the rest of the chunk's data and checks its CRC. A mismatch fails for a
// critical chunk; for an ancillary one it sets *matched to false.
read_status finish_chunk(png_input *input, chunk_header *chunk, uint32_t unread_length,
                         bool *matched);

// Skips the whole data of a chunk whose header has been read, checking its CRC.
read_status skip_chunk(png_input *input, chunk_header *chunk);

#endif
