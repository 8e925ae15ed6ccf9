// Floods of one chunk type: a file of a few megabytes holding tens of thousands of
// small chunks of one kind, each valid-looking, read under a CPU limit. A run that
// is linear in the file takes well under a second; one whose cost grows with the
// square of the chunk count (a reader that copies a growing list for every new
// chunk) takes minutes and is stopped by the limit. This is no timing test: the
// limit is a hundred times what a linear run needs.
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

constexpr rlim_t CPU_LIMIT_SECONDS = 20;
constexpr size_t FLOOD_BYTES = 3 << 20; // chunk headers and CRCs included
constexpr size_t CHUNK_OVERHEAD = 12;   // length, type and CRC

// Where the flood stands. The PNG rules put some ancillary chunks before PLTE and
// some after it; text, time and private chunks may also follow the image data.
enum class place { before_palette, after_palette, after_image };

struct flood_case {
  const char *name; // test name
  const char *type;
  std::string data; // of one chunk
  place where;
  bool reported_text; // each chunk gives one item, shown in TEXT_ITEM
};

void PrintTo(const flood_case &c, std::ostream *os) {
  *os << c.name;
}

const std::string TEXT_ITEM = "Comment: flood\n";
const std::string MARKER_ITEM = "Title: after the flood\n";
const std::string TIME_ITEM = "Modification Time: 22 Dec 2026 09:30:05 +0000\n";

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out += (char)v;
  return out;
}

const std::string NUL(1, '\0');

// Data for a 1x1 palette image with one palette entry.
const std::vector<flood_case> &flood_cases() {
  static const std::vector<flood_case> cases = {
      {"bKGD", "bKGD", NUL, place::after_palette, false},
      {"cHRM", "cHRM",
       be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) + be32(60000) +
           be32(15000) + be32(6000),
       place::before_palette, false},
      {"eXIf", "eXIf", "MM" + bytes({0, 42}) + be32(8) + bytes({0, 0}) + be32(0),
       place::after_palette, false},
      {"gAMA", "gAMA", be32(45455), place::before_palette, false},
      {"hIST", "hIST", bytes({0, 1}), place::after_palette, false},
      {"iCCP", "iCCP", "icc" + NUL + NUL + zlib_compressed(std::string(132, '\0')),
       place::before_palette, false},
      {"iTXt", "iTXt", "Comment" + std::string(5, '\0') + "flood", place::after_palette,
       false},
      {"oFFs", "oFFs", be32(0) + be32(0) + NUL, place::after_palette, false},
      {"pCAL", "pCAL",
       "calibration" + NUL + be32(0) + be32(255) + bytes({0, 2}) + "unit" + NUL + "0" +
           NUL + "1",
       place::after_palette, false},
      {"pHYs", "pHYs", be32(2835) + be32(2835) + bytes({1}), place::after_palette, false},
      {"sBIT", "sBIT", bytes({8, 8, 8}), place::before_palette, false},
      {"sCAL", "sCAL", bytes({1}) + "1.5" + NUL + "2.5", place::after_palette, false},
      {"sPLT", "sPLT", "a" + NUL + bytes({8, 1, 2, 3, 4, 0, 5}), place::after_palette,
       false},
      {"sRGB", "sRGB", NUL, place::before_palette, false},
      {"tEXt", "tEXt", "Comment" + NUL + "flood", place::after_palette, true},
      {"tIME", "tIME", bytes({2026 >> 8, 2026 & 0xff, 12, 22, 9, 30, 5}),
       place::after_palette, false},
      {"tRNS", "tRNS", bytes({0x80}), place::after_palette, false},
      {"zTXt", "zTXt", "Comment" + NUL + NUL + zlib_compressed("flood"),
       place::after_palette, true},
      {"PrivateBefore", "prIv", "private data", place::before_palette, false},
      {"PrivateAfter", "prIv", "private data", place::after_image, false},
      {"tEXtAfter", "tEXt", "Comment" + NUL + "flood", place::after_image, true},
      {"zTXtAfter", "zTXt", "Comment" + NUL + NUL + zlib_compressed("flood"),
       place::after_image, true},
      {"iTXtAfter", "iTXt", "Comment" + std::string(5, '\0') + "flood",
       place::after_image, false},
      {"tIMEAfter", "tIME", bytes({2026 >> 8, 2026 & 0xff, 12, 22, 9, 30, 5}),
       place::after_image, false},
      // Image data in empty IDAT chunks: critical, and read by the run itself.
      {"EmptyImageData", "IDAT", "", place::after_image, false},
  };
  return cases;
}

size_t chunk_count(const flood_case &c) {
  return FLOOD_BYTES / (CHUNK_OVERHEAD + c.data.size());
}

// The image, with a marker text as its last chunk before IEND: its item shows that
// the run read the file to the end.
std::string flood_image(const flood_case &c) {
  std::string flood;
  std::string one = png_chunk(c.type, c.data);
  size_t count = chunk_count(c);
  flood.reserve(one.size() * count);
  for (size_t i = 0; i < count; ++i)
    flood += one;
  png_builder png;
  png.signature().ihdr(1, 1, 8, 3);
  if (c.where == place::before_palette)
    png.raw(flood);
  png.chunk("PLTE", bytes({0x10, 0x20, 0x30}));
  if (c.where == place::after_palette)
    png.raw(flood);
  png.image_data();
  if (c.where == place::after_image)
    png.raw(flood);
  return png.text("Title", "after the flood").iend().bytes;
}

std::string expected_report(const flood_case &c) {
  std::string report;
  if (c.reported_text) {
    report.reserve(TEXT_ITEM.size() * chunk_count(c) + 100);
    for (size_t i = 0; i < chunk_count(c); ++i)
      report += TEXT_ITEM;
  }
  report += MARKER_ITEM;
  if (std::string(c.type) == "tIME")
    report += TIME_ITEM;
  return report;
}

struct limited_run {
  int status; // exit status, or 128 + signal number
  std::string out;
  std::string err;
  double cpu_seconds;
};

// Runs the binary on a file with a CPU limit of its own; standard output and error
// go to files, so that a report of megabytes needs no pipe to be drained.
limited_run run_under_cpu_limit(const std::string &input_path) {
  std::string out_path = input_path + ".out", err_path = input_path + ".err";
  pid_t pid = fork();
  if (pid == 0) {
    rlimit limit = {CPU_LIMIT_SECONDS, CPU_LIMIT_SECONDS + 1};
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (setrlimit(RLIMIT_CPU, &limit) != 0 || out < 0 || err < 0 ||
        dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
      _exit(126);
    execl(TAVELIN_BINARY, "tavelin", "--quiet", input_path.c_str(), (char *)nullptr);
    _exit(127);
  }
  limited_run run{};
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
    run.status = -1;
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.cpu_seconds = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 +
                    (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

class ChunkFlood : public testing::TestWithParam<flood_case> {};

TEST_P(ChunkFlood, CompletesWithinTheCpuLimitWithEveryItem) {
  const flood_case &c = GetParam();
  std::string image = flood_image(c);
  ASSERT_GE(chunk_count(c), 20000u);
  std::string path = write_scratch_file(std::string("flood-") + c.name + ".png", image);
  limited_run run = run_under_cpu_limit(path);
  unlink(path.c_str());
  ASSERT_EQ(run.status, 0) << chunk_count(c) << " " << c.type << " chunks, "
                           << image.size() << " bytes: " << run.cpu_seconds
                           << " s of CPU time (limit " << CPU_LIMIT_SECONDS
                           << " s; status 128 + " << SIGXCPU << " is the limit)\n"
                           << run.err;
  EXPECT_EQ(run.err, "");
  std::string expected = expected_report(c);
  EXPECT_EQ(run.out.size(), expected.size());
  EXPECT_TRUE(run.out == expected)
      << "the report differs; it ends with "
      << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
}

INSTANTIATE_TEST_SUITE_P(EveryChunkClass, ChunkFlood, testing::ValuesIn(flood_cases()),
                         [](const testing::TestParamInfo<flood_case> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
