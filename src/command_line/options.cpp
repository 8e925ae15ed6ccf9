#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../report_writer/program_identity.h"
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

// An option that takes the next word; false, with the message written, when the
// word is not a value it takes.
static bool apply_valued_option(run_options *options, const char *name,
                                const char *value) {
  if (strcmp(name, "uri") == 0) {
    options->report.uri = value;
  } else if (strcmp(name, "files-from") == 0) {
    options->files_from = value;
    options->batch = 1;
  } else if (strcmp(name, "trust-anchors") == 0) {
    options->report.trust_anchors = value;
  } else if (strcmp(name, "jobs") == 0) {
    if (!parse_jobs(value, &options->jobs)) {
      fprintf(stderr, "%s: invalid number of jobs -- %s (a positive whole number)\n",
              program_name, value);
      return false;
    }
  } else if (!parse_size(value, &options->report.text_limit)) {
    fprintf(stderr, "%s: invalid text limit -- %s (bytes, or a number with K, M or G)\n",
            program_name, value);
    return false;
  }
  return true;
}

static bool takes_value(const char *name) {
  return strcmp(name, "uri") == 0 || strcmp(name, "files-from") == 0 ||
         strcmp(name, "jobs") == 0 || strcmp(name, "text-limit") == 0 ||
         strcmp(name, "trust-anchors") == 0;
}

// An option without a value; false, with the message written, for a name that is
// no option.
static bool apply_flag_option(run_options *options, const char *name) {
  report_request &report = options->report;
  if (strcmp(name, "soif") == 0)
    report.format = OUTPUT_SOIF;
  else if (strcmp(name, "html") == 0)
    report.format = OUTPUT_HTML;
  else if (strcmp(name, "xrdf") == 0)
    report.format = OUTPUT_XRDF;
  else if (strcmp(name, "json") == 0)
    report.format = OUTPUT_JSON;
  else if (strcmp(name, "quiet") == 0)
    report.quiet = 1;
  else if (strcmp(name, "all") == 0)
    report.all = 1;
  else if (strcmp(name, "batch") == 0)
    options->batch = 1;
  else if (strcmp(name, "null") == 0)
    options->null_separated = 1;
  else {
    fprintf(stderr, "%s: invalid option -- %s\n", program_name, name);
    return false;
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
    return nullptr;
  }
  if (word[1] != '-')
    return word + 1;
  if (word[2] == '\0') {
    ++*next; // "--" ends the options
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
    if (strcmp(name, "help") == 0 || strcmp(name, "version") == 0) {
      (name[0] == 'h' ? parsed.want_help : parsed.want_version) = 1;
      break;
    }
    ++next;
    bool applied;
    if (takes_value(name)) {
      if (next >= argc) {
        fprintf(stderr, "%s: option --%s requires an argument\n", program_name, name);
        parsed.usage_error = 1;
        break;
      }
      applied = apply_valued_option(&parsed.options, name, argv[next++]);
    } else {
      applied = apply_flag_option(&parsed.options, name);
    }
    if (!applied) {
      parsed.usage_error = 1;
      break;
    }
  }
  parsed.file_words = next;
  parsed.file_count = argc > next ? argc - next : 0;
  return parsed;
}
