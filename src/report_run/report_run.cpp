#include "report_run.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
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

static report_item item_of(const text_item &text, bool after_image) {
  return report_item{text.key,    text.text,     text.kind,
                     after_image, text.language, text.translated_key};
}

static void write_text_items(report_writer *writer, const chunk_metadata &side,
                             bool after_image) {
  for (size_t i = 0; i < side.text_count; ++i)
    output_item(writer, item_of(side.texts[i], after_image));
}

// The limit counts the texts as the report writes them: JSON's escapes can make a
// record six times the bytes the image stores.
static read_status check_written_text_size(report_state *state,
                                           const report_writer &writer) {
  uint64_t limit = state->store.text_limit;
  if (limit == NO_TEXT_LIMIT)
    return READ_OK;
  uint64_t size = 0;
  for (const chunk_metadata *side : {&state->before_image, &state->after_image})
    for (size_t i = 0; i < side->text_count; ++i) {
      size += output_item_size(&writer, item_of(side->texts[i], false));
      if (size > limit) {
        char message[FAILURE_MESSAGE_SIZE];
        snprintf(message, sizeof message,
                 "more text than --text-limit allows once written (%llu bytes)",
                 (unsigned long long)limit);
        return fail(&state->failure, READ_TEXT_LIMIT, message);
      }
    }
  return READ_OK;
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

// A report that could not be kept whole in memory: JSON writes the incomplete
// record instead, unless part of it has gone out already; the other formats keep
// what they have, as after any failure.
static int report_unkept(report_state *state, report_writer *writer,
                         const report_request &request) {
  state->report_unkept = true;
  fail(&state->failure, READ_NO_MEMORY, "Out of memory");
  if (writer->format == OUTPUT_JSON && writer->out->streamed == 0) {
    buffer_clear(writer->out);
    return report_failure(state, writer, request);
  }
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
  state->parallel_crc = request.parallel_crc;
  if (attach_png_input(&state->input, request.in, request.in_fd,
                       request.regular_files_only, &state->failure) != READ_OK)
    return report_read_failure(state, &writer, request);
  if (read_png_header(state))
    return report_failure(state, &writer, request);

  output_header(&writer, request.input_name, request.quiet);
  output_image_start(&writer, request.input_name, request.uri);
  write_image_summary(&writer, request.all, state->reader, state->info);

  if (read_trailing_chunks(state, &state->after_image) != READ_OK ||
      check_written_text_size(state, writer) != READ_OK)
    return report_read_failure(state, &writer, request);
  write_items_and_close(state, &writer);
  if (report->out_of_memory)
    return report_unkept(state, &writer, request);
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

// A reader that could not be had still gives its image a record in JSON, so that
// every name has its line.
static void report_no_reader(const report_request &request, output_buffer *report) {
  report_writer writer = make_report_writer(report, request.format);
  output_failure(&writer, request.input_name, request.uri, "Out of memory");
}

int run_report(const report_request &request, output_buffer *report,
               output_buffer *messages) {
  report_state state;
  memset(&state, 0, sizeof state);
  state.messages = messages;
  int failed = create_reader(&state);
  if (failed) {
    report_no_reader(request, report);
  } else {
    failed = read_and_report(&state, request, report);
    release_state(&state);
    if (state.report_unkept)
      buffer_printf(messages, "%s: out of memory for the report of %s\n", program_name,
                    request.input_name);
    else if (failed)
      buffer_printf(messages, "%s: libpng read error for %s\n", program_name,
                    request.input_name);
  }
  if (request.in != nullptr)
    fclose(request.in);
  else
    close(request.in_fd);
  return failed;
}

// Why a name that is no regular file is not read.
static const char *not_regular_reason(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFDIR:
    return "Not a regular file (a directory)";
  case S_IFIFO:
    return "Not a regular file (a FIFO)";
  case S_IFSOCK:
    return "Not a regular file (a socket)";
  case S_IFCHR:
    return "Not a regular file (a character device)";
  case S_IFBLK:
    return "Not a regular file (a block device)";
  default:
    return "Not a regular file";
  }
}

// Opens a name that must be a regular file. Opening anything else can block for
// ever (a FIFO) or have effects of its own (a new pseudo-terminal, a tape
// rewound), so the name is looked at first; then it is opened without blocking
// and without taking a terminal, and what was opened is looked at again, in case
// the name was swapped in between. Returns the descriptor, or -1 with *reason set
// (into buffer, or to a text of its own).
static int open_regular_file(int at_fd, const char *name, char *buffer, size_t size,
                             const char **reason) {
  struct stat status;
  if (fstatat(at_fd, name, &status, 0) != 0) {
    *reason = strerror_r(errno, buffer, size);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    *reason = not_regular_reason(status.st_mode);
    return -1;
  }
  int fd = openat(at_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *reason = strerror_r(errno, buffer, size);
    return -1;
  }
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    *reason = not_regular_reason(status.st_mode);
    return -1;
  }
  return fd;
}

int open_report_input(report_request *request, output_buffer *report,
                      output_buffer *messages) {
  // A descriptor, not a stream: opening and closing streams takes a lock that
  // every thread of the process shares.
  request->in = nullptr;
  char buffer[FAILURE_MESSAGE_SIZE];
  const char *reason = nullptr;
  if (request->regular_files_only) {
    request->in_fd = open_regular_file(request->directory_fd, request->name_in_directory,
                                       buffer, sizeof buffer, &reason);
  } else {
    request->in_fd = open(request->input_name, O_RDONLY | O_CLOEXEC);
    if (request->in_fd < 0)
      reason = strerror_r(errno, buffer, sizeof buffer);
  }
  if (request->in_fd >= 0)
    return 0;
  return report_unopened(*request, reason, report, messages);
}

int report_unopened(const report_request &request, const char *reason,
                    output_buffer *report, output_buffer *messages) {
  buffer_printf(messages, "%s: Could not open input file %s - %s\n", program_name,
                request.input_name, reason);
  report_writer writer = make_report_writer(report, request.format);
  char message[FAILURE_MESSAGE_SIZE + 32];
  snprintf(message, sizeof message, "Could not open input file - %s", reason);
  output_failure(&writer, request.input_name, request.uri, message);
  return 1;
}
