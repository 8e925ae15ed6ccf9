// Entry point: command line, help/version/usage texts, opening the input, and the
// hand-off to the report run.
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <png.h>
#include <zlib.h>

#include "../corpus_run/corpus_run.h"
#include "../credentials/signer_trust.h"
#include "../platform/program_identity.h"
#include "../png_reading/png_input.h"
#include "../report_run/report_run.h"
#include "option_table.h"
#include "run_options.h"
#include "single_run_words.h"

// A message that names a file, "PROGRAM: BEFORE NAME AFTER REASON", on standard
// error, the name shown as the view shows names.
static void note_on_stderr(const char *before, const char *name, const char *after,
                           const char *reason, terminal_view view) {
  output_buffer message{};
  note_named(&message, before, name, after, view);
  buffer_printf(&message, "%s\n", reason);
  write_buffer(STDERR_FILENO, message);
  release_buffer(&message);
}

static void print_usage() {
  fprintf(stderr, "Try `%s --help' for more information\n", program_name);
}

static void print_version() {
  fprintf(stderr, "%s %s (built with libpng %s and zlib %s)\n", program_name,
          PROGRAM_VERSION, PNG_LIBPNG_VER_STRING, ZLIB_VERSION);
}

// The width of "--name ARG" in the original option lines: each description starts
// in the 18th column.
constexpr size_t ORIGINAL_LABEL_WIDTH = 15;

static size_t option_label_length(const command_option &option) {
  size_t length = 2 + strlen(option.name);
  if (option.argument.name != nullptr)
    length += 1 + strlen(option.argument.name);
  return length;
}

// One line per option of the group: two blanks, "--name ARG" padded to label_width,
// the description.
static void print_option_lines(bool extensions, size_t label_width) {
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i) {
    const command_option &option = COMMAND_OPTIONS[i];
    if (((option.flags & OPTION_EXTENSION) != 0) != extensions)
      continue;
    size_t length = option_label_length(option);
    int padding = length < label_width ? (int)(label_width - length) : 1;
    fprintf(stderr, "  --%s%s%s%*s%s\n", option.name,
            option.argument.name != nullptr ? " " : "",
            option.argument.name != nullptr ? option.argument.name : "", padding, "",
            option.help);
  }
}

static void print_help() {
  fprintf(stderr, "USAGE: %s [OPTIONS]... FILE\n", program_name);
  fputs("Display metadata information from a PNG image in FILE\n\n", stderr);
  print_option_lines(false, ORIGINAL_LABEL_WIDTH);
  fputs("\n"
        "tavelin reports the text chunks and time of PNG images; it is free software.\n"
        "Corpus mode (--batch, --files-from, --jobs), --json and more: see tavelin(1).\n"
        "\n"
        "Extensions:\n",
        stderr);
  // The added options have longer names than the original column leaves room for;
  // they get a column of their own, two blanks after the longest.
  size_t widest = 0;
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i)
    if ((COMMAND_OPTIONS[i].flags & OPTION_EXTENSION) &&
        option_label_length(COMMAND_OPTIONS[i]) > widest)
      widest = option_label_length(COMMAND_OPTIONS[i]);
  print_option_lines(true, widest + 2);
}

// Where the messages about images go: standard error, or --messages-to's file;
// and how the program's own messages on standard error show names.
static int image_messages_fd = STDERR_FILENO;
static terminal_view stderr_view;

// Writes what a report run left in its buffers: the report, then its messages.
static int write_outcome(int status, output_buffer *report, output_buffer *messages) {
  int write_error = flush_streamed(report);
  if (write_error == 0 && report->out_of_memory)
    write_error = ENOMEM;
  (void)write_buffer(image_messages_fd, *messages);
  // A report lost to a full disk or a closed descriptor is no complete report, and
  // callers take status 0 to mean one.
  if (status == 0 && write_error != 0) {
    fprintf(stderr, "%s: write error: %s\n", program_name, strerror(write_error));
    status = 1;
  }
  release_buffer(report);
  release_buffer(messages);
  return status;
}

// One report: up to its streamed size, the whole of it goes to the kernel in one
// write, then its messages.
// The single run's input buffer: in zeroed memory that costs a page fault only
// where the image's bytes land, where the heap's would also cost the pages after
// it that the run's small allocations then take.
alignas(
    INPUT_BUFFER_ALIGNMENT) static unsigned char single_input_buffer[INPUT_BUFFER_SIZE];

static int run_single_report(const run_options &options, const char *file_word) {
  report_request request_copy = options.report;
  report_request *request = &request_copy;
  output_buffer report{}, messages{};
  request->input_buffer = single_input_buffer;
  stream_buffer(&report, STDOUT_FILENO);
  request->parallel_crc = SINGLE_RUN_PARALLEL_CRC; // one image: the processors are free
  // Only a plain report gets the hint: no terminal is asked about for the others;
  // and only on the terminal, not in --messages-to's file.
  request->hints_left_out = request->format == OUTPUT_TEXT && stderr_view.escapes &&
                            image_messages_fd == STDERR_FILENO && !options.no_hints;
  if (options.stdin_name != nullptr)
    take_named_descriptor(request, STDIN_FILENO, options.stdin_name);
  if (file_word != nullptr) {
    request->input_name = file_word;
    if (open_report_input(request, &report, &messages) != 0)
      return write_outcome(1, &report, &messages);
  } else if (isatty(STDIN_FILENO)) {
    // A person who runs the tool without a file would otherwise wait for input
    // that never comes; a script's standard input is no terminal.
    fprintf(stderr, "%s: reading a PNG image from standard input (see `%s --help')\n",
            program_name, program_name);
  }
  int status = run_report(*request, &report, &messages);
  return write_outcome(status, &report, &messages);
}

static int run_corpus(const run_options &options, char *const *names, int name_count) {
  corpus_request batch{};
  batch.report = options.report;
  // A corpus run's plain reports are counted for one closing line on a terminal;
  // a hint after each image would scroll the reports away.
  batch.report.counts_left_out =
      batch.report.format == OUTPUT_TEXT && stderr_view.escapes && !options.no_hints;
  batch.names = names;
  batch.name_count = name_count;
  batch.list_separator = options.null_separated ? '\0' : '\n';
  batch.jobs = options.jobs; // 0: the corpus run chooses
  batch.out_fd = STDOUT_FILENO;
  batch.err_fd = STDERR_FILENO;
  if (image_messages_fd != STDERR_FILENO) {
    batch.messages_fd = image_messages_fd;
    batch.messages_name = options.messages_to;
  }
  batch.list_fd = -1;
  batch.text_limit_given = options.text_limit_given;
  batch.walk = options.recursive != 0;
  batch.walk_roots = options.walk_roots;
  batch.walk_root_count = options.walk_root_count;
  batch.walk_all_files = options.all_files != 0;
  batch.walk_one_file_system = options.one_file_system != 0;
  batch.records_status = options.records_status != 0;
  batch.progress = options.progress;
  single_run_words single_run;
  report_request as_batch_reads = batch.report;
  as_batch_reads.text_limit = batch_text_limit(batch);
  words_for_single_run(as_batch_reads, &single_run);
  batch.single_run_words = single_run.words;
  batch.single_run_word_count = single_run.count;
  if (options.files_from != nullptr) {
    bool from_stdin = strcmp(options.files_from, "-") == 0;
    batch.list_name = from_stdin ? "standard input" : options.files_from;
    batch.list_fd =
        from_stdin ? STDIN_FILENO : open(options.files_from, O_RDONLY | O_CLOEXEC);
    if (batch.list_fd < 0) {
      note_on_stderr("Could not open list file ", options.files_from, " - ",
                     strerror(errno), stderr_view);
      return 1;
    }
  }
  int status = run_corpus(batch);
  if (batch.list_fd > STDIN_FILENO)
    close(batch.list_fd);
  return status;
}

// The option that a file word names, as "--json" or "-json", or null.
static const command_option *option_named_by(const char *word) {
  if (word[0] != '-' || word[1] == '\0')
    return nullptr;
  const char *name = word[1] == '-' ? word + 2 : word + 1;
  return name[0] != '\0' ? find_command_option(name) : nullptr;
}

// The first of the file words that names an option, or null; none when "--"
// made them names.
static const char *misplaced_option(const parsed_command_line &parsed, char **argv) {
  if (parsed.ended_by_dashes)
    return nullptr;
  for (int i = 0; i < parsed.file_count; ++i)
    if (option_named_by(argv[parsed.file_words + i]) != nullptr)
      return argv[parsed.file_words + i];
  return nullptr;
}

// The usage errors that only the corpus options can make. A batch's file word
// that is an option's name is an option put after the files: read as an image it
// would fail, and the batch would run without it in a format not asked for.
static bool corpus_usage_error(const parsed_command_line &parsed, char **argv) {
  const run_options &options = parsed.options;
  int file_count = parsed.file_count;
  if (options.stdin_name != nullptr && (options.batch || file_count > 0)) {
    fprintf(stderr,
            "%s: --stdin-name names standard input: it takes no FILE and no corpus "
            "mode\n",
            program_name);
    return true;
  }
  if (!options.batch)
    return file_count > 1;
  if (const char *word = misplaced_option(parsed, argv)) {
    fprintf(stderr,
            "%s: %s after the files is an option: options go before the files, or "
            "`--' before them makes every later word a file name\n",
            program_name, word);
    return true;
  }
  if (options.report.uri != nullptr) {
    fprintf(stderr,
            "%s: --uri names one image; in a batch each report is named by its "
            "input name\n",
            program_name);
    return true;
  }
  if (options.recursive && options.files_from != nullptr) {
    fprintf(stderr, "%s: --recursive walks its directories; it takes no --files-from\n",
            program_name);
    return true;
  }
  return file_count == 0 && options.files_from == nullptr && !options.recursive;
}

// Why a usage error that has no message of its own is one, for a person at a
// terminal. Scripts, whose standard error is no terminal, get the usage line
// alone, as they always have.
// parser_error: the option loop found it.
static void explain_usage_error(const parsed_command_line &parsed, char **argv,
                                bool parser_error) {
  if (!isatty(STDERR_FILENO))
    return;
  if (parsed.lone_dash) {
    fprintf(stderr,
            "%s: `-' names no input: without FILE the image is read from standard "
            "input\n",
            program_name);
  } else if (!parser_error && !parsed.options.batch && parsed.file_count > 1) {
    if (const char *word = misplaced_option(parsed, argv))
      fprintf(stderr, "%s: %s comes after FILE: options go before FILE\n", program_name,
              word);
    else
      fprintf(stderr,
              "%s: %d files given, but one is read: many images are read with --batch "
              "or --files-from\n",
              program_name, parsed.file_count);
  }
}

// Whether the locale's charset is UTF-8. The locale is taken from the environment
// for this alone and put back, so that nothing else the program writes depends
// on it.
static bool locale_is_utf8() {
  bool utf8 =
      setlocale(LC_CTYPE, "") != nullptr && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  setlocale(LC_CTYPE, "C");
  return utf8;
}

// The trust anchors are read before any image: a file that cannot serve would
// otherwise make every signer quietly untrusted.
static bool open_anchor_file(const char *path, terminal_view view) {
  errno = 0;
  switch (open_trust_anchors(path)) {
  case ANCHORS_OPENED:
    return true;
  case ANCHORS_UNREADABLE:
    note_on_stderr("cannot read the trust anchors in ", path, ": ", strerror(errno),
                   view);
    return false;
  case ANCHORS_NO_CERTIFICATE:
    note_on_stderr("", path, " holds no PEM certificate to trust", "", view);
    return false;
  case ANCHORS_NO_MEMORY:
    fprintf(stderr, "%s: out of memory\n", program_name);
    return false;
  }
  return false;
}

// The view of a terminal, the locale asked about once for standard output and
// standard error alike.
static terminal_view terminal_view_here() {
  static int utf8 = -1;
  if (utf8 < 0)
    utf8 = locale_is_utf8() ? 1 : 0;
  return terminal_view{true, utf8 == 1};
}

int main(int argc, char **argv) {
  parsed_command_line parsed = parse_command_line(argc, argv);
  run_options &options = parsed.options;
  bool parser_error = parsed.usage_error != 0;
  if (!parsed.usage_error && !parsed.want_help && !parsed.want_version &&
      corpus_usage_error(parsed, argv))
    parsed.usage_error = 1;
  if (parsed.usage_error) {
    explain_usage_error(parsed, argv, parser_error);
    print_usage();
    return 1;
  }
  if (parsed.want_help || parsed.want_version) {
    print_version();
    if (parsed.want_help)
      print_help();
    return 1;
  }
  // Messages that name files show them safely on a terminal, as reports do; a
  // file of messages gets the names as they are.
  if (isatty(STDERR_FILENO))
    stderr_view = terminal_view_here();
  options.report.message_view = stderr_view;
  if (options.report.trust_anchors != nullptr &&
      !open_anchor_file(options.report.trust_anchors, stderr_view))
    return 1;
  if (options.messages_to != nullptr) {
    image_messages_fd =
        open(options.messages_to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (image_messages_fd < 0) {
      note_on_stderr("Could not open messages file ", options.messages_to, " - ",
                     strerror(errno), stderr_view);
      return 1;
    }
    options.report.message_view = terminal_view{};
  }
  // A report read on a terminal shows its texts safely; see terminal_text.h. Only
  // plain text and the details are for people to read there.
  output_format format = options.report.format;
  if ((format == OUTPUT_TEXT || format == OUTPUT_DETAILS) && isatty(STDOUT_FILENO))
    options.report.terminal = terminal_view_here();
  if (options.batch)
    return run_corpus(options, argv + parsed.file_words, parsed.file_count);
  return run_single_report(options,
                           parsed.file_count == 1 ? argv[parsed.file_words] : nullptr);
}
