// Corpus mode when memory runs short: an image whose report fails for memory while
// other images are read runs again alone, so that --jobs N under an address-space
// limit that one job fits gives the records --jobs 1 gives, and the retry never
// waits for ever on a report that waits for its turn to stream.
//
// A ThreadSanitizer build cannot start under an address-space limit (its shadow
// memory takes terabytes); there the images fail for memory by its allocator's
// largest allocation instead, alone as well as beside others, so the batch must
// give what --jobs 1 gives, incomplete records included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

constexpr size_t MEBIBYTE = size_t{1} << 20;
constexpr unsigned TIMEOUT_SECONDS = 180;

// The sanitizers' shadow memory cannot start under an address-space limit; there
// the allocator's largest allocation stands in for it.
#if defined(TAVELIN_THREAD_SANITIZED) || defined(TAVELIN_ADDRESS_SANITIZED)
#define TAVELIN_SANITIZED 1
#endif

#ifdef TAVELIN_SANITIZED
constexpr uint64_t ADDRESS_SPACE_LIMIT = 0;
constexpr bool EVERY_RECORD_COMPLETE = false;
#else
// Room for three workers (corpus_run.cpp), but for one large image at a time.
constexpr uint64_t ADDRESS_SPACE_LIMIT = uint64_t{64000} * 1024;
constexpr bool EVERY_RECORD_COMPLETE = true;
#endif

// A 1x1 image of a few KB whose zTXt text inflates to mebibytes of byte.
std::string text_image(const std::string &name, size_t mebibytes, char byte) {
  std::string text(mebibytes * MEBIBYTE, byte);
  std::string data = std::string("Comment") + '\0' + '\0' + zlib_compressed(text);
  return write_scratch_file(name, png_with(png_chunk("zTXt", data), ""));
}

// A text that takes most of what the limit leaves while it is read: 20 MiB,
// inflated into a buffer that doubles to 32 MiB, and a report that streams.
const std::string &large_text_image() {
  static const std::string path = text_image("large-text.png", 20, 'x');
  return path;
}

// A small text whose record is large: 6 MiB of 0x01 bytes, each of which JSON
// writes as six, more than the batch holds for a waiting report: it streams.
const std::string &escaped_text_image() {
  static const std::string path = text_image("escaped-text.png", 6, '\x01');
  return path;
}

void allow_allocator_failures() {
#ifdef TAVELIN_SANITIZED
  // The large text's buffer past 24 MiB fails, as malloc would.
#ifdef TAVELIN_THREAD_SANITIZED
  static const char VARIABLE[] = "TSAN_OPTIONS";
#else
  static const char VARIABLE[] = "ASAN_OPTIONS";
#endif
  static const char LIMIT[] = "max_allocation_size_mb=24";
  const char *options = getenv(VARIABLE);
  std::string now = options != nullptr ? options : "";
  if (now.find(LIMIT) == std::string::npos)
    setenv(VARIABLE, (now + ":allocator_may_return_null=1:" + LIMIT).c_str(), 1);
#endif
}

process_result run_batch(const std::vector<std::string> &names, const char *jobs,
                         uint64_t address_space = ADDRESS_SPACE_LIMIT) {
  process_request request;
  request.argv = {"tavelin", "--json", "--text-limit", "200M", "--jobs", jobs, "--batch"};
  request.argv.insert(request.argv.end(), names.begin(), names.end());
  request.address_space_bytes = address_space;
  request.timeout_seconds = TIMEOUT_SECONDS;
  return run_process(request);
}

// The records' count and how many are complete, every line parsed by Python's
// JSON parser; a failure gives the parser's reason.
::testing::AssertionResult json_lines(const std::string &records, std::string *counts) {
  std::string path = write_scratch_file("records.jsonl", records);
  process_result check =
      run_command({"python3", "-c",
                   "import json, sys\n"
                   "data = open(sys.argv[1], 'rb').read()\n"
                   "assert data == b'' or data.endswith(b'\\n'), 'last line unended'\n"
                   "lines = [json.loads(line) for line in data.splitlines()]\n"
                   "print(len(lines), sum(line['complete'] for line in lines))\n",
                   path});
  if (check.status != 0)
    return ::testing::AssertionFailure() << check.err;
  *counts = check.out;
  return ::testing::AssertionSuccess();
}

// The messages without the lines AddressSanitizer adds for each allocation it
// refuses (as many as the runs make, which differ by the jobs).
std::string without_allocator_warnings(const std::string &messages) {
  std::string kept;
  size_t at = 0;
  while (at < messages.size()) {
    size_t end = messages.find('\n', at);
    end = end == std::string::npos ? messages.size() : end + 1;
    std::string line = messages.substr(at, end - at);
    if (!(line.rfind("==", 0) == 0 &&
          line.find("AddressSanitizer failed to allocate") != std::string::npos))
      kept += line;
    at = end;
  }
  return kept;
}

// Runs the names with one job, then with several, under the same limit: the
// batches must write the same bytes, one record per name, each complete where the
// limit lets a single image be read whole.
void expect_as_one_job_gives(const std::vector<std::string> &names,
                             uint64_t address_space = ADDRESS_SPACE_LIMIT,
                             std::vector<const char *> job_counts = {"4", "8"}) {
  allow_allocator_failures();
  process_result alone = run_batch(names, "1", address_space);
  ASSERT_FALSE(alone.timed_out);
  std::string alone_counts;
  ASSERT_TRUE(json_lines(alone.out, &alone_counts));
  std::string every = std::to_string(names.size()) + " ";
  ASSERT_EQ(alone_counts.compare(0, every.size(), every), 0) << alone_counts;
  if (EVERY_RECORD_COMPLETE) {
    ASSERT_EQ(alone_counts, every + std::to_string(names.size()) + "\n")
        << "the limit must let one job read every image";
  }
  for (const char *jobs : job_counts) {
    process_result batch = run_batch(names, jobs, address_space);
    std::string label = std::string("--jobs ") + jobs;
    ASSERT_FALSE(batch.timed_out) << label;
    EXPECT_EQ(batch.status, alone.status) << label << ": " << batch.err.substr(0, 400);
    std::string counts;
    ASSERT_TRUE(json_lines(batch.out, &counts)) << label;
    EXPECT_EQ(counts, alone_counts) << label;
    EXPECT_TRUE(batch.out == alone.out) << label << ": records differ from --jobs 1";
    EXPECT_EQ(without_allocator_warnings(batch.err),
              without_allocator_warnings(alone.err))
        << label;
  }
}

// 17 images, each needing most of what the limit leaves: the first worker claims
// 16 of them, the second the last one, and each reads one at once, which one of
// them cannot get memory for; every report streams, and waits for its turn.
TEST(CorpusOperations, ImageOutOfMemoryRunsAgainAlone) {
  expect_as_one_job_gives(std::vector<std::string>(17, large_text_image()));
}

// The image to run again is in the middle of the first claim, after small ones;
// the second claim's reports stream, and the first of them holds its memory while
// it waits for its turn, which the image to run again holds up.
TEST(CorpusOperations, RetryBeforeAStreamingReportEndsInTime) {
  std::vector<std::string> names(8, std::string(FIXTURE_DIR) + "/pngsuite/basn4a08.png");
  names.push_back(large_text_image());
  names.resize(16, names.front());
  names.resize(18, escaped_text_image());
  expect_as_one_job_gives(names);
}

// Seven images whose texts inflate to 60 MiB among 86 small ones: under a limit
// that leaves room for one such text and little more, one job reads them all, so
// every job count must, once the memory that the other workers, the waiting
// slots and the allocator's kept heap held has been given back for the retry.
TEST(CorpusOperations, LargeImagesAmongSmallOnesReadAsWithOneJob) {
  std::string small = std::string(FIXTURE_DIR) + "/pngsuite/basn4a08.png";
  std::string large = text_image("sixty.png", 60, 'x');
  std::vector<std::string> names;
  for (int i = 0; i < 93; ++i)
    names.push_back(i % 13 == 6 ? large : small);
  uint64_t limit = EVERY_RECORD_COMPLETE ? uint64_t{80000} * 1024 : 0;
  expect_as_one_job_gives(names, limit, {"2", "4", "16", "64"});
}

#ifndef TAVELIN_SANITIZED
// The smallest address-space limit, in KiB, under which the binary starts at all.
uint64_t start_up_floor_kib() {
  uint64_t low = 1024, high = 64 * 1024; // fails at low, starts at high
  while (high - low > 4) {
    uint64_t middle = (low + high) / 2;
    process_request request;
    request.argv = {"tavelin", "--version"};
    request.address_space_bytes = middle * 1024;
    (run_process(request).status == 1 ? high : low) = middle;
  }
  return high;
}

size_t occurrences(const std::string &text, const std::string &piece) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos;
       at += piece.size())
    ++count;
  return count;
}
#endif

#ifndef TAVELIN_SANITIZED
// The least address-space limit, in KiB (to 8 KiB), under which the single run
// of the image gives its report whole, with the text limit run_batch gives.
uint64_t single_run_floor_kib(const std::string &image) {
  uint64_t low = 8 * 1024, high = 1024 * 1024; // fails at low, whole at high
  while (high - low > 8) {
    uint64_t middle = (low + high) / 2;
    process_request request;
    request.argv = {"tavelin", "--json", "--text-limit", "200M", image};
    request.address_space_bytes = middle * 1024;
    request.timeout_seconds = TIMEOUT_SECONDS;
    (run_process(request).status == 0 ? high : low) = middle;
  }
  return high;
}
#endif

// Large images among small ones, just above the least that a single run of the
// large one needs: whatever the batch holds beside an image (its slots, the
// names, the other workers' stacks and buffers), every job count must read every
// image as it does without a limit.
TEST(CorpusOperations, EveryLimitThatFitsTheSingleRunFitsEveryBatch) {
#ifdef TAVELIN_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory cannot start under such limits";
#else
  std::string small = std::string(FIXTURE_DIR) + "/pngsuite/basn4a08.png";
  std::string large = text_image("sixty-again.png", 60, 'x');
  std::vector<std::string> names;
  for (int i = 0; i < 39; ++i)
    names.push_back(i % 13 == 6 ? large : small);
  process_result unlimited = run_batch(names, "1", 0);
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  uint64_t floor = single_run_floor_kib(large);
  for (uint64_t above_kib : {16, 256})
    for (const char *jobs : {"1", "4"}) {
      process_result batch = run_batch(names, jobs, (floor + above_kib) * 1024);
      std::string label = std::string("--jobs ") + jobs + " at " +
                          std::to_string(above_kib) + " KiB above the single run's";
      ASSERT_FALSE(batch.timed_out) << label;
      EXPECT_EQ(batch.status, 0) << label << ": " << batch.err.substr(0, 400);
      EXPECT_TRUE(batch.out == unlimited.out) << label << ": records differ";
      EXPECT_EQ(batch.err, unlimited.err) << label;
    }
#endif
}

// Thousands of names of one small image under limits from the least the binary
// starts with up: whatever the limit, the batch either fails at once with "out
// of memory" and writes nothing, or gives every name its line, each the image's
// complete report or the incomplete one of a report that memory could not hold,
// with status 1 whenever one is incomplete. At the top of the range every report
// is complete.
TEST(CorpusOperations, EveryNameGetsItsLineOrTheBatchSaysOutOfMemory) {
#ifdef TAVELIN_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory cannot start under such limits, and "
                  "their allocators have no total limit to stand in for one";
#else
  constexpr int NAMES = 5000;
  constexpr uint64_t RANGE_KIB = 640, STEP_KIB = 20;
  std::string image = write_scratch_file(
      "title.png", png_with(png_builder().text("Title", "hi").bytes, ""));
  std::string list;
  for (int i = 0; i < NAMES; ++i)
    list += image + "\n";
  std::string incomplete_line =
      "tavelin: out of memory for the report of " + image + "\n";
  uint64_t floor = start_up_floor_kib();
  for (const char *format : {"--quiet", "--json"}) { // plain, and JSON Lines
    process_result single = run_tavelin({"tavelin", format, image});
    ASSERT_EQ(single.status, 0) << single.err;
    size_t stopped = 0, partial = 0;
    for (uint64_t kib = floor; kib <= floor + RANGE_KIB; kib += STEP_KIB) {
      for (const char *jobs : {"1", "16"}) {
        process_request request;
        request.argv = {"tavelin", format, "--jobs", jobs, "--files-from", "-"};
        request.input = list;
        request.address_space_bytes = kib * 1024;
        request.timeout_seconds = TIMEOUT_SECONDS;
        process_result batch = run_process(request);
        std::string label = std::string(format) + " --jobs " + jobs + " at " +
                            std::to_string(kib) + " KiB";
        ASSERT_FALSE(batch.timed_out) << label;
        if (batch.err == "tavelin: out of memory\n") {
          EXPECT_EQ(batch.status, 1) << label;
          EXPECT_EQ(batch.out, "") << label;
          ++stopped;
          continue;
        }
        size_t complete = occurrences(batch.out, single.out);
        size_t unkept = occurrences(batch.err, incomplete_line);
        EXPECT_EQ(complete + unkept, (size_t)NAMES) << label;
        EXPECT_EQ(batch.err.size(), unkept * incomplete_line.size()) << label;
        EXPECT_EQ(batch.status, unkept > 0 ? 1 : 0) << label;
        if (std::string(format) == "--json") {
          EXPECT_EQ(occurrences(batch.out, "\n"), (size_t)NAMES) << label;
          EXPECT_EQ(occurrences(batch.out, "\"error_code\":\"out_of_memory\""), unkept)
              << label;
        } else {
          EXPECT_EQ(batch.out.size(), complete * single.out.size()) << label;
        }
        partial += unkept > 0 ? 1 : 0;
        if (kib + STEP_KIB > floor + RANGE_KIB) {
          EXPECT_EQ(unkept, 0u) << label << ": the top of the range fits every report";
        }
      }
    }
    RecordProperty(std::string(format) + " limits that stopped the batch", (int)stopped);
    RecordProperty(std::string(format) + " limits with incomplete reports", (int)partial);
  }
#endif
}

} // namespace
