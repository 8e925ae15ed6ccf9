// Runs a program for a test: the built tavelin binary by default, or any command.
// The caller picks argv (argv[0] included), standard input (bytes fed through a
// pipe, a file, or a descriptor of its own), where standard output goes, the
// working directory, resource limits and a wall-clock timeout; standard output,
// standard error, the status and the peak memory come back.
#ifndef TAVELIN_TEST_RUN_PROCESS_H
#define TAVELIN_TEST_RUN_PROCESS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct process_result {
  std::string out;
  std::string err;
  int status = 0;           // exit status, or 128 + signal number
  bool timed_out = false;   // killed when the timeout ran out
  long peak_memory_kib = 0; // the process's peak resident memory
};

// Where standard output goes: captured into process_result::out, into the file
// process_request::output_path (created or truncated; /dev/full makes every write
// fail), or nowhere (descriptor 1 closed).
enum class standard_output { captured, file, closed };

struct process_request {
  std::vector<std::string> argv; // argv[0] included
  std::string binary;            // what runs; empty for the built tavelin (static)
  // Standard input: a descriptor of the caller's (a file or a pipe it shares with
  // the process), else the file at input_path, else the bytes of input through a
  // pipe (none: the process reads the end of its input at once).
  int input_fd = -1;
  std::string input_path;
  std::string input;
  standard_output output = standard_output::captured;
  std::string output_path;
  std::string cwd;                  // empty: the test's own
  uint64_t address_space_bytes = 0; // RLIMIT_AS; 0 for no limit
  unsigned cpu_seconds = 0;         // RLIMIT_CPU; 0 for no limit
  unsigned timeout_seconds = 0;     // wall clock, then SIGKILL; 0 for none
  // A command that runs the binary, as valgrind and its options. It names the
  // binary by its path in the binary's argv[0]; argv[0] is then left unused.
  std::vector<std::string> wrapper;
};

process_result run_process(const process_request &request);

// The built tavelin with argv, input bytes on standard input, a working directory
// and where standard output goes.
process_result run_tavelin(const std::vector<std::string> &argv,
                           const std::string &input = "", const std::string &cwd = "",
                           standard_output output = standard_output::captured,
                           const std::string &output_path = "");

// A command such as a consumer of a report format, found on PATH; status 127 when
// it cannot be run.
process_result run_command(const std::vector<std::string> &argv);
bool command_installed(const std::string &name);

// A fresh directory for files a test writes; removed at process exit.
std::string scratch_directory();
std::string write_scratch_file(const std::string &name, const std::string &bytes);

// Everything left on the stream.
std::string read_stream(FILE *stream);

// The whole file, or an empty string when it cannot be read.
std::string read_file(const std::string &path);

#endif
