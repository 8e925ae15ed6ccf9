// The options of the command line, one entry each, holding everything about its
// option: its names, the word it takes, its line in --help, its paragraph in the
// manual and what it does. The option loop (options.cpp) looks names up here and
// applies the entry's effect; --help (main.cpp) prints the help lines; the option
// documents (option_docs.cpp) write the manual's option list, the completion's
// option data and the README's option table from it.
#ifndef TAVELIN_OPTION_TABLE_H
#define TAVELIN_OPTION_TABLE_H

#include <cstddef>

#include "../report_writer/report_writer.h"

struct command_option;
struct parsed_command_line;

// What an option does once its name is matched: value is the next word when the
// option takes one, null otherwise. False, with the message written, when value is
// not one the option takes. Each effect is a function of option_effects.h.
typedef bool (*option_effect)(parsed_command_line *parsed, const command_option &option,
                              const char *value);

// What the word after an option is; the completion offers what fits it.
enum option_value {
  VALUE_NONE,   // the option takes no word
  VALUE_TEXT,   // free text (a URI, a number, a size): nothing to offer
  VALUE_PATH,   // the name of a file or a directory
  VALUE_CHOICE, // one of the words of the argument's choices
};

struct option_argument {
  const char *name;    // what --help and the manual call the word; null for none
  option_value value;  // VALUE_NONE exactly when name is null
  const char *choices; // VALUE_CHOICE: the words it may be, blank-separated; else null
};

constexpr option_argument NO_ARGUMENT = {nullptr, VALUE_NONE, nullptr};

// Flags of an entry.
constexpr unsigned OPTION_EXTENSION = 1; // listed after the summariser's original
                                         // options in --help
constexpr unsigned OPTION_CORPUS = 2;    // makes the run a corpus run: the option loop
                                         // sets it after the effect
constexpr unsigned OPTION_FINAL = 4;     // the option loop ends at it: no word after
                                         // it is read

struct command_option {
  const char *name;       // written after one or two dashes, matched whole
  const char *short_name; // a second name, matched the same way; null for none
  option_argument argument;
  unsigned flags; // OPTION_EXTENSION, OPTION_CORPUS, OPTION_FINAL
  // Set in each entry of COMMAND_OPTIONS (option_table.cpp) to one of the
  // functions of option_effects.h; only the option loop calls it.
  option_effect effect;
  output_format format; // the format that the effect set_format sets
  const char *help;     // the description in --help, one line
  // The manual's paragraph, as plain text: sentences end with '\n'; `text` is a
  // literal the user writes or sees (bold in the manual), *text* a placeholder
  // such as *FILE* (italic). Nothing else is markup.
  const char *long_help;
};

// In the order --help lists them.
extern const command_option COMMAND_OPTIONS[];
extern const size_t COMMAND_OPTION_COUNT;

// The option of that name (its name or its short name), or null when there is none.
const command_option *find_command_option(const char *name);

#endif
