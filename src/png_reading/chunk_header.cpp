/*
 * Takes a chunk from its eight header bytes to its stored CRC, with the running CRC kept in
 * chunk_header between calls. The header is read first, then the data, and finish_chunk comes
 * last. A caller that reads data itself has to fold it and pass only the remainder as
 * unread_length.
 */
#include "chunk_header.h"

#include <cstring>

#include "chunk_types.h"

static void take_header_fields(chunk_header *chunk, const unsigned char bytes[8]) {
  chunk->length = read_be32(bytes);
  memcpy(chunk->type_bytes, bytes + 4, sizeof chunk->type_bytes);
  chunk->type = read_be32(bytes + 4);
}

void parse_chunk_header(chunk_header *chunk, const unsigned char bytes[8]) {
  take_header_fields(chunk, bytes);
  chunk->crc = chunk_crc(0, chunk->type_bytes, sizeof chunk->type_bytes);
  chunk->whole_crc = false;
}

read_status read_chunk_header(png_input *input, chunk_header *chunk) {
  size_t available = input->buffer_end - input->buffer_start;
  if (available < CHUNK_HEADER_SIZE) {
    unsigned char bytes[CHUNK_HEADER_SIZE];
    if (read_status status = read_input(input, bytes, sizeof bytes))
      return status;
    parse_chunk_header(chunk, bytes);
    return READ_OK;
  }
  const unsigned char *bytes = input->buffer + input->buffer_start;
  input->buffer_start += CHUNK_HEADER_SIZE;
  take_header_fields(chunk, bytes);
  // The type and the data stand together in the buffer.
  chunk->whole_crc = chunk->length <= available - CHUNK_HEADER_SIZE;
  // With 100 bytes available, a length of 80 fits the 92 after the header and 84 bytes are
  // covered; a length of 200 covers just the 4 type bytes.
  size_t covered = sizeof chunk->type_bytes + (chunk->whole_crc ? chunk->length : 0);
  chunk->crc = chunk_crc(0, bytes + 4, covered);
  return READ_OK;
}

read_status skip_chunk(png_input *input, chunk_header *chunk) {
  // Dropped on return, so a mismatch in an ancillary chunk still gives READ_OK.
  bool matched;
  return finish_chunk(input, chunk, chunk->length, &matched);
}

read_status finish_chunk(png_input *input, chunk_header *chunk, uint32_t unread_length,
                         bool *matched) {
  // A failure here or at the stored CRC returns with *matched unset.
  if (read_status status = skip_input(input, unread_length, crc_to_fold(chunk)))
    return status;
  uint32_t stored;
  if (read_status status = read_stored_crc(input, &stored))
    return status;
  *matched = stored == chunk->crc;
  if (!*matched && is_critical_chunk(chunk->type))
    return fail_chunk(input->failure, READ_BAD_CRC, chunk->type_bytes, "CRC error");
  return READ_OK;
}

// size must equal chunk->length, since finish_chunk is told that nothing is left and reads the
// stored CRC at once.
read_status read_whole_chunk(png_input *input, chunk_header *chunk, unsigned char *data,
                             size_t size, bool *matched) {
  if (read_status status = read_input(input, data, size))
    return status;
  fold_chunk_crc(chunk, data, size);
  return finish_chunk(input, chunk, 0, matched);
}
