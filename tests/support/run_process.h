// Runs the built tavelin binary with a chosen argv (argv[0] included), feeding
// standard input and capturing standard output, standard error and the status.
#ifndef TAVELIN_TEST_RUN_PROCESS_H
#define TAVELIN_TEST_RUN_PROCESS_H

#include <cstdio>
#include <string>
#include <vector>

struct process_result {
  std::string out;
  std::string err;
  int status; // exit status, or 128 + signal number
};

// Where the tool's standard output goes: captured into process_result::out, a
// device on which every write fails, or nowhere (descriptor 1 closed).
enum class standard_output { captured, full_device, closed };

process_result run_tavelin(const std::vector<std::string> &argv,
                           const std::string &input = "", const std::string &cwd = "",
                           standard_output output = standard_output::captured);

// A fresh directory for files a test writes; removed at process exit.
std::string scratch_directory();
std::string write_scratch_file(const std::string &name, const std::string &bytes);

// Everything left on the stream.
std::string read_stream(FILE *stream);

// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::string &path);

#endif
