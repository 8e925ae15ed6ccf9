// Every way a run of the tool can end, one case each: the command line's own
// outcomes, complete reports in every format, failures in the read up to the image data (nothing
// written) and after it (the opening written, no text item), and damage that is
// passed over in silence. The run tests check each case on the built binary, the
// memory checks under valgrind.
#ifndef TAVELIN_TEST_RUN_OUTCOMES_H
#define TAVELIN_TEST_RUN_OUTCOMES_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct outcome_case {
  const char *name;
  std::vector<std::string> args; // after the program name
  std::string input;             // standard input
  std::string err;               // the exact standard error
  int status;
  std::optional<std::string> out; // the exact standard output, when it is kept
  const char *output_path;        // where standard output goes; null to keep it
};

std::vector<outcome_case> run_outcomes();

// The message lines of a read failure on standard input.
std::string stdin_read_failure(const std::string &libpng_message);

// For test names: the case's name.
void PrintTo(const outcome_case &c, std::ostream *os);

#endif
