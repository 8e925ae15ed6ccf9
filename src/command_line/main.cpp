// Entry point: command line, help/version/usage texts, opening the input, and the
// hand-off to the report run.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <png.h>
#include <zlib.h>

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

// One report: the whole of it goes to the kernel in one write, then its messages.
static int run_single_report(const report_request &request) {
  // A person who runs the tool without a file would otherwise wait for input that
  // never comes; a script's standard input is no terminal and never sees this.
  if (request.in == stdin && isatty(STDIN_FILENO))
    fprintf(stderr, "%s: reading a PNG image from standard input (see `%s --help')\n",
            program_name, program_name);
  output_buffer report{}, messages{};
  stream_buffer(&report, STDOUT_FILENO);
  int status = run_report(request, &report, &messages);
  int write_error = flush_streamed(&report);
  if (write_error == 0 && report.out_of_memory)
    write_error = ENOMEM;
  (void)write_buffer(STDERR_FILENO, messages);
  // A report lost to a full disk or a closed descriptor is no complete report, and
  // callers take status 0 to mean one.
  if (status == 0 && write_error != 0) {
    fprintf(stderr, "%s: write error: %s\n", program_name, strerror(write_error));
    status = 1;
  }
  release_buffer(&report);
  release_buffer(&messages);
  return status;
}

int main(int argc, char **argv) {
  parsed_command_line parsed = parse_command_line(argc, argv);
  report_request &request = parsed.options.report;

  if (!parsed.usage_error && !parsed.want_help && !parsed.want_version) {
    if (parsed.file_count == 1) {
      request.input_name = argv[parsed.file_words];
      request.in = fopen(request.input_name, "rb");
      if (request.in == nullptr) {
        int open_error = errno;
        fprintf(stderr, "%s: Could not open input file %s - ", program_name,
                request.input_name);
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
  return run_single_report(request);
}
