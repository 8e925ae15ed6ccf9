#include "report_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "../chunks/left_out_chunks.h"
#include "../platform/program_identity.h"
#include "report_state.h"
#include "written_texts.h"

static void note_libpng_error(output_buffer *messages, const char *message) {
  buffer_printf(messages, "libpng error: %s\n", message);
}

// The limit counts the texts as the report writes them: JSON's escapes can make a
// record six times the bytes the image stores.
static read_status check_written_text_size(image_record *record, uint64_t limit,
                                           const report_writer &writer, bool cut_texts) {
  if (limit == NO_TEXT_LIMIT)
    return READ_OK;
  // Texts far within the limit are not sized exactly: that takes a pass as long
  // as writing them (the escapes of a long text, an XMP packet's above all).
  uint64_t bound = 0;
  for (const text_side *side : {&record->before_image, &record->after_image})
    for (size_t i = 0; i < side->text_count && bound <= limit; ++i)
      bound += output_item_size_bound(&writer, side->texts[i]);
  if (bound <= limit)
    return READ_OK;
  uint64_t size = 0;
  for (const text_side *side : {&record->before_image, &record->after_image})
    for (size_t i = 0; i < side->text_count; ++i) {
      size += output_item_size(&writer, side->texts[i]);
      if (size > limit && cut_texts) {
        cut_written_texts(record, limit, writer);
        return READ_OK;
      }
      if (size > limit) {
        char message[FAILURE_MESSAGE_SIZE];
        snprintf(message, sizeof message,
                 "more text than --text-limit allows once written (%llu bytes)",
                 (unsigned long long)limit);
        return fail(&record->failure, READ_TEXT_LIMIT, message);
      }
    }
  return READ_OK;
}

// Reads the whole image into the record. Returns false after a failure, whose
// libpng line is in the messages.
static bool read_image(report_state *state, const report_request &request,
                       const report_writer &writer) {
  image_record *record = &state->record;
  bool read = attach_png_input(&state->input, request.in, request.in_fd,
                               request.regular_files_only, request.input_buffer,
                               &record->failure) == READ_OK;
  if (read && read_up_to_image_data(state))
    return false;
  read = read && read_trailing_chunks(state) == READ_OK &&
         check_written_text_size(record, request.text_limit, writer, request.cut_texts) ==
             READ_OK;
  if (!read)
    note_libpng_error(state->messages, record->failure.message);
  return read;
}

// What an incomplete record keeps: everything read and checked before the
// failure, but no text when the texts were the failure (their limit, or memory).
static void keep_what_was_read(image_record *record) {
  read_status status = record->failure.status;
  if (status == READ_TEXT_LIMIT || status == READ_NO_MEMORY)
    release_record_texts(record);
}

static report_writer writer_for(const report_request &request, output_buffer *report) {
  report_writer writer = make_report_writer(report, request.format);
  writer.terminal = request.terminal;
  return writer;
}

// Whether the failure is the file's damage, after which the hint names what was
// read before it: not a limit of the run, memory or the system's read.
static bool failed_for_damage(read_status status) {
  return status == READ_END_OF_INPUT || status == READ_BAD_CRC ||
         status == READ_BAD_FORMAT;
}

// What the plain report left out, for a person at a terminal.
static void note_left_out(output_buffer *messages, const left_out_summary &left_out,
                          bool complete) {
  char list[LEFT_OUT_LIST_SIZE];
  if (describe_left_out(list, sizeof list, left_out))
    buffer_printf(messages, "%s: %s %s: see --details\n", program_name,
                  complete ? "also:" : "read before the damage:", list);
}

// The report of a read record: the image's start and summary once its header is
// known; then its items (texts before the image data, texts after it, the first
// time found) and the JSON record's other fields, or what the format makes of the
// failure.
// What the record holds after the summary: the items (texts before the image
// data, texts after it, the first time found), the other chunks' fields, then the
// ends of the image and of the document.
static void write_record_body(report_writer *writer, const image_record &record) {
  output_record_body(writer, record);
  output_image_end(writer);
  output_saved_block(writer);
  output_document_end(writer);
}

// What the format makes of a failed report: JSON and the details write what the
// record kept under an incomplete opening.
static void write_failure(report_writer *writer, const char *input_name, const char *uri,
                          const image_record &record) {
  if (output_failure(writer, input_name, uri, record))
    write_record_body(writer, record);
}

// The report of a read record: the image's start and summary once its header is
// known; then what the record holds, or what the format makes of the failure.
static void write_report(report_writer *writer, const image_record &record,
                         const report_request &request, bool complete) {
  if (record.has_header) {
    output_document_start(writer, request.input_name, request.quiet);
    output_image_start(writer, request.input_name, request.uri);
    output_file(writer, record.file);
    output_summary(writer, request.all, record.header);
  }
  if (complete)
    write_record_body(writer, record);
  else
    write_failure(writer, request.input_name, request.uri, record);
}

// A report that could not be kept whole in memory: JSON writes the incomplete
// record instead, with the header alone, unless part of it has gone out already;
// the other formats keep what they have, as after any failure. Not inlined: its
// record would sit beside the state in run_report's frame, where the caller is
// inlined, a page more of stack for every run, this path or not.
__attribute__((noinline)) static void
report_unkept(report_state *state, report_writer *writer, const report_request &request) {
  state->report_unkept = true;
  if (writer->format == OUTPUT_JSON && writer->out->streamed == 0) {
    buffer_clear(writer->out);
    image_record record{};
    record.file = state->record.file;
    record.has_header = state->record.has_header;
    record.header = state->record.header;
    fail(&record.failure, READ_NO_MEMORY, "Out of memory");
    write_failure(writer, request.input_name, request.uri, record);
  }
}

// The whole report. Returns 1 after a failure, whose libpng line is in the
// messages.
static int read_and_report(report_state *state, const report_request &request,
                           output_buffer *report) {
  report_writer writer = writer_for(request, report);
  state->decoders.texts.text_limit = request.text_limit;
  state->decoders.texts.cut_texts = request.cut_texts;
  state->decoders.reused = request.decoders;
  bool plain = request.format == OUTPUT_TEXT;
  state->counts_left_out = (request.hints_left_out || request.counts_left_out) && plain;
  // The values are read for the hint's counts only where the read cannot fail for
  // them otherwise than for memory: a text limit would count their texts. The
  // plain writer leaves out all they add (iTXt items, the other chunks' fields).
  state->values_for_hint =
      plain && request.hints_left_out && request.text_limit == NO_TEXT_LIMIT;
  state->takes_values = format_takes_values(request.format) || state->values_for_hint;
  state->parallel_crc = request.parallel_crc;
  state->record.file = request.file;
  bool read = read_image(state, request, writer);
  read_status finished = finish_record(record_reader_for(state, true), read);
  if (finished != READ_OK && read && state->values_for_hint) {
    // Memory for the credential checks, which plain text does not report: the
    // hint goes without their outcome, and the image is read as it would be
    // without the hint.
    state->record.failure = read_failure{};
  } else if (finished != READ_OK && read) {
    read = false;
    note_libpng_error(state->messages, state->record.failure.message);
  }
  if (!read)
    keep_what_was_read(&state->record);
  write_report(&writer, state->record, request, read);
  if (read && report->out_of_memory) {
    report_unkept(state, &writer, request);
    return 1;
  }
  return read ? 0 : 1;
}

static void release_state(report_state *state) {
  release_image_record(&state->record);
  release_record_decoders(&state->decoders);
  release_png_input(&state->input);
}

// An image whose report could not be had still gets a record in JSON, so that
// every name has its line. Not inlined, as report_unkept.
__attribute__((noinline)) static void report_no_reader(const report_request &request,
                                                       output_buffer *report) {
  image_record record{};
  record.file = request.file;
  fail(&record.failure, READ_NO_MEMORY, "Out of memory");
  report_writer writer = writer_for(request, report);
  write_failure(&writer, request.input_name, request.uri, record);
}

// A message that names a file: "PROGRAM: BEFORE NAME AFTER", the name shown as
// the view shows names (on a terminal, no byte of it drives the terminal).
void note_named(output_buffer *messages, const char *before, const char *name,
                const char *after, terminal_view view) {
  buffer_printf(messages, "%s: %s", program_name, before);
  put_shown_text(messages, name, SHOWN_UTF_8, view);
  buffer_puts(messages, after);
}

void note_report_out_of_memory(const char *input_name, output_buffer *messages,
                               terminal_view view) {
  note_named(messages, "out of memory for the report of ", input_name, "\n", view);
}

int report_out_of_memory(const report_request &request, output_buffer *report,
                         output_buffer *messages) {
  report_no_reader(request, report);
  note_report_out_of_memory(request.input_name, messages, request.message_view);
  return 1;
}

int run_report(const report_request &request, output_buffer *report,
               output_buffer *messages, report_result *result) {
  report_state state;
  memset(&state, 0, sizeof state);
  state.messages = messages;
  left_out_summary left_out{};
  int failed = read_and_report(&state, request, report);
  bool for_memory = state.report_unkept ||
                    (failed != 0 && state.record.failure.status == READ_NO_MEMORY);
  bool damaged = failed != 0 && failed_for_damage(state.record.failure.status);
  bool hint = state.counts_left_out && !state.report_unkept && (!failed || damaged);
  if (hint)
    left_out = summarize_left_out(state.record, state.values_for_hint, failed == 0);
  release_state(&state);
  if (state.report_unkept)
    note_report_out_of_memory(request.input_name, messages, request.message_view);
  else if (failed)
    note_named(messages, "libpng read error for ", request.input_name, "\n",
               request.message_view);
  if (hint && request.hints_left_out)
    note_left_out(messages, left_out, failed == 0);
  if (request.in != nullptr)
    fclose(request.in);
  else
    close(request.in_fd);
  if (result != nullptr)
    *result = report_result{for_memory, left_out};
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

// What the JSON record says of the file, from its status.
static file_facts facts_of(const struct stat &status) {
  return file_facts{true, (uint64_t)status.st_size, (int64_t)status.st_mtim.tv_sec,
                    status.st_mtim.tv_nsec};
}

// Why an input could not be opened: its status, errno, and the text of either.
struct open_failure {
  read_status status;
  int error_number;
  const char *reason;
};

static open_failure system_failure(char *buffer, size_t size) {
  int error_number = errno;
  return open_failure{READ_NOT_OPENED, error_number,
                      strerror_r(error_number, buffer, size)};
}

// Opens a name that must be a regular file. Opening anything else can block for
// ever (a FIFO) or have effects of its own (a new pseudo-terminal, a tape
// rewound), so the name is looked at first; then it is opened without blocking
// and without taking a terminal, and what was opened is looked at again, in case
// the name was swapped in between. Returns the descriptor, with *status of what
// was opened, or -1 with *failure set (its reason into buffer, or a text of its
// own). A name the walk listed as a regular file is not looked at again before
// the open: a symbolic link swapped in since is not followed.
static int open_regular_file(int at_fd, const char *name, bool listed_regular,
                             struct stat *status, char *buffer, size_t size,
                             open_failure *failure) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (listed_regular) {
    flags |= O_NOFOLLOW;
  } else if (fstatat(at_fd, name, status, 0) != 0) {
    *failure = system_failure(buffer, size);
    return -1;
  } else if (!S_ISREG(status->st_mode)) {
    *failure = open_failure{READ_NOT_REGULAR, 0, not_regular_reason(status->st_mode)};
    return -1;
  }
  int fd = openat(at_fd, name, flags);
  if (fd < 0) {
    *failure = system_failure(buffer, size);
    return -1;
  }
  if (fstat(fd, status) != 0 || !S_ISREG(status->st_mode)) {
    close(fd);
    *failure = open_failure{READ_NOT_REGULAR, 0, not_regular_reason(status->st_mode)};
    return -1;
  }
  return fd;
}

int open_report_input(report_request *request, output_buffer *report,
                      output_buffer *messages) {
  // A descriptor, not a stream: opening and closing streams takes a lock that
  // every thread of the process shares.
  request->in = nullptr;
  request->file = file_facts{};
  char buffer[FAILURE_MESSAGE_SIZE];
  open_failure failure = {};
  struct stat status;
  if (request->regular_files_only) {
    request->in_fd = open_regular_file(request->directory_fd, request->name_in_directory,
                                       request->listed_regular, &status, buffer,
                                       sizeof buffer, &failure);
    if (request->in_fd >= 0)
      request->file = facts_of(status);
  } else {
    request->in_fd = open(request->input_name, O_RDONLY | O_CLOEXEC);
    if (request->in_fd < 0)
      failure = system_failure(buffer, sizeof buffer);
    else if (format_takes_values(request->format) && fstat(request->in_fd, &status) == 0)
      request->file = facts_of(status);
  }
  if (request->in_fd >= 0)
    return 0;
  return report_unopened(*request, failure.status, failure.error_number, failure.reason,
                         report, messages);
}

void take_named_descriptor(report_request *request, int fd, const char *name) {
  request->in = nullptr;
  request->in_fd = fd;
  request->input_name = name;
  request->file = file_facts{};
  struct stat status;
  if (format_takes_values(request->format) && fstat(fd, &status) == 0 &&
      S_ISREG(status.st_mode))
    request->file = facts_of(status);
}

int report_unopened(const report_request &request, read_status status, int error_number,
                    const char *reason, output_buffer *report, output_buffer *messages) {
  note_named(messages, "Could not open input file ", request.input_name, "",
             request.message_view);
  buffer_printf(messages, " - %s\n", reason);
  image_record record{};
  char message[FAILURE_MESSAGE_SIZE];
  snprintf(message, sizeof message, "Could not open input file - %s", reason);
  fail(&record.failure, status, message);
  record.failure.error_number = error_number;
  report_writer writer = writer_for(request, report);
  write_failure(&writer, request.input_name, request.uri, record);
  return 1;
}
