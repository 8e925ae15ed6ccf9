// The read up to the image data: the signature, IHDR, PLTE and the ancillary chunks
// before the first IDAT, whose header ends it. The run reads the critical chunks
// itself, each CRC taken once as the bytes pass, and refuses a malformed one
// with the message, and at the point of the stream, at which libpng 1.6's
// png_read_info refuses it; the report and its messages are libpng's own
// throughout, and its reader would cost a small image more than the rest of its
// read. The ancillary chunks go to the run's chunk reader: libpng would store
// them with limits and costs of its own (long keywords dropped, a quadratic sPLT
// list, whole colour profiles inflated), and the report keeps chunks its
// handlers drop.
#include <cstring>

#include "../png_reading/chunk_types.h"
#include "report_state.h"

// A chunk length, like the image's width and height, is a 31-bit number.
constexpr uint32_t MAX_PNG_NUMBER = 0x7fffffff;

constexpr size_t IHDR_LENGTH = 13;
// The most entries a palette has (three bytes each).
constexpr uint32_t MAX_PALETTE_ENTRIES = 256;
constexpr uint32_t PALETTE_ENTRY_SIZE = 3;

constexpr int COLOUR_TYPE_PALETTE = 3;
constexpr int COLOUR_MASK_COLOUR = 2;

constexpr unsigned char PNG_SIGNATURE[PNG_SIGNATURE_SIZE] = {137, 80, 78, 71,
                                                             13,  10, 26, 10};
// A signature whose first four bytes are right was mangled by a text transfer
// (its line ends and end-of-file byte).
constexpr size_t SIGNATURE_NAME_SIZE = 4;

static const char NUMBER_OUT_OF_RANGE[] = "PNG unsigned integer out of range";

// The ancillary chunks that libpng 1.6's own handlers refuse before IHDR.
static bool is_known_to_libpng(uint32_t type) {
  switch (type) {
  case chunk_code('b', 'K', 'G', 'D'):
  case chunk_code('c', 'H', 'R', 'M'):
  case chunk_code('e', 'X', 'I', 'f'):
  case chunk_code('g', 'A', 'M', 'A'):
  case chunk_code('h', 'I', 'S', 'T'):
  case chunk_code('i', 'C', 'C', 'P'):
  case chunk_code('i', 'T', 'X', 't'):
  case chunk_code('o', 'F', 'F', 's'):
  case chunk_code('p', 'C', 'A', 'L'):
  case chunk_code('p', 'H', 'Y', 's'):
  case chunk_code('s', 'B', 'I', 'T'):
  case chunk_code('s', 'C', 'A', 'L'):
  case chunk_code('s', 'P', 'L', 'T'):
  case chunk_code('s', 'R', 'G', 'B'):
  case chunk_code('t', 'E', 'X', 't'):
  case chunk_code('t', 'I', 'M', 'E'):
  case chunk_code('t', 'R', 'N', 'S'):
  case chunk_code('z', 'T', 'X', 't'):
    return true;
  default:
    return false;
  }
}

// An ancillary chunk with a well-formed header: the chunk reader takes it.
static bool is_taken_by_chunk_reader(const chunk_header &chunk) {
  return is_letter_type(chunk.type_bytes) && !is_critical_chunk(chunk.type) &&
         chunk.length <= MAX_PNG_NUMBER;
}

// What the critical chunks so far have set.
struct leading_state {
  bool has_ihdr, has_plte;
  image_header header;
};

static read_status check_signature(png_input *input) {
  unsigned char signature[PNG_SIGNATURE_SIZE];
  if (read_status status = read_input(input, signature, sizeof signature))
    return status;
  if (memcmp(signature, PNG_SIGNATURE, sizeof signature) == 0)
    return READ_OK;
  return fail(input->failure, READ_NOT_PNG,
              memcmp(signature, PNG_SIGNATURE, SIGNATURE_NAME_SIZE) != 0
                  ? "Not a PNG file"
                  : "PNG file corrupted by ASCII conversion");
}

// The checks of the header's fields, every one of which makes the data invalid.
static bool is_valid_header(const image_header &header, int compression, int filter) {
  int depth = header.bit_depth, colour = header.color_type;
  bool depth_known = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
  bool colour_known =
      colour == 0 || colour == 2 || colour == 3 || colour == 4 || colour == 6;
  bool combination_allowed =
      colour == COLOUR_TYPE_PALETTE ? depth <= 8 : colour == 0 || depth >= 8;
  return header.width != 0 && header.height != 0 && depth_known && colour_known &&
         combination_allowed && header.interlace <= 1 && compression == 0 && filter == 0;
}

static read_status read_ihdr(png_input *input, chunk_header *chunk,
                             leading_state *state) {
  if (state->has_ihdr)
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes, "out of place");
  if (chunk->length != IHDR_LENGTH)
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes, "invalid");
  state->has_ihdr = true;
  unsigned char data[IHDR_LENGTH];
  bool matched; // a mismatch fails the critical chunk
  if (read_status status = read_whole_chunk(input, chunk, data, sizeof data, &matched))
    return status;
  image_header &header = state->header;
  header.width = read_be32(data);
  header.height = read_be32(data + 4);
  if (header.width > MAX_PNG_NUMBER || header.height > MAX_PNG_NUMBER)
    return fail(input->failure, READ_BAD_FORMAT, NUMBER_OUT_OF_RANGE);
  header.bit_depth = data[8];
  header.color_type = data[9];
  header.interlace = data[12];
  if (!is_valid_header(header, data[10], data[11]))
    return fail(input->failure, READ_BAD_FORMAT, "Invalid IHDR data");
  return READ_OK;
}

// The palette is checked and passed over: the report shows none of it. In a
// grey image it is ignored, and in a colour image other than a palette image a
// palette of the wrong length too.
static read_status read_plte(png_input *input, chunk_header *chunk,
                             leading_state *state) {
  if (!state->has_ihdr)
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes, "missing IHDR");
  if (state->has_plte)
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes, "duplicate");
  state->has_plte = true;
  if (read_status status = skip_chunk(input, chunk))
    return status;
  int colour = state->header.color_type;
  if ((colour & COLOUR_MASK_COLOUR) == 0)
    return READ_OK;
  uint32_t length = chunk->length;
  if (length > MAX_PALETTE_ENTRIES * PALETTE_ENTRY_SIZE ||
      length % PALETTE_ENTRY_SIZE != 0)
    return colour == COLOUR_TYPE_PALETTE
               ? fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes, "invalid")
               : READ_OK;
  if (length == 0)
    return fail(input->failure, READ_BAD_FORMAT, "Invalid palette");
  return READ_OK;
}

// The first IDAT's header, once the chunks before it are in order.
static read_status check_first_idat(png_input *input, const chunk_header &chunk,
                                    const leading_state &state) {
  if (!state.has_ihdr)
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk.type_bytes,
                      "Missing IHDR before IDAT");
  if (state.header.color_type == COLOUR_TYPE_PALETTE && !state.has_plte)
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk.type_bytes,
                      "Missing PLTE before IDAT");
  return READ_OK;
}

// A header the chunk reader does not take: one of a chunk with a length or type
// that is no chunk's, or of a critical chunk.
static read_status check_other_header(png_input *input, const chunk_header &chunk) {
  if (chunk.length > MAX_PNG_NUMBER)
    return fail(input->failure, READ_BAD_FORMAT, NUMBER_OUT_OF_RANGE);
  if (!is_letter_type(chunk.type_bytes))
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk.type_bytes,
                      "invalid chunk type");
  return READ_OK;
}

// A critical chunk before the image data.
static read_status read_critical_chunk(png_input *input, chunk_header *chunk,
                                       leading_state *state) {
  switch (chunk->type) {
  case CHUNK_IHDR:
    return read_ihdr(input, chunk, state);
  case CHUNK_PLTE:
    return read_plte(input, chunk, state);
  case CHUNK_IEND: // before any image data
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes, "out of place");
  default:
    break;
  }
  // An unknown critical chunk is read to its end, its CRC checked, and refused.
  if (read_status status = skip_chunk(input, chunk))
    return status;
  return fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes,
                    "unhandled critical chunk");
}

static read_status read_leading_chunks(report_state *state) {
  png_input *input = &state->input;
  if (read_status status = check_signature(input))
    return status;
  record_reader reader = record_reader_for(state, false);
  leading_state leading{};
  chunk_header *chunk = &state->first_idat;
  for (;;) {
    if (read_status status = read_chunk_header(input, chunk))
      return status;
    read_status status;
    if (!is_taken_by_chunk_reader(*chunk)) {
      status = check_other_header(input, *chunk);
      if (status == READ_OK && chunk->type == CHUNK_IDAT)
        break;
      if (status == READ_OK)
        status = read_critical_chunk(input, chunk, &leading);
    } else if (!leading.has_ihdr && is_known_to_libpng(chunk->type))
      status =
          fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes, "missing IHDR");
    else
      status = take_chunk(reader, chunk);
    if (status != READ_OK)
      return status;
  }
  if (read_status status = check_first_idat(input, *chunk, leading))
    return status;
  state->record.header = leading.header;
  state->record.has_header = true;
  return READ_OK;
}

int read_up_to_image_data(report_state *state) {
  if (read_leading_chunks(state) == READ_OK)
    return 0;
  buffer_printf(state->messages, "libpng error: %s\n", state->record.failure.message);
  return 1;
}
