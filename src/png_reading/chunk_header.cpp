/*
 * Carries a chunk from its header to its stored CRC, with chunk->crc as the running value:
 * parse_chunk_header starts it over the type, skipping extends it over the data, and finish_chunk
 * compares it.
 */
#include "chunk_header.h"

#include <cstring>

#include "chunk_types.h"

void parse_chunk_header(chunk_header *chunk, const unsigned char bytes[8]) {
  chunk->length = read_be32(bytes);
  memcpy(chunk->type_bytes, bytes + 4, sizeof chunk->type_bytes);
  chunk->type = read_be32(bytes + 4);
  chunk->crc = chunk_crc(0, chunk->type_bytes, sizeof chunk->type_bytes);
}

read_status read_chunk_header(png_input *input, chunk_header *chunk) {
  unsigned char bytes[CHUNK_HEADER_SIZE];
  if (read_status status = read_input(input, bytes, sizeof bytes))
    return status;
  parse_chunk_header(chunk, bytes);
  return READ_OK;
}

read_status skip_chunk(png_input *input, chunk_header *chunk) {
  // A mismatch in an ancillary chunk is dropped here; one in a critical chunk still comes back as
  // the status.
  bool matched;
  return finish_chunk(input, chunk, chunk->length, &matched);
}

read_status finish_chunk(png_input *input, chunk_header *chunk, uint32_t unread_length,
                         bool *matched) {
  // Data already consumed must be in chunk->crc by now, as only the unread rest is added.
  if (read_status status = skip_input(input, unread_length, &chunk->crc))
    return status;
  uint32_t stored;
  if (read_status status = read_stored_crc(input, &stored))
    return status;
  *matched = stored == chunk->crc;
  if (!*matched && is_critical_chunk(chunk->type))
    return fail_chunk(input->failure, READ_BAD_CRC, chunk->type_bytes, "CRC error");
  return READ_OK;
}
