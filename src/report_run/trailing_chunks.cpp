// The post-image scan. libpng offers no way to skip image data undecompressed, so
// the chunks from the first IDAT on are walked here: read a header, dispatch on
// the type, verify the CRC at the end of each chunk.
#include <cstring>

#include "chunk_types.h"
#include "report_run.h"

struct chunk_header {
  uint32_t length;
  uint32_t type;
  unsigned char type_bytes[4];
  uint32_t crc; // running CRC over the type and the data read so far
};

static bool is_letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Fails with the chunk type in front of the message, as libpng's chunk errors read;
// bytes that are no letters appear as [XX] in hexadecimal.
[[noreturn]] static void chunk_error(png_structp reader, const chunk_header &chunk,
                                     const char *message) {
  static const char hex_digits[] = "0123456789ABCDEF";
  char text[128];
  size_t used = 0;
  for (unsigned char c : chunk.type_bytes) {
    if (is_letter(c)) {
      text[used++] = (char)c;
    } else {
      text[used++] = '[';
      text[used++] = hex_digits[c >> 4];
      text[used++] = hex_digits[c & 0x0f];
      text[used++] = ']';
    }
  }
  snprintf(text + used, sizeof text - used, ": %s", message);
  png_error(reader, text);
}

static void set_chunk_type(chunk_header *chunk, const unsigned char *type_bytes) {
  memcpy(chunk->type_bytes, type_bytes, sizeof chunk->type_bytes);
  chunk->type = read_be32(type_bytes);
  chunk->crc = chunk_crc(0, type_bytes, sizeof chunk->type_bytes);
}

static void read_chunk_header(png_structp reader, png_input *input, chunk_header *chunk) {
  unsigned char bytes[CHUNK_HEADER_SIZE];
  read_input(reader, input, bytes, sizeof bytes);
  chunk->length = read_be32(bytes); // no limit is applied after the image data
  set_chunk_type(chunk, bytes + 4);
}

// Skips the rest of the chunk's data and checks its CRC: a mismatch is an error for a
// critical chunk. Returns whether the CRC matched.
static bool finish_chunk(png_structp reader, png_input *input, chunk_header *chunk,
                         uint32_t unread_length) {
  chunk->crc = skip_input(reader, input, unread_length, chunk->crc);
  if (read_crc_matches(reader, input, chunk->crc))
    return true;
  if (is_critical_chunk(chunk->type))
    chunk_error(reader, *chunk, "CRC error");
  return false;
}

static void handle_text_chunk(png_structp reader, report_state *state,
                              chunk_metadata *end_info, chunk_header *chunk) {
  png_input *input = &state->input;
  unsigned char *data = read_chunk_data(reader, input, chunk->length, &chunk->crc);
  if (finish_chunk(reader, input, chunk, 0))
    store_text_chunk(reader, &state->inflater, end_info, chunk->type == CHUNK_zTXt, data,
                     chunk->length);
}

static void handle_time_chunk(png_structp reader, png_input *input,
                              chunk_metadata *end_info, chunk_header *chunk) {
  if (end_info->has_time || chunk->length != TIME_CHUNK_LENGTH) {
    finish_chunk(reader, input, chunk, chunk->length);
    return;
  }
  unsigned char data[TIME_CHUNK_LENGTH];
  read_input(reader, input, data, sizeof data);
  chunk->crc = chunk_crc(chunk->crc, data, sizeof data);
  if (finish_chunk(reader, input, chunk, 0))
    store_time_chunk(end_info, data);
}

static void handle_other_chunk(png_structp reader, png_input *input,
                               chunk_header *chunk) {
  for (unsigned char c : chunk->type_bytes)
    if (!is_letter(c))
      chunk_error(reader, *chunk, "invalid chunk type");
  if (is_critical_chunk(chunk->type))
    chunk_error(reader, *chunk, "unknown critical chunk");
  finish_chunk(reader, input, chunk, chunk->length);
}

void read_trailing_chunks(png_structp reader, report_state *state,
                          chunk_metadata *end_info) {
  png_input *input = &state->input;

  // png_read_info stops right after the first IDAT's length and type, which were
  // its last read.
  if (input->last_read_length != CHUNK_HEADER_SIZE ||
      read_be32(input->last_read + 4) != CHUNK_IDAT)
    png_error(reader, "Missing IDAT header");
  chunk_header chunk;
  chunk.length = read_be32(input->last_read);
  set_chunk_type(&chunk, input->last_read + 4);

  do {
    finish_chunk(reader, input, &chunk, chunk.length);
    read_chunk_header(reader, input, &chunk);
  } while (chunk.type == CHUNK_IDAT);

  for (;;) {
    switch (chunk.type) {
    case CHUNK_IHDR:
      chunk_error(reader, chunk, "out of place");
    case CHUNK_IDAT:
      png_error(reader, "Too many IDAT's found");
    case CHUNK_tIME:
      handle_time_chunk(reader, input, end_info, &chunk);
      break;
    case CHUNK_tEXt:
    case CHUNK_zTXt:
      handle_text_chunk(reader, state, end_info, &chunk);
      break;
    case CHUNK_IEND:
      finish_chunk(reader, input, &chunk, chunk.length); // data is accepted and skipped
      return;                                            // nothing after IEND is read
    default:
      handle_other_chunk(reader, input, &chunk);
      break;
    }
    read_chunk_header(reader, input, &chunk);
  }
}
