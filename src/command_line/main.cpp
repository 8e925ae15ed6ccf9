// Entry point: command line, help/version/usage texts, opening the input, and the
// hand-off to the report run.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <png.h>
#include <zlib.h>

#include "../report_run/report_run.h"
#include "run_options.h"

static void print_usage() {
  fprintf(stderr, "Try `%s --help' for more information\n", program_name);
}

static void print_version() {
  fprintf(stderr, "%s %s (built with libpng %s and zlib %s)\n", program_name,
          PROGRAM_VERSION, PNG_LIBPNG_VER_STRING, ZLIB_VERSION);
}

static void print_help() {
  fprintf(stderr, "USAGE: %s [OPTIONS]... FILE\n", program_name);
  fputs("Display metadata information from a PNG image in FILE\n\n"
        "  --all          output information about image size etc.\n"
        "  --html         format output in HTML format\n"
        "  --quiet        suppress output of banner\n"
        "  --soif         format output in SOIF format\n"
        "  --uri URI      set the URI for SOIF and XML/RDF formats\n"
        "  --xrdf         format output in XML/RDF format\n"
        "  --help         display this help and exit\n"
        "  --version      output version information and exit\n"
        "\n"
        "tavelin reads one PNG image and reports its text chunks and time.\n"
        "It is free software; see the README that comes with it.\n",
        stderr);
}

int main(int argc, char **argv) {
  parsed_command_line parsed = parse_command_line(argc, argv);
  run_options &options = parsed.options;

  if (!parsed.usage_error && !parsed.want_help && !parsed.want_version) {
    if (parsed.file_count == 1) {
      options.input_name = argv[parsed.file_words];
      options.in = fopen(options.input_name, "rb");
      if (options.in == nullptr) {
        int open_error = errno;
        fprintf(stderr, "%s: Could not open input file %s - ", program_name,
                options.input_name);
        fflush(stderr);
        fprintf(stderr, "%s\n", strerror(open_error));
        return 1;
      }
    } else if (parsed.file_count > 1) {
      parsed.usage_error = 1;
    }
  }
  if (parsed.usage_error) {
    print_usage();
    return 1;
  }
  if (parsed.want_help || parsed.want_version) {
    print_version();
    if (parsed.want_help)
      print_help();
    return 1;
  }
  run_report(options);
}
