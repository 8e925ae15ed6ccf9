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
};

constexpr size_t COMMAND_OPTION_COUNT =
    sizeof COMMAND_OPTIONS / sizeof COMMAND_OPTIONS[0];

const command_option *find_command_option(const char *name) {
  for (size_t i = 0; i < COMMAND_OPTION_COUNT; ++i)
    if (strcmp(COMMAND_OPTIONS[i].name, name) == 0)
      return &COMMAND_OPTIONS[i];
  return nullptr;
}
