#include "report_run.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "chunk_types.h"

// libpng 1.6's own handlers for these drop or limit what the report keeps (long or
// empty keywords, other zTXt methods, failed inflation, out-of-range times, 1000
// chunks, 8 MB, a quadratic text list), and iTXt must not give a record; so they
// reach handle_header_chunk instead. So does iCCP, which no report uses: libpng's
// handler inflates the whole profile, and with the size limits lifted a small
// chunk would cost up to 2 GB of memory.
static const png_byte ROUTED_CHUNKS[] = "tEXt\0zTXt\0iTXt\0tIME\0iCCP";
constexpr int ROUTED_CHUNK_COUNT = 5;

// The PNG standard's limit; libpng's default user limit is 1,000,000.
constexpr png_uint_32 MAX_IMAGE_DIMENSION = 0x7fffffff;

static void ignore_warning(png_structp reader, png_const_charp message) {
  (void)reader;
  (void)message;
}

// libpng 1.6 hands an ancillary chunk to this callback even when its CRC did not
// match, so the CRC is checked again against the one libpng read last.
static bool header_chunk_crc_matches(const png_input &input,
                                     png_const_unknown_chunkp chunk) {
  if (input.last_read_length != CHUNK_CRC_SIZE)
    return false;
  uint32_t crc = chunk_crc(0, chunk->name, 4);
  if (chunk->size > 0)
    crc = chunk_crc(crc, chunk->data, chunk->size);
  return crc == read_be32(input.last_read);
}

static int handle_header_chunk(png_structp reader, png_unknown_chunkp chunk) {
  auto *state = static_cast<report_state *>(png_get_user_chunk_ptr(reader));
  uint32_t type = read_be32(chunk->name);
  switch (type) {
  case CHUNK_tEXt:
  case CHUNK_zTXt:
  case CHUNK_iTXt:
  case CHUNK_tIME:
  case CHUNK_iCCP:
    break;
  default:
    // Other ancillary chunks are dropped; a critical one is left to libpng, which
    // rejects it as unhandled.
    return is_critical_chunk(type) ? 0 : 1;
  }
  // A validated IHDR has a width of at least 1.
  if (png_get_image_width(reader, state->info) == 0)
    png_chunk_error(reader, "missing IHDR");
  if (!header_chunk_crc_matches(state->input, chunk))
    return 1;
  static const unsigned char no_data[1] = {0};
  const unsigned char *data = chunk->size > 0 ? chunk->data : no_data;
  switch (type) {
  case CHUNK_tEXt:
  case CHUNK_zTXt:
    store_text_chunk(reader, &state->inflater, &state->info_metadata, type == CHUNK_zTXt,
                     data, chunk->size);
    break;
  case CHUNK_tIME:
    if (chunk->size == TIME_CHUNK_LENGTH)
      store_time_chunk(&state->info_metadata, data);
    break;
  default: // iTXt and iCCP never give a record
    break;
  }
  return 1;
}

void format_time_text(char text[29], const png_time &time) {
  static const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Month 0 wraps round to "Dec" like every other out-of-range month.
  snprintf(text, 29, "%d %s %d %02d:%02d:%02d +0000", time.day % 32,
           month_names[(time.month + 11) % 12], time.year, time.hour % 24,
           time.minute % 60, time.second % 61);
}

static void write_text_items(FILE *out, output_format format,
                             const chunk_metadata &record) {
  for (size_t i = 0; i < record.text_count; ++i)
    output_field(out, format, record.texts[i].key, record.texts[i].text);
}

// Arms the error trap and does the whole report. Returns 1 when libpng jumped back
// with an error. Only trivially destructible objects live in this frame and in
// every frame below it that libpng can jump across.
static int read_and_report(report_state *state, const run_options &options) {
  png_structp reader = state->reader;
  // NOLINTNEXTLINE(cert-err52-cpp): libpng reports its errors by longjmp
  if (setjmp(png_jmpbuf(reader)))
    return 1;

  attach_png_input(reader, &state->input);
  png_set_keep_unknown_chunks(reader, PNG_HANDLE_CHUNK_ALWAYS, ROUTED_CHUNKS,
                              ROUTED_CHUNK_COUNT);
  png_set_read_user_chunk_fn(reader, state, handle_header_chunk);
  png_set_chunk_cache_max(reader, 0);  // no limit on the number of chunks
  png_set_chunk_malloc_max(reader, 0); // nor on their size
  png_set_user_limits(reader, MAX_IMAGE_DIMENSION, MAX_IMAGE_DIMENSION);

  png_read_info(reader, state->info);

  FILE *out = options.out;
  output_format format = options.format;
  output_header(out, format, options.input_name, options.uri, options.quiet);
  output_image_start(out, format, options.input_name, options.uri);
  write_image_summary(out, format, options.all, reader, state->info);

  read_trailing_chunks(reader, state, &state->end_metadata);

  write_text_items(out, format, state->info_metadata);
  write_text_items(out, format, state->end_metadata);
  const chunk_metadata *timed = state->info_metadata.has_time  ? &state->info_metadata
                                : state->end_metadata.has_time ? &state->end_metadata
                                                               : nullptr;
  if (timed != nullptr) {
    format_time_text(state->time_text, timed->time);
    output_field(out, format, "Modification Time", state->time_text);
  }
  output_image_end(out, format);
  output_saved_block(out, format);
  output_footer(out, format);
  return 0;
}

static void release_state(report_state *state) {
  png_destroy_read_struct(&state->reader, &state->info, &state->end_info);
  release_chunk_metadata(&state->info_metadata);
  release_chunk_metadata(&state->end_metadata);
  release_text_inflater(&state->inflater);
  release_png_input(&state->input);
  saved_rdf_block = nullptr; // it referred into the records just released
}

int run_report_status(const run_options &options) {
  report_state state;
  memset(&state, 0, sizeof state);
  state.input.stream = options.in;

  state.reader =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, ignore_warning);
  if (state.reader == nullptr) {
    fprintf(stderr, "%s: libpng failed to create read structure\n", program_name);
    fclose(options.in);
    return 1;
  }
  state.info = png_create_info_struct(state.reader);
  if (state.info == nullptr) {
    png_destroy_read_struct(&state.reader, nullptr, nullptr);
    fprintf(stderr, "%s: libpng failed to create info structure\n", program_name);
    fclose(options.in);
    return 1;
  }
  state.end_info = png_create_info_struct(state.reader);
  if (state.end_info == nullptr) {
    png_destroy_read_struct(&state.reader, &state.info, nullptr);
    fprintf(stderr, "%s: libpng failed to create end info structure\n", program_name);
    fclose(options.in);
    return 1;
  }

  int failed = read_and_report(&state, options);
  release_state(&state);
  if (failed) {
    fprintf(stderr, "%s: libpng read error for %s\n", program_name, options.input_name);
  } else if (fflush(options.out) != 0 || ferror(options.out)) {
    // A report lost to a full disk or a closed descriptor is no complete report, and
    // callers take status 0 to mean one.
    fprintf(stderr, "%s: write error: %s\n", program_name, strerror(errno));
    failed = 1;
  }
  fclose(options.in);
  return failed;
}

void run_report(const run_options &options) {
  exit(run_report_status(options));
}
