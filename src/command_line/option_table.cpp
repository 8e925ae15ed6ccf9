#include "option_table.h"

#include <cstring>

// The first eight are the summariser's original options, with the help lines it has
// always printed, in the same order; the options added since follow them. constexpr,
// so that the table is data the program starts with, never code run before main.
constexpr command_option COMMAND_OPTIONS[] = {
    {"all", nullptr, OPTION_ALL, OUTPUT_TEXT, false,
     "output information about image size etc."},
    {"html", nullptr, OPTION_FORMAT, OUTPUT_HTML, false, "format output in HTML format"},
    {"quiet", nullptr, OPTION_QUIET, OUTPUT_TEXT, false, "suppress output of banner"},
    {"soif", nullptr, OPTION_FORMAT, OUTPUT_SOIF, false, "format output in SOIF format"},
    {"uri", "URI", OPTION_URI, OUTPUT_TEXT, false,
     "set the URI for SOIF and XML/RDF formats"},
    {"xrdf", nullptr, OPTION_FORMAT, OUTPUT_XRDF, false,
     "format output in XML/RDF format"},
    {"help", nullptr, OPTION_HELP, OUTPUT_TEXT, false, "display this help and exit"},
    {"version", nullptr, OPTION_VERSION, OUTPUT_TEXT, false,
     "output version information and exit"},
    {"json", nullptr, OPTION_FORMAT, OUTPUT_JSON, true,
     "format output as JSON Lines, one line per image"},
    {"details", nullptr, OPTION_FORMAT, OUTPUT_DETAILS, true,
     "list everything the image holds, grouped, for people"},
    {"text-limit", "SIZE", OPTION_TEXT_LIMIT, OUTPUT_TEXT, true,
     "fail an image with over SIZE bytes of text (K, M, G)"},
    {"cut-texts", nullptr, OPTION_CUT_TEXTS, OUTPUT_TEXT, true,
     "cut texts past --text-limit instead of failing"},
    {"trust-anchors", "FILE", OPTION_TRUST_ANCHORS, OUTPUT_TEXT, true,
     "trusted signers of content credentials (PEM)"},
    {"batch", nullptr, OPTION_BATCH, OUTPUT_TEXT, true,
     "corpus mode: every FILE is an image"},
    {"files-from", "LIST", OPTION_FILES_FROM, OUTPUT_TEXT, true,
     "corpus mode: image names from LIST (- for stdin)"},
    {"null", nullptr, OPTION_NULL_SEPARATED, OUTPUT_TEXT, true,
     "names in LIST end with NUL, not newline"},
    {"jobs", "N", OPTION_JOBS, OUTPUT_TEXT, true,
     "images read at the same time (default: processors)"},
    {"recursive", "DIR", OPTION_RECURSIVE, OUTPUT_TEXT, true,
     "corpus mode: walk DIR, and each FILE, for *.png (-r)"},
    {"all-files", nullptr, OPTION_ALL_FILES, OUTPUT_TEXT, true,
     "with --recursive: every regular file, not *.png only"},
    {"one-file-system", nullptr, OPTION_SAME_DEVICE, OUTPUT_TEXT, true,
     "with --recursive: stay on each directory's file system"},
    {"status", "MODE", OPTION_STATUS, OUTPUT_TEXT, true,
     "corpus mode: records (0 when all written) or complete"},
    {"progress", "WHEN", OPTION_PROGRESS, OUTPUT_TEXT, true,
     "corpus mode: progress: auto (a terminal), on, off"},
};

constexpr size_t COMMAND_OPTION_COUNT =
    sizeof COMMAND_OPTIONS / sizeof COMMAND_OPTIONS[0];

// Short names that stand for an option of the table: -r as tar, grep and cp take it.
struct option_alias {
  const char *alias;
  const char *name;
};
constexpr option_alias OPTION_ALIASES[] = {{"r", "recursive"}};

const command_option *find_command_option(const char *name) {
  for (const option_alias &alias : OPTION_ALIASES)
    if (strcmp(alias.alias, name) == 0)
      name = alias.name;
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i)
    if (strcmp(COMMAND_OPTIONS[i].name, name) == 0)
      return &COMMAND_OPTIONS[i];
  return nullptr;
}
