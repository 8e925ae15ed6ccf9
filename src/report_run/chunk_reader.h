// Chunks as the run reads them itself, before and after the image data alike:
// read a header, read or skip the data while the CRC runs, check the stored CRC,
// and keep what a metadata chunk carries.
#ifndef TAVELIN_CHUNK_READER_H
#define TAVELIN_CHUNK_READER_H

#include <cstdint>

#include "chunk_metadata.h"
#include "metadata_chunks.h"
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

// What the run keeps of the chunks on one side of the image data.
struct metadata_reader {
  png_input *input;
  text_store *store;
  // The store of the chunks that JSON alone reports, iTXt among them; null for
  // the formats that report none of them.
  metadata_store *metadata;
  bool after_image;
};

// Reads a chunk whose header has been read and keeps what it carries in side: a
// tEXt or zTXt item, a tIME time, and with a metadata store an iTXt item and the
// chunks it decodes; any other chunk is skipped. An ancillary chunk whose CRC
// does not match keeps nothing.
read_status take_chunk(const metadata_reader &reader, chunk_metadata *side,
                       chunk_header *chunk);

#endif
