#include <cstring>

#include "run_options.h"

// Name used in messages when not even argv[0] was given.
static const char FALLBACK_PROGRAM_NAME[] = "tavelin";

const char *program_name = FALLBACK_PROGRAM_NAME;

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

parsed_command_line parse_command_line(int argc, char **argv) {
  parsed_command_line parsed{};
  report_request &report = parsed.options.report;
  report.in = stdin;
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
    const char *word = argv[next];
    if (word[0] != '-')
      break;
    if (word[1] == '\0') {
      parsed.usage_error = 1;
      break;
    }
    const char *name;
    if (word[1] != '-') {
      name = word + 1;
    } else if (word[2] == '\0') {
      ++next; // "--" ends the options
      break;
    } else {
      name = word + 2;
    }

    if (strcmp(name, "help") == 0) {
      parsed.want_help = 1;
      break;
    }
    if (strcmp(name, "version") == 0) {
      parsed.want_version = 1;
      break;
    }
    ++next;
    if (strcmp(name, "uri") == 0) {
      if (next >= argc) {
        fprintf(stderr, "%s: option --uri requires an argument\n", program_name);
        parsed.usage_error = 1;
        break;
      }
      report.uri = argv[next++];
    } else if (strcmp(name, "soif") == 0) {
      report.format = OUTPUT_SOIF;
    } else if (strcmp(name, "html") == 0) {
      report.format = OUTPUT_HTML;
    } else if (strcmp(name, "xrdf") == 0) {
      report.format = OUTPUT_XRDF;
    } else if (strcmp(name, "quiet") == 0) {
      report.quiet = 1;
    } else if (strcmp(name, "all") == 0) {
      report.all = 1;
    } else {
      fprintf(stderr, "%s: invalid option -- %s\n", program_name, name);
      parsed.usage_error = 1;
      break;
    }
  }
  parsed.file_words = next;
  parsed.file_count = argc > next ? argc - next : 0;
  return parsed;
}
