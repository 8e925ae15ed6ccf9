// Memory checks: every way a run can end, under valgrind. No invalid access, no use of
// uninitialised memory and nothing left allocated at the end on any path, leaked or
// still reachable: the error trap releases the reader and the image record, the longjmp
// back to it skips no destructor, and no cache outlives the read. Valgrind
// writes to a log of its own, so the tool's standard error is checked exactly too.
// Standard input is a file here; the run tests feed the same cases through a pipe.
#include <string>

#include <gtest/gtest.h>

#include "run_outcomes.h"
#include "run_process.h"

namespace {

constexpr int VALGRIND_ERROR_STATUS = 99;

class MemoryCheck : public testing::TestWithParam<outcome_case> {};

TEST_P(MemoryCheck, NoErrorsAndNothingLeftAllocated) {
  const outcome_case &c = GetParam();
  const std::string name = scratch_directory() + "/" + c.name;
  const std::string log_path = name + ".valgrind";
  process_request request;
  request.wrapper = {"valgrind",
                     "-q",
                     "--leak-check=full",
                     "--show-leak-kinds=all",
                     "--errors-for-leak-kinds=all",
                     "--error-exitcode=" + std::to_string(VALGRIND_ERROR_STATUS),
                     "--log-file=" + log_path};
  request.binary =
      TAVELIN_DYNAMIC_BINARY; // valgrind cannot follow malloc into the static one
  request.argv = {"tavelin"};
  request.argv.insert(request.argv.end(), c.args.begin(), c.args.end());
  request.input_path = write_scratch_file(std::string(c.name) + ".in", c.input);
  request.output = standard_output::file;
  request.output_path = c.output_path != nullptr ? c.output_path : name + ".out";
  process_result r = run_process(request);
  ASSERT_NE(r.status, 127) << "valgrind is not installed (scripts/ensure-deps valgrind)";
  std::string log = read_file(log_path);
  EXPECT_EQ(log, "") << "valgrind found:\n" << log;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  if (c.output_path == nullptr) {
    std::string out = read_file(request.output_path);
    if (c.status == 0) {
      EXPECT_NE(out, "") << "no report written";
    }
    if (c.out) {
      EXPECT_EQ(out, *c.out);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOutcome, MemoryCheck, testing::ValuesIn(run_outcomes()),
                         [](const testing::TestParamInfo<outcome_case> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
