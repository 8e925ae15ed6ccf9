#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../platform/program_identity.h"
#include "option_table.h"
#include "run_options.h"

// Name used in messages when not even argv[0] was given.
static const char FALLBACK_PROGRAM_NAME[] = "tavelin";

const char *program_name = FALLBACK_PROGRAM_NAME;

// More workers than this only cost memory.
constexpr unsigned long MAX_JOBS = 1024;

static const char *base_name(const char *word) {
  const char *slash = strrchr(word, '/');
  return slash != nullptr ? slash + 1 : word;
}

static output_format program_name_mode(const char *name) {
  if (strcmp(name, "ZadIrade.sum") == 0)
    return OUTPUT_SOIF;
  if (strcmp(name, "ZadIrade.rdfsum") == 0)
    return OUTPUT_XRDF;
  return OUTPUT_TEXT;
}

// A positive whole decimal number at the start of word; *end is set after it.
static bool parse_positive(const char *word, unsigned long long *value, char **end) {
  if (word[0] < '0' || word[0] > '9')
    return false;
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
  const char *unit = *end != '\0' ? strchr(units, *end) : nullptr;
  unsigned shift = unit != nullptr ? 10 * (unsigned)(unit - units + 1) : 0;
  if (unit != nullptr)
    ++end;
  if (*end != '\0' || value > (UINT64_MAX >> shift))
    return false;
  *size = (uint64_t)value << shift;
  return true;
}

static bool parse_jobs(const char *word, unsigned *jobs) {
  unsigned long long value;
  char *end;
  if (!parse_positive(word, &value, &end) || *end != '\0')
    return false;
  *jobs = (unsigned)(value < MAX_JOBS ? value : MAX_JOBS);
  return true;
}

// Sets what the option sets, from value when it takes one; false, with the message
// written, when value is not one it takes.
static bool apply_option(run_options *options, const command_option &option,
                         const char *value) {
  report_request &report = options->report;
  switch (option.effect) {
  case OPTION_FORMAT:
    report.format = option.format;
    break;
  case OPTION_QUIET:
    report.quiet = 1;
    break;
  case OPTION_ALL:
    report.all = 1;
    break;
  case OPTION_URI:
    report.uri = value;
    break;
  case OPTION_BATCH:
    options->batch = 1;
    break;
  case OPTION_FILES_FROM:
    options->files_from = value;
    options->batch = 1;
    break;
  case OPTION_NULL_SEPARATED:
    options->null_separated = 1;
    break;
  case OPTION_TRUST_ANCHORS:
    options->report.trust_anchors = value;
    break;
  case OPTION_JOBS:
    if (!parse_jobs(value, &options->jobs)) {
      fprintf(stderr, "%s: invalid number of jobs -- %s (a positive whole number)\n",
              program_name, value);
      return false;
    }
    break;
  case OPTION_TEXT_LIMIT:
    options->text_limit_given = true;
    if (strcmp(value, "none") == 0) {
      report.text_limit = NO_TEXT_LIMIT;
      break;
    }
    if (!parse_size(value, &report.text_limit)) {
      fprintf(stderr,
              "%s: invalid text limit -- %s (bytes, or a number with K, M or G)\n",
              program_name, value);
      return false;
    }
    break;
  case OPTION_CUT_TEXTS:
    report.cut_texts = true;
    break;
  case OPTION_RECURSIVE:
    if (options->walk_root_count == MAX_RECURSIVE_OPTIONS) {
      fprintf(stderr,
              "%s: too many --recursive options (at most %d; name further "
              "directories after the options)\n",
              program_name, MAX_RECURSIVE_OPTIONS);
      return false;
    }
    options->recursive = 1;
    options->batch = 1;
    options->walk_roots[options->walk_root_count++] = value;
    break;
  case OPTION_ALL_FILES:
    options->all_files = 1;
    break;
  case OPTION_SAME_DEVICE:
    options->one_file_system = 1;
    break;
  case OPTION_STATUS:
    if (strcmp(value, "records") != 0 && strcmp(value, "complete") != 0) {
      fprintf(stderr, "%s: invalid status mode -- %s (records or complete)\n",
              program_name, value);
      return false;
    }
    options->records_status = strcmp(value, "records") == 0;
    break;
  case OPTION_PROGRESS:
    if (strcmp(value, "auto") == 0)
      options->progress = PROGRESS_WHEN_TERMINAL;
    else if (strcmp(value, "on") == 0)
      options->progress = PROGRESS_SHOWN;
    else if (strcmp(value, "off") == 0)
      options->progress = PROGRESS_HIDDEN;
    else {
      fprintf(stderr, "%s: invalid progress setting -- %s (auto, on or off)\n",
              program_name, value);
      return false;
    }
    break;
  case OPTION_HELP:
  case OPTION_VERSION:
    break; // the option loop ends at them
  }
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
    if (option->effect == OPTION_HELP || option->effect == OPTION_VERSION) {
      (option->effect == OPTION_HELP ? parsed.want_help : parsed.want_version) = 1;
      break;
    }
    ++next;
    const char *value = nullptr;
    if (option->argument != nullptr) {
      if (next >= argc) {
        fprintf(stderr, "%s: option --%s requires an argument\n", program_name,
                option->name);
        parsed.usage_error = 1;
        break;
      }
      value = argv[next++];
    }
    if (!apply_option(&parsed.options, *option, value)) {
      parsed.usage_error = 1;
      break;
    }
  }
  parsed.file_words = next;
  parsed.file_count = argc > next ? argc - next : 0;
  return parsed;
}
