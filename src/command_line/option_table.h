// The options of the command line, one entry each: the option loop looks names up
// here and --help lists them from here, so neither keeps a list of its own.
#ifndef TAVELIN_OPTION_TABLE_H
#define TAVELIN_OPTION_TABLE_H

#include <cstddef>

#include "../report_writer/report_writer.h"

// What an option sets once its name is matched.
enum option_effect {
  OPTION_FORMAT,         // the report format, to the entry's format
  OPTION_QUIET,          // no banner in plain text
  OPTION_ALL,            // the image summary items
  OPTION_URI,            // the URI of the report, to the next word
  OPTION_BATCH,          // corpus mode over the file words
  OPTION_FILES_FROM,     // corpus mode, with the list named by the next word
  OPTION_NULL_SEPARATED, // names in the list end with NUL
  OPTION_JOBS,           // images read at the same time, from the next word
  OPTION_TEXT_LIMIT,     // the bound on an image's text, from the next word
  OPTION_CUT_TEXTS,      // texts past the bound are cut, the image kept
  OPTION_TRUST_ANCHORS,  // the PEM file of trusted credential signers, the next word
  OPTION_RECURSIVE,      // corpus mode: walk the next word, and the file words
  OPTION_ALL_FILES,      // the walk takes every regular file
  OPTION_SAME_DEVICE,    // the walk stays on each directory's file system
  OPTION_STATUS,         // what the exit status counts, from the next word
  OPTION_PROGRESS,       // the progress line and summary, from the next word
  OPTION_HELP,           // the version line and the help text; ends the options
  OPTION_VERSION,        // the version line; ends the options
};

struct command_option {
  const char *name;     // as written after its one or two dashes, matched whole
  const char *argument; // what --help calls the next word it takes; null for none
  option_effect effect;
  output_format format; // the format that OPTION_FORMAT sets
  bool extension;       // listed after the summariser's original options in --help
  const char *help;     // the description in --help
};

// In the order --help lists them.
extern const command_option COMMAND_OPTIONS[];
extern const size_t COMMAND_OPTION_COUNT;

// The option of that name, or null when there is none.
const command_option *find_command_option(const char *name);

#endif
