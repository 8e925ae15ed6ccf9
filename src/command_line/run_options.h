// The parsed command line that the report run consumes.
#ifndef TAVELIN_RUN_OPTIONS_H
#define TAVELIN_RUN_OPTIONS_H

#include <cstdio>

#include "../report_writer/report_writer.h"

struct run_options {
  FILE *in;               // open input, owned by the run from the hand-off on
  FILE *out;              // always standard output
  const char *input_name; // the file word as typed, or "stdin"
  output_format format;
  int quiet;
  int all;
  const char *uri; // null when "--uri" was not given
};

// What the option loop found; the words from file_words on are file words.
struct parsed_command_line {
  run_options options;
  int usage_error;
  int want_help;
  int want_version;
  int file_words; // index of the first file word in argv
  int file_count; // number of file words
};

// Sets program_name from argv[0] and runs the option loop. Writes the
// invalid-option and missing-argument messages; opens nothing.
parsed_command_line parse_command_line(int argc, char **argv);

#endif
