// The read up to the image data. libpng reads the signature, IHDR, PLTE and the first
// IDAT's header through read_for_libpng; every ancillary chunk on the way is taken by the
// run's own chunk reader instead and never reaches libpng. libpng would store them
// with limits and costs of its own (long keywords dropped, a quadratic sPLT list,
// whole colour profiles inflated), and the report keeps chunks its handlers drop.
#include <csetjmp>

#include "../png_reading/chunk_types.h"
#include "report_state.h"

// The PNG standard's limit; libpng's default user limit is 1,000,000.
constexpr png_uint_32 MAX_IMAGE_DIMENSION = 0x7fffffff;

// Lengths above this are libpng's to refuse.
constexpr uint32_t MAX_CHUNK_LENGTH = 0x7fffffff;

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

// A chunk libpng would only skip or store: the run takes it. A malformed header
// is left to libpng, which refuses it with its own message.
static bool is_taken_by_run(const chunk_header &chunk) {
  return is_letter_type(chunk.type_bytes) && !is_critical_chunk(chunk.type) &&
         chunk.length <= MAX_CHUNK_LENGTH;
}

// Hands libpng the bytes it asks for. When it asks for a chunk header, the
// ancillary chunks there are taken first and the next other header is handed.
static read_status feed_libpng(report_state *state, unsigned char *bytes, size_t length) {
  libpng_feed &feed = state->feed;
  png_input *input = &state->input;
  if (feed.handed != feed.next_header_at || length != CHUNK_HEADER_SIZE) {
    feed.handed += length;
    return read_input(input, bytes, length);
  }
  record_reader reader = record_reader_for(state, false);
  chunk_header chunk;
  for (;;) {
    if (read_status status = read_input(input, bytes, CHUNK_HEADER_SIZE))
      return status;
    parse_chunk_header(&chunk, bytes);
    if (!is_taken_by_run(chunk))
      break;
    if (!feed.ihdr_handed && is_known_to_libpng(chunk.type))
      return fail_chunk(&state->record.failure, READ_BAD_FORMAT, chunk.type_bytes,
                        "missing IHDR");
    if (read_status status = take_chunk(reader, &chunk))
      return status;
  }
  feed.handed += CHUNK_HEADER_SIZE;
  feed.next_header_at = feed.handed + chunk.length + CHUNK_CRC_SIZE;
  feed.ihdr_handed = feed.ihdr_handed || chunk.type == CHUNK_IHDR;
  feed.last_header = chunk;
  return READ_OK;
}

// libpng's read callback: the one place where a failure becomes png_error.
static void read_for_libpng(png_structp reader, png_bytep bytes, size_t length) {
  auto *state = static_cast<report_state *>(png_get_io_ptr(reader));
  if (feed_libpng(state, bytes, length) != READ_OK) {
    state->feed.raising_own_failure = true;
    png_error(reader, state->record.failure.message);
  }
}

// Only trivially destructible objects live in this frame and in every frame below
// it that libpng can jump across: libpng's own and read_for_libpng's.
// The header fields the summary reports, once libpng has read them.
static void record_header(report_state *state) {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(state->reader, state->info, &width, &height, &bit_depth, &color_type,
               &interlace, nullptr, nullptr);
  state->record.header = image_header{width, height, bit_depth, color_type, interlace};
  state->record.has_header = true;
}

int read_up_to_image_data(report_state *state) {
  png_structp reader = state->reader;
  // NOLINTNEXTLINE(cert-err52-cpp): libpng reports its errors by longjmp
  if (setjmp(png_jmpbuf(reader)))
    return 1;
  state->feed.next_header_at = PNG_SIGNATURE_SIZE;
  png_set_read_fn(reader, state, read_for_libpng);
  // Only critical chunks reach libpng; an unknown one is refused, never stored.
  png_set_keep_unknown_chunks(reader, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_chunk_malloc_max(reader, 0); // chunks above 8 MB are no error
  png_set_user_limits(reader, MAX_IMAGE_DIMENSION, MAX_IMAGE_DIMENSION);
  png_read_info(reader, state->info);
  record_header(state);
  return 0;
}
