// The parsed command line.
#ifndef TAVELIN_RUN_OPTIONS_H
#define TAVELIN_RUN_OPTIONS_H

#include "../corpus_run/corpus_run.h"
#include "../report_run/report_run.h"

// The --recursive options one command line may hold; further directories follow
// the options as file words.
constexpr int MAX_RECURSIVE_OPTIONS = 64;

struct run_options {
  // The input, its name, the format and the flags, as the run takes them. The
  // input is standard input and its name "stdin" until a file word names another.
  report_request report;
  // --stdin-name: standard input is read as the file of this name; null if not given.
  const char *stdin_name;
  int no_hints; // --no-hints: nothing on standard error of what plain text left out
  // Corpus mode: every file word is an image, and so is every name in the list.
  int batch;
  const char *files_from; // the list of names, "-" for standard input; null if none
  int null_separated;     // names in the list end with NUL instead of a newline
  unsigned jobs;          // images read at the same time; 0 for the processors
  bool text_limit_given;  // --text-limit, none included: no corpus default then
  // --recursive: its directories, in order (the file words follow them).
  int recursive;
  const char *walk_roots[MAX_RECURSIVE_OPTIONS];
  int walk_root_count;
  int all_files;       // the walk takes every regular file
  int one_file_system; // the walk stays on each directory's file system
  int records_status;  // --status records
  corpus_progress progress;
  const char *messages_to; // --messages-to: the file of the images' messages
};

// What the option loop found; the words from file_words on are file words.
struct parsed_command_line {
  run_options options;
  int usage_error;
  int want_help;
  int want_version;
  int file_words; // index of the first file word in argv
  int file_count; // number of file words
  // The options ended at "--", so every file word is a name whatever it looks like.
  int ended_by_dashes;
  // The usage error is the word "-" alone among the options.
  int lone_dash;
};

// Sets program_name from argv[0] and runs the option loop. Writes the
// invalid-option, missing-argument and invalid-value messages; opens nothing.
parsed_command_line parse_command_line(int argc, char **argv);

#endif
