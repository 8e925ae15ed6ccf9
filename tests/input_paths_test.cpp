// The ways the input can reach the run: a named file, standard input redirected
// from a regular file (read ahead, then set back), a pipe (never read past what
// the chunks promise) and a stream without a descriptor (read with fread). Each
// must give the same report, messages and status, and leave the input standing
// on the first byte not consumed: right after IEND when the report is complete.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/program_identity.h"
#include "png_builder.h"
#include "report_run/report_run.h"
#include "run_process.h"

namespace {

const std::string TRAILING = "bytes after IEND, for whoever reads next";
constexpr size_t MEBIBYTE = 1 << 20;

std::string noise(size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char &byte : bytes)
    byte = (char)generator();
  return bytes;
}

struct input_case {
  const char *label;
  std::string input;
  size_t consumed;     // bytes the run reads up to its end
  std::string items;   // standard output after the banner
  std::string message; // libpng's message; empty for a complete report
  bool report_opened;  // the failure comes after the read up to the image data
};

std::vector<input_case> input_cases() {
  std::string image = noise(3 * MEBIBYTE + 12345, 1);
  png_builder large = png_start();
  large.text("Before", "b");
  for (size_t at = 0; at < image.size(); at += MEBIBYTE)
    large.chunk("IDAT", image.substr(at, MEBIBYTE));
  large.chunk("IDAT", "").text("After", "a").iend();

  png_builder long_texts = png_start();
  long_texts.text("Long", std::string(100000, 'x')).image_data();
  long_texts.text("Longer", std::string(70000, 'y')).iend();

  png_builder bad_crc = png_start();
  bad_crc.text("Before", "b").chunk("IDAT", image.substr(0, MEBIBYTE));
  bad_crc.chunk("IDAT", image.substr(MEBIBYTE, MEBIBYTE), true);
  size_t bad_crc_end = bad_crc.bytes.size();
  bad_crc.chunk("IDAT", image.substr(0, 1000)).iend();

  std::string truncated = large.bytes.substr(0, large.bytes.size() / 2);

  return {
      {"large IDATs, text on both sides", large.bytes + TRAILING, large.bytes.size(),
       "Before: b\nAfter: a\n", "", true},
      {"text chunks longer than the read buffer", long_texts.bytes + TRAILING,
       long_texts.bytes.size(),
       "Long: " + std::string(100000, 'x') + "\nLonger: " + std::string(70000, 'y') +
           "\n",
       "", true},
      {"bad CRC in a large IDAT", bad_crc.bytes, bad_crc_end, "", "IDAT: CRC error",
       true},
      {"input ends inside a large IDAT", truncated, truncated.size(), "", "Read Error",
       true},
      {"not a PNG file", "GIF89a" + std::string(100, '\0'), 8, "", "Not a PNG file",
       false},
      {"empty input", "", 0, "", "Read Error", false},
  };
}

std::string expected_out(const input_case &c, const std::string &name) {
  if (!c.message.empty() && !c.report_opened)
    return "";
  return "tavelin: PNG metadata for " + name + ":\n" + c.items;
}

std::string expected_err(const input_case &c, const std::string &name) {
  if (c.message.empty())
    return "";
  return "libpng error: " + c.message + "\ntavelin: libpng read error for " + name + "\n";
}

// Runs tavelin with the given descriptor as standard input.
process_result run_with_stdin(int stdin_fd, const char *binary = TAVELIN_BINARY) {
  process_request request;
  request.argv = {"tavelin"};
  request.binary = binary;
  request.input_fd = stdin_fd;
  return run_process(request);
}

void expect_outcome(const input_case &c, const process_result &r, const std::string &name,
                    const char *way) {
  EXPECT_TRUE(r.out == expected_out(c, name))
      << c.label << " via " << way << "; output begins: " << r.out.substr(0, 200);
  EXPECT_EQ(r.err, expected_err(c, name)) << c.label << " via " << way;
  EXPECT_EQ(r.status, c.message.empty() ? 0 : 1) << c.label << " via " << way;
}

TEST(InputPaths, NamedFile) {
  for (const input_case &c : input_cases()) {
    std::string path = write_scratch_file("named.png", c.input);
    expect_outcome(c, run_tavelin({"tavelin", path}), path, "a named file");
  }
}

// Standard input shares its open file with the test, which sees the offset the
// run leaves behind. The image starts after some bytes already read by others.
TEST(InputPaths, StandardInputFromAFileIsSetBackToTheFirstByteNotConsumed) {
  const std::string prefix = "read by an earlier command";
  for (const input_case &c : input_cases()) {
    std::string path = write_scratch_file("stdin.png", prefix + c.input);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    lseek(fd, (off_t)prefix.size(), SEEK_SET);
    expect_outcome(c, run_with_stdin(fd), "stdin", "standard input from a file");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)(prefix.size() + c.consumed)) << c.label;
    close(fd);
  }
}

// A pipe cannot be set back: after a complete report, everything after IEND must
// still be in it.
TEST(InputPaths, StandardInputFromAPipeIsNotReadPastIend) {
  for (const input_case &c : input_cases()) {
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    std::thread writer([&] {
      size_t written = 0;
      while (written < c.input.size()) {
        ssize_t n =
            write(pipe_ends[1], c.input.data() + written, c.input.size() - written);
        if (n <= 0)
          break;
        written += (size_t)n;
      }
      close(pipe_ends[1]);
    });
    process_result r = run_with_stdin(pipe_ends[0]);
    std::string left;
    char buffer[65536];
    ssize_t n;
    while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
      left.append(buffer, (size_t)n);
    writer.join();
    close(pipe_ends[0]);
    expect_outcome(c, r, "stdin", "a pipe");
    if (c.message.empty()) {
      EXPECT_TRUE(left == c.input.substr(c.consumed)) << c.label;
    }
  }
}

// A stream without a file descriptor, as a caller of run_report may pass
// (fopencookie here), is read with fread, bounded like a pipe.
struct cookie_source {
  const std::string *bytes;
  size_t position;
};

ssize_t cookie_read(void *cookie, char *buffer, size_t size) {
  auto *source = static_cast<cookie_source *>(cookie);
  size_t left = source->bytes->size() - source->position;
  size_t n = size < left ? size : left;
  memcpy(buffer, source->bytes->data() + source->position, n);
  source->position += n;
  return (ssize_t)n;
}

TEST(InputPaths, StreamWithoutDescriptor) {
  program_name = "tavelin";
  for (const input_case &c : input_cases()) {
    cookie_source source{&c.input, 0};
    cookie_io_functions_t functions{cookie_read, nullptr, nullptr, nullptr};
    FILE *in = fopencookie(&source, "r", functions);
    ASSERT_NE(in, nullptr);
    ASSERT_LT(fileno(in), 0);
    setvbuf(in, nullptr, _IONBF, 0); // what the run reads is what reaches the source
    report_request request{};
    request.in = in;
    request.in_fd = -1;
    request.input_name = "stdin";
    request.format = OUTPUT_TEXT;
    request.text_limit = NO_TEXT_LIMIT;
    request.directory_fd = -1;
    output_buffer report{}, messages{};
    int status = run_report(request, &report, &messages); // closes in
    process_result r{std::string(report.bytes, report.length),
                     std::string(messages.bytes, messages.length), status};
    release_buffer(&report);
    release_buffer(&messages);
    expect_outcome(c, r, "stdin", "a stream without descriptor");
    if (c.message.empty()) {
      EXPECT_EQ(source.position, c.consumed) << c.label;
    }
  }
}

// tavelin_dynamic, the build for valgrind, is the same program on the shared C
// library.
TEST(InputPaths, DynamicBuildGivesTheSameOutcomes) {
  for (const input_case &c : input_cases()) {
    std::string path = write_scratch_file("dynamic.png", c.input);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    expect_outcome(c, run_with_stdin(fd, TAVELIN_DYNAMIC_BINARY), "stdin",
                   "the dynamic build");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)c.consumed) << c.label;
    close(fd);
  }
}

// Start-up cost: the program needs no dynamic loader (no PT_INTERP header).
bool has_interpreter(const char *binary) {
  FILE *file = fopen(binary, "rb");
  if (file == nullptr)
    return true;
  Elf64_Ehdr header;
  bool found = fread(&header, sizeof header, 1, file) != 1;
  for (int i = 0; !found && i < header.e_phnum; ++i) {
    Elf64_Phdr program_header;
    fseek(file, (long)(header.e_phoff + (Elf64_Off)i * header.e_phentsize), SEEK_SET);
    found = fread(&program_header, sizeof program_header, 1, file) != 1 ||
            program_header.p_type == PT_INTERP;
  }
  fclose(file);
  return found;
}

TEST(InputPaths, TavelinIsLinkedStatically) {
#ifdef TAVELIN_EXPECT_STATIC
  EXPECT_FALSE(has_interpreter(TAVELIN_BINARY));
#else
  GTEST_SKIP() << "configured with TAVELIN_STATIC off, or without static libraries";
#endif
  EXPECT_TRUE(has_interpreter(TAVELIN_DYNAMIC_BINARY));
}

} // namespace
