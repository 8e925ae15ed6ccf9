// Memory checks: every way a run can end, under valgrind. No invalid access, no use of
// uninitialised memory and no definite leak on any path: the error trap releases the
// reader and both records, and the longjmp back to it skips no destructor. Valgrind
// writes to a log of its own, so the tool's standard error is checked exactly too.
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

const std::string READ_ERROR = "tavelin: libpng read error for stdin\n";
constexpr int VALGRIND_ERROR_STATUS = 99;

struct valgrind_result {
  int status;
  std::string err; // the tool's standard error
  std::string log; // valgrind's findings
};

// Runs the tool under valgrind with stdin from a file holding input and stdout sent
// to output_path.
valgrind_result run_under_valgrind(const std::vector<std::string> &args,
                                   const std::string &input, const std::string &name,
                                   const std::string &output_path) {
  std::string input_path = write_scratch_file(name + ".in", input);
  std::string err_path = scratch_directory() + "/" + name + ".err";
  std::string log_path = scratch_directory() + "/" + name + ".valgrind";
  std::vector<std::string> argv = {
      "valgrind",
      "-q",
      "--leak-check=full",
      "--errors-for-leak-kinds=definite",
      "--error-exitcode=" + std::to_string(VALGRIND_ERROR_STATUS),
      "--log-file=" + log_path,
      TAVELIN_DYNAMIC_BINARY}; // valgrind cannot follow malloc into the static one
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input_path.c_str(), O_RDONLY);
    int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0)
      _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> words;
    for (std::string &word : argv)
      words.push_back(&word[0]);
    words.push_back(nullptr);
    execvp("valgrind", words.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  valgrind_result result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.err = read_file(err_path);
  result.log = read_file(log_path);
  return result;
}

struct memory_case {
  const char *name;
  std::vector<std::string> args; // after the program name
  std::string input;             // standard input
  std::string err;               // the tool's exact standard error
  int status;
  const char *output_path; // where standard output goes; null for a scratch file
};

std::string nul(const std::string &a, const std::string &b) {
  return a + std::string(1, '\0') + b;
}
std::string text(const std::string &key, const std::string &value, bool bad_crc = false) {
  return png_builder().text(key, value, bad_crc).bytes;
}
std::string ztxt(const std::string &key, const std::string &value, int method = 0) {
  return png_builder().ztxt(key, value, method).bytes;
}
std::string time_chunk(int year) {
  return png_builder().time(year, 1, 2, 3, 4, 5).bytes;
}
std::string read_failure(const std::string &message) {
  return "libpng error: " + message + "\n" + READ_ERROR;
}

// Text and a time on both sides, so that every failure has records, the zlib
// stream and the chunk buffer to release.
const std::string TEXT_BEFORE = text("Title", "before") + ztxt("Comment", "zipped") +
                                time_chunk(2001) + text("XMLRDFDATA", "<rdf:x/>");
const std::string TEXT_AFTER = text("Author", "after") + ztxt("Note", "zipped after");

std::vector<memory_case> memory_cases() {
  std::string corrupt_stream = zlib_compressed("lost text");
  corrupt_stream[corrupt_stream.size() / 2] ^= 0x55;
  const std::string full = png_with(TEXT_BEFORE, TEXT_AFTER);
  const std::string image = FIXTURE_DIR "/pngsuite/ctzn0g04.png";
  return {
      // The command line's own outcomes.
      {"InvalidOption",
       {"--bogus"},
       "",
       "tavelin: invalid option -- bogus\nTry `tavelin --help' for more information\n",
       1,
       nullptr},
      {"UriWithoutArgument",
       {"--uri"},
       "",
       "tavelin: option --uri requires an argument\nTry `tavelin --help' for more "
       "information\n",
       1,
       nullptr},
      {"DashAlone", {"-"}, "", "Try `tavelin --help' for more information\n", 1, nullptr},
      {"TwoFileWords",
       {"a.png", "b.png"},
       "",
       "Try `tavelin --help' for more information\n",
       1,
       nullptr},
      {"UnopenableFile",
       {"/nonexistent/x.png"},
       "",
       "tavelin: Could not open input file /nonexistent/x.png - No such file or "
       "directory\n",
       1,
       nullptr},
      // Complete reports, in every format, from a file and from standard input.
      {"TextReport", {"--all"}, full, "", 0, nullptr},
      {"SoifReport",
       {"--soif", "--uri", "http://example.org/x.png"},
       full,
       "",
       0,
       nullptr},
      {"HtmlReport", {"--html"}, full, "", 0, nullptr},
      {"XrdfReportWithRdfBlock", {"--xrdf"}, full, "", 0, nullptr},
      {"ReportOfAFile", {"--all", image}, "", "", 0, nullptr},
      {"WriteFailure",
       {"--all"},
       full,
       "tavelin: write error: No space left on device\n",
       1,
       "/dev/full"},
      // Header-read failures.
      {"EmptyInput", {}, "", read_failure("Read Error"), 1, nullptr},
      {"NotAPng", {}, "GIF89a not a png", read_failure("Not a PNG file"), 1, nullptr},
      {"IhdrCrc",
       {},
       png_builder()
           .signature()
           .chunk("IHDR", png_builder().ihdr().bytes.substr(8, 13), true)
           .bytes,
       read_failure("IHDR: CRC error"),
       1,
       nullptr},
      {"RejectedIhdr",
       {},
       png_builder().signature().ihdr(0, 1).image_data().iend().bytes,
       read_failure("Invalid IHDR data"),
       1,
       nullptr},
      {"IdatBeforeIhdr",
       {},
       png_builder().signature().image_data().iend().bytes,
       read_failure("IDAT: Missing IHDR before IDAT"),
       1,
       nullptr},
      {"IdatBeforePlte",
       {},
       png_builder()
           .signature()
           .ihdr(1, 1, 8, 3)
           .raw(TEXT_BEFORE)
           .image_data()
           .iend()
           .bytes,
       read_failure("IDAT: Missing PLTE before IDAT"),
       1,
       nullptr},
      {"IendBeforeImageData",
       {},
       png_start().raw(TEXT_BEFORE).iend().bytes,
       read_failure("IEND: out of place"),
       1,
       nullptr},
      {"LengthAboveLimit",
       {},
       png_start().raw(TEXT_BEFORE).raw(be32(0x80000000u) + "tEXt").bytes,
       read_failure("PNG unsigned integer out of range"),
       1,
       nullptr},
      {"UnknownCriticalBefore",
       {},
       png_start().raw(TEXT_BEFORE).chunk("ABCD", "").image_data().iend().bytes,
       read_failure("ABCD: unhandled critical chunk"),
       1,
       nullptr},
      {"EndsInTheHeaderRead",
       {},
       png_start().raw(TEXT_BEFORE).raw(be32(40) + "zTXtkey").bytes,
       read_failure("Read Error"),
       1,
       nullptr},
      {"HugeDeclaredLengthBefore",
       {},
       png_start().raw(TEXT_BEFORE).raw(be32(0x7fffffffu) + "tEXtkey").bytes,
       read_failure("Read Error"),
       1,
       nullptr},
      {"TextBeforeIhdr",
       {},
       png_builder().signature().raw(TEXT_BEFORE).ihdr().image_data().iend().bytes,
       read_failure("tEXt: missing IHDR"),
       1,
       nullptr},
      // Post-image-scan failures, after the report was opened.
      {"IdatCrc",
       {"--all"},
       png_start().raw(TEXT_BEFORE).chunk("IDAT", "x", true).iend().bytes,
       read_failure("IDAT: CRC error"),
       1,
       nullptr},
      {"SecondIhdr",
       {"--soif"},
       png_with(TEXT_BEFORE, TEXT_AFTER + png_builder().ihdr().bytes),
       read_failure("IHDR: out of place"),
       1,
       nullptr},
      {"TooManyIdats",
       {"--html"},
       png_with(TEXT_BEFORE, TEXT_AFTER + png_chunk("IDAT", "")),
       read_failure("Too many IDAT's found"),
       1,
       nullptr},
      {"TypeNotLetters",
       {"--xrdf"},
       png_with(TEXT_BEFORE, TEXT_AFTER + png_chunk(std::string("a\0b1", 4), "")),
       read_failure("a[00]b[31]: invalid chunk type"),
       1,
       nullptr},
      {"UnknownCriticalAfter",
       {},
       png_with(TEXT_BEFORE, TEXT_AFTER + png_chunk("PLTE", std::string(3, '\0'))),
       read_failure("PLTE: unknown critical chunk"),
       1,
       nullptr},
      {"CriticalCrcAfter",
       {},
       png_start()
           .raw(TEXT_BEFORE)
           .image_data()
           .raw(TEXT_AFTER)
           .chunk("IEND", "", true)
           .bytes,
       read_failure("IEND: CRC error"),
       1,
       nullptr},
      {"EndsBeforeIend",
       {"--xrdf"},
       png_start().raw(TEXT_BEFORE).image_data().raw(TEXT_AFTER).bytes,
       read_failure("Read Error"),
       1,
       nullptr},
      {"EndsInsideATextChunkAfter",
       {},
       png_start()
           .raw(TEXT_BEFORE)
           .image_data()
           .raw(TEXT_AFTER)
           .raw(be32(70000) + "tEXt" + nul("key", std::string(66000, 'v')))
           .bytes,
       read_failure("Read Error"),
       1,
       nullptr},
      {"HugeDeclaredLengthAfter",
       {},
       png_start().raw(TEXT_BEFORE).image_data().raw(be32(0xffffffffu) + "zTXtkey").bytes,
       read_failure("Read Error"),
       1,
       nullptr},
      // Damage that is silently passed over.
      {"SilentDamage",
       {"--all"},
       png_with(
           text("Bad", "1", true) + png_chunk("tIME", std::string(6, '\1')) +
               time_chunk(2002) + time_chunk(2003) + ztxt("Other", "method", 7) +
               png_chunk("zTXt", nul("Broken", std::string(1, '\0') + corrupt_stream)),
           text("BadAfter", "1", true) + png_chunk("tIME", std::string(8, '\1')) +
               time_chunk(2004) + time_chunk(2005) +
               png_chunk("zTXt", nul("Broken", std::string(1, '\0') + corrupt_stream)) +
               png_chunk("gAMA", be32(45455))) +
           "after IEND",
       "",
       0,
       nullptr},
      {"IendWithData",
       {},
       png_start().raw(TEXT_BEFORE).image_data().chunk("IEND", "data").bytes,
       "",
       0,
       nullptr},
  };
}

void PrintTo(const memory_case &c, std::ostream *os) {
  *os << c.name;
}

class MemoryCheck : public testing::TestWithParam<memory_case> {};

TEST_P(MemoryCheck, NoErrorsAndNoDefiniteLeaks) {
  const memory_case &c = GetParam();
  std::string output_path = c.output_path != nullptr
                                ? std::string(c.output_path)
                                : scratch_directory() + "/" + c.name + ".out";
  valgrind_result r = run_under_valgrind(c.args, c.input, c.name, output_path);
  ASSERT_NE(r.status, 127) << "valgrind is not installed (scripts/ensure-deps valgrind)";
  EXPECT_EQ(r.log, "") << "valgrind found:\n" << r.log;
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  if (c.status == 0 && c.output_path == nullptr) {
    EXPECT_NE(read_file(output_path), "") << "no report written";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOutcome, MemoryCheck, testing::ValuesIn(memory_cases()),
                         [](const testing::TestParamInfo<memory_case> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
