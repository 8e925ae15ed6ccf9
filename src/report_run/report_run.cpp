#include "report_run.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static void ignore_warning(png_structp reader, png_const_charp message) {
  (void)reader;
  (void)message;
}

static void note_libpng_error(output_buffer *messages, const char *message) {
  buffer_printf(messages, "libpng error: %s\n", message);
}

// libpng's errors, worded as its default handler words them, go to the run's
// messages and become the run's failure, as its own do; then back to the trap in
// read_png_header. A failure of the run's own that the read callback raised is
// there already.
static void report_libpng_error(png_structp reader, png_const_charp message) {
  auto *state = static_cast<report_state *>(png_get_error_ptr(reader));
  note_libpng_error(state->messages, message);
  if (message != state->failure.message)
    fail(&state->failure, READ_BAD_FORMAT, message);
  png_longjmp(reader, 1);
}

void format_time_text(char text[29], const chunk_time &time) {
  static const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Month 0 wraps round to "Dec" like every other out-of-range month.
  snprintf(text, 29, "%d %s %d %02d:%02d:%02d +0000", time.day % 32,
           month_names[(time.month + 11) % 12], time.year, time.hour % 24,
           time.minute % 60, time.second % 61);
}

static void write_text_items(report_writer *writer, const chunk_metadata &side,
                             bool after_image) {
  for (size_t i = 0; i < side.text_count; ++i) {
    const text_item &text = side.texts[i];
    output_item(writer, report_item{text.key, text.text, text.kind, after_image,
                                    text.language, text.translated_key});
  }
}

// The items once the whole file has been read: texts before the image data, texts
// after it, then the first time found.
static void write_items_and_close(report_state *state, report_writer *writer) {
  write_text_items(writer, state->before_image, false);
  write_text_items(writer, state->after_image, true);
  const chunk_metadata *timed = state->before_image.has_time  ? &state->before_image
                                : state->after_image.has_time ? &state->after_image
                                                              : nullptr;
  if (timed != nullptr) {
    format_time_text(state->time_text, timed->time);
    output_time(writer, state->time_text);
  }
  if (state->reports_metadata)
    write_image_metadata(writer, &state->metadata);
  output_image_end(writer);
  output_saved_block(writer);
  output_footer(writer);
}

// What the format makes of a failed report, whose failure is the run's.
static int report_failure(report_state *state, report_writer *writer,
                          const report_request &request) {
  output_failure(writer, request.input_name, request.uri, state->failure.message);
  return 1;
}

// A failure below libpng: its line, worded as libpng's, then as any failure.
static int report_read_failure(report_state *state, report_writer *writer,
                               const report_request &request) {
  note_libpng_error(state->messages, state->failure.message);
  return report_failure(state, writer, request);
}

// The whole report once the reader exists. Returns 1 after a failure, whose libpng
// line is in the messages.
static int read_and_report(report_state *state, const report_request &request,
                           output_buffer *report) {
  report_writer writer = make_report_writer(report, request.format);
  state->store.text_limit = request.text_limit;
  state->reports_metadata = request.format == OUTPUT_JSON;
  if (attach_png_input(&state->input, request.in, request.in_fd, &state->failure) !=
      READ_OK)
    return report_read_failure(state, &writer, request);
  if (read_png_header(state))
    return report_failure(state, &writer, request);

  output_header(&writer, request.input_name, request.quiet);
  output_image_start(&writer, request.input_name, request.uri);
  write_image_summary(&writer, request.all, state->reader, state->info);

  if (read_trailing_chunks(state, &state->after_image) != READ_OK)
    return report_read_failure(state, &writer, request);
  write_items_and_close(state, &writer);
  return 0;
}

static void release_state(report_state *state) {
  png_destroy_read_struct(&state->reader, &state->info, nullptr);
  release_chunk_metadata(&state->before_image);
  release_chunk_metadata(&state->after_image);
  release_text_store(&state->store);
  release_metadata_store(&state->metadata);
  release_png_input(&state->input);
}

// Creates the reader and its info record; 1, with the message written, when either
// cannot be had.
static int create_reader(report_state *state) {
  state->reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, state,
                                         report_libpng_error, ignore_warning);
  if (state->reader == nullptr) {
    buffer_printf(state->messages, "%s: libpng failed to create read structure\n",
                  program_name);
    return 1;
  }
  state->info = png_create_info_struct(state->reader);
  if (state->info == nullptr) {
    png_destroy_read_struct(&state->reader, nullptr, nullptr);
    buffer_printf(state->messages, "%s: libpng failed to create info structure\n",
                  program_name);
    return 1;
  }
  return 0;
}

int run_report(const report_request &request, output_buffer *report,
               output_buffer *messages) {
  report_state state;
  memset(&state, 0, sizeof state);
  state.messages = messages;
  int failed = create_reader(&state);
  if (!failed) {
    failed = read_and_report(&state, request, report);
    release_state(&state);
    if (failed)
      buffer_printf(messages, "%s: libpng read error for %s\n", program_name,
                    request.input_name);
  }
  if (request.in != nullptr)
    fclose(request.in);
  else
    close(request.in_fd);
  return failed;
}

int open_report_input(report_request *request, output_buffer *report,
                      output_buffer *messages) {
  // A descriptor, not a stream: opening and closing streams takes a lock that
  // every thread of the process shares.
  request->in = nullptr;
  request->in_fd = open(request->input_name, O_RDONLY | O_CLOEXEC);
  if (request->in_fd >= 0)
    return 0;
  char reason[FAILURE_MESSAGE_SIZE];
  const char *text = strerror_r(errno, reason, sizeof reason);
  buffer_printf(messages, "%s: Could not open input file %s - %s\n", program_name,
                request->input_name, text);
  report_writer writer = make_report_writer(report, request->format);
  char message[FAILURE_MESSAGE_SIZE + 32];
  snprintf(message, sizeof message, "Could not open input file - %s", text);
  output_failure(&writer, request->input_name, request->uri, message);
  return 1;
}
