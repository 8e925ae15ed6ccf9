/*
 * Turns argv into a parsed_command_line: the report wanted, how to run and which words are left as
 * files. parse_command_line sets the defaults, then for each option word has option_name strip the
 * dashes, finds the table entry and calls its effect. The effects share the one structure the loop
 * passes them; one that refuses its value writes a message and returns false, and the loop records
 * a usage error and stops. Options act in the order given, so a later one replaces what an earlier
 * one set in the same field.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../platform/program_identity.h"
#include "option_effects.h"
#include "option_table.h"
#include "run_options.h"

// Name used in messages when not even argv[0] was given.
static const char FALLBACK_PROGRAM_NAME[] = "tavelin";

// Begins the messages written here, so parse_command_line sets it before it reads any option. From
// then on it points into argv[0], which must stay unchanged while messages can still be written.
const char *program_name = FALLBACK_PROGRAM_NAME;

// More workers than this only cost memory.
constexpr unsigned long MAX_JOBS = 1024;

// Returns a pointer into word, not a copy: "/usr/bin/tavelin" gives "tavelin", and a word without
// a slash comes back whole.
static const char *base_name(const char *word) {
  const char *slash = strrchr(word, '/');
  return slash != nullptr ? slash + 1 : word;
}

// The name the program was started under chooses the starting format, by exact match. A format
// option read later replaces it.
static output_format program_name_mode(const char *name) {
  if (strcmp(name, "ZadIrade.sum") == 0)
    return OUTPUT_SOIF;
  if (strcmp(name, "ZadIrade.rdfsum") == 0)
    return OUTPUT_XRDF;
  return OUTPUT_TEXT;
}

// A positive whole decimal number at the start of word; *end is set after it.
static bool parse_positive(const char *word, unsigned long long *value, char **end) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number. Asking
  // for a digit first refuses these and the empty word.
  if (word[0] < '0' || word[0] > '9')
    return false;
  // strtoull tells of overflow through errno and does not clear it on success, so an old error
  // left there would refuse a good number.
  errno = 0;
  *value = strtoull(word, end, 10);
  return errno == 0 && *value > 0;
}

// A positive whole number, with an optional K, M or G (powers of 1024) after it.
static bool parse_size(const char *word, uint64_t *size) {
  unsigned long long value;
  char *end;
  if (!parse_positive(word, &value, &end))
    return false;
  static const char units[] = "KMG"; // 2^10, 2^20, 2^30
  // strchr also finds the NUL that ends units. Without the test of *end, "10" would match at index
  // 3, be shifted by 40 bits, and end would step past the word.
  const char *unit = *end != '\0' ? strchr(units, *end) : nullptr;
  // K is at index 0 and shifts by 10, M by 20, G by 30: "64M" becomes 64 shifted by 20, or
  // 67108864.
  unsigned shift = unit != nullptr ? 10 * (unsigned)(unit - units + 1) : 0;
  if (unit != nullptr)
    ++end;
  // Refuses anything after the unit, as in "10KB", and a value whose top bits the shift would
  // lose. With G the largest number accepted is 17179869183, which is 2^34 - 1.
  if (*end != '\0' || value > (UINT64_MAX >> shift))
    return false;
  *size = (uint64_t)value << shift;
  return true;
}

// Takes no unit, so "4K" is refused. A number above MAX_JOBS is lowered, not refused: 5000 gives
// 1024. The comparison comes before the cast, which could otherwise cut off high bits.
static bool parse_jobs(const char *word, unsigned *jobs) {
  unsigned long long value;
  char *end;
  if (!parse_positive(word, &value, &end) || *end != '\0')
    return false;
  *jobs = (unsigned)(value < MAX_JOBS ? value : MAX_JOBS);
  return true;
}

// The index of value among the option's choices (blank-separated words), or -1.
static int choice_index(const command_option &option, const char *value) {
  size_t length = strlen(value);
  const char *word = option.argument.choices;
  for (int index = 0; *word != '\0'; ++index) {
    size_t word_length = strcspn(word, " ");
    // Equal lengths make this a match of whole words: among "auto on off", "o" matches nothing and
    // "off" gives 2.
    if (word_length == length && strncmp(word, value, length) == 0)
      return index;
    word += word_length;
    word += strspn(word, " ");
  }
  return -1;
}

// Writes that value is no choice of the option: "invalid WHAT -- VALUE (a, b or c)".
static bool invalid_choice(const command_option &option, const char *what,
                           const char *value) {
  char choices[128] = "";
  size_t used = 0;
  const char *word = option.argument.choices;
  for (int index = 0; *word != '\0' && used < sizeof choices; ++index) {
    int word_length = (int)strcspn(word, " ");
    const char *rest = word + word_length + strspn(word + word_length, " ");
    // For "auto on off" this builds "auto, on or off"; rest at its end marks the last word.
    const char *separator = index == 0 ? "" : *rest == '\0' ? " or " : ", ";
    int written = snprintf(choices + used, sizeof choices - used, "%s%.*s", separator,
                           word_length, word);
    // snprintf returns the length it wanted, so used can pass the buffer's size when the text is
    // cut. The loop condition then ends the loop before sizeof choices - used can wrap round.
    used += written > 0 ? (size_t)written : 0;
    word = rest;
  }
  fprintf(stderr, "%s: invalid %s -- %s (%s)\n", program_name, what, value, choices);
  return false;
}

// Serves every format option; only the entry's format tells them apart.
bool set_format(parsed_command_line *parsed, const command_option &option, const char *) {
  parsed->options.report.format = option.format;
  return true;
}

bool set_all(parsed_command_line *parsed, const command_option &, const char *) {
  parsed->options.report.all = 1;
  return true;
}

bool set_quiet(parsed_command_line *parsed, const command_option &, const char *) {
  parsed->options.report.quiet = 1;
  return true;
}

bool set_uri(parsed_command_line *parsed, const command_option &, const char *value) {
  parsed->options.report.uri = value;
  return true;
}

bool set_cut_texts(parsed_command_line *parsed, const command_option &, const char *) {
  parsed->options.report.cut_texts = true;
  return true;
}

bool set_text_limit(parsed_command_line *parsed, const command_option &,
                    const char *value) {
  run_options &options = parsed->options;
  // Set for "none" too, which otherwise could not be told from no option at all, as both leave
  // NO_TEXT_LIMIT.
  options.text_limit_given = true;
  if (strcmp(value, "none") == 0) {
    options.report.text_limit = NO_TEXT_LIMIT;
    return true;
  }
  if (!parse_size(value, &options.report.text_limit)) {
    fprintf(stderr, "%s: invalid text limit -- %s (bytes, or a number with K, M or G)\n",
            program_name, value);
    return false;
  }
  return true;
}

bool set_trust_anchors(parsed_command_line *parsed, const command_option &,
                       const char *value) {
  parsed->options.report.trust_anchors = value;
  return true;
}

bool set_stdin_name(parsed_command_line *parsed, const command_option &,
                    const char *value) {
  parsed->options.stdin_name = value;
  return true;
}

bool set_no_hints(parsed_command_line *parsed, const command_option &, const char *) {
  parsed->options.no_hints = 1;
  return true;
}

// The loop calls effect without a test and entry_is_whole refuses a null one, so the entry needs
// this function.
bool set_batch(parsed_command_line *, const command_option &, const char *) {
  return true;
}

bool set_messages_to(parsed_command_line *parsed, const command_option &,
                     const char *value) {
  parsed->options.messages_to = value;
  return true;
}

bool set_files_from(parsed_command_line *parsed, const command_option &,
                    const char *value) {
  parsed->options.files_from = value;
  return true;
}

bool set_null_separated(parsed_command_line *parsed, const command_option &,
                        const char *) {
  parsed->options.null_separated = 1;
  return true;
}

bool set_jobs(parsed_command_line *parsed, const command_option &, const char *value) {
  if (!parse_jobs(value, &parsed->options.jobs)) {
    fprintf(stderr, "%s: invalid number of jobs -- %s (a positive whole number)\n",
            program_name, value);
    return false;
  }
  return true;
}

bool add_walk_root(parsed_command_line *parsed, const command_option &,
                   const char *value) {
  run_options &options = parsed->options;
  // The count is also the index of the next free slot, so it must be tested before the write
  // below.
  if (options.walk_root_count == MAX_RECURSIVE_OPTIONS) {
    fprintf(stderr,
            "%s: too many --recursive options (at most %d; name further "
            "directories after the options)\n",
            program_name, MAX_RECURSIVE_OPTIONS);
    return false;
  }
  options.recursive = 1;
  options.walk_roots[options.walk_root_count++] = value;
  return true;
}

bool set_all_files(parsed_command_line *parsed, const command_option &, const char *) {
  parsed->options.all_files = 1;
  return true;
}

bool set_one_file_system(parsed_command_line *parsed, const command_option &,
                         const char *) {
  parsed->options.one_file_system = 1;
  return true;
}

bool set_status(parsed_command_line *parsed, const command_option &option,
                const char *value) {
  switch (choice_index(option, value)) { // the entry's choices: records complete
  case 0:
    parsed->options.records_status = 1;
    return true;
  case 1:
    parsed->options.records_status = 0;
    return true;
  }
  // Reached when choice_index gives -1, and also for a choice added to the entry without a case
  // here.
  return invalid_choice(option, "status mode", value);
}

bool set_progress(parsed_command_line *parsed, const command_option &option,
                  const char *value) {
  switch (choice_index(option, value)) { // the entry's choices: auto on off
  case 0:
    parsed->options.progress = PROGRESS_WHEN_TERMINAL;
    return true;
  case 1:
    parsed->options.progress = PROGRESS_SHOWN;
    return true;
  case 2:
    parsed->options.progress = PROGRESS_HIDDEN;
    return true;
  }
  return invalid_choice(option, "progress setting", value);
}

bool want_help(parsed_command_line *parsed, const command_option &, const char *) {
  parsed->want_help = 1;
  return true;
}

bool want_version(parsed_command_line *parsed, const command_option &, const char *) {
  parsed->want_version = 1;
  return true;
}

// The option name of an option word, or null when the word ends the options: not
// an option, "-" alone (a usage error) or "--" (dropped).
static const char *option_name(parsed_command_line *parsed, char **argv, int *next) {
  const char *word = argv[*next];
  if (word[0] != '-')
    return nullptr;
  if (word[1] == '\0') {
    parsed->usage_error = 1;
    parsed->lone_dash = 1;
    return nullptr;
  }
  // The rest of the word is one name, never a row of single letters: "-json" is the same as
  // "--json".
  if (word[1] != '-')
    return word + 1;
  if (word[2] == '\0') {
    ++*next; // "--" ends the options
    parsed->ended_by_dashes = 1;
    return nullptr;
  }
  return word + 2;
}

parsed_command_line parse_command_line(int argc, char **argv) {
  parsed_command_line parsed{};
  report_request &report = parsed.options.report;
  report.in = stdin;
  report.in_fd = -1;
  report.input_name = "stdin";
  report.uri = nullptr;
  report.text_limit = NO_TEXT_LIMIT;

  int next = 0;
  // argc may be 0, and argv[0] is then null, which base_name must not be given; the fallback name
  // stays.
  if (argc > 0) {
    program_name = base_name(argv[0]);
    next = 1;
  }
  report.format = program_name_mode(program_name);

  while (next < argc) {
    const char *name = option_name(&parsed, argv, &next);
    if (name == nullptr)
      break;
    const command_option *option = find_command_option(name);
    if (option == nullptr) {
      fprintf(stderr, "%s: invalid option -- %s\n", program_name, name);
      parsed.usage_error = 1;
      break;
    }
    ++next;
    const char *value = nullptr;
    if (option->argument.name != nullptr) {
      if (next >= argc) {
        fprintf(stderr, "%s: option --%s requires an argument\n", program_name,
                option->name);
        parsed.usage_error = 1;
        break;
      }
      // Taken whatever it looks like: after --uri, the word "--json" is the URI and sets no
      // format.
      value = argv[next++];
    }
    if (!option->effect(&parsed, *option, value)) {
      parsed.usage_error = 1;
      break;
    }
    // Comes after the effect, so an option whose value was refused does not turn the corpus mode
    // on.
    if (option->flags & OPTION_CORPUS)
      parsed.options.batch = 1;
    if (option->flags & OPTION_FINAL)
      break;
  }
  parsed.file_words = next;
  // Words left unread count as files, also after a final option: "tavelin --help x" gives
  // file_words 2 and file_count 1.
  parsed.file_count = argc > next ? argc - next : 0;
  return parsed;
}
