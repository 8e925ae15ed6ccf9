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

process_result run_batch(const std::vector<std::string> &names, const char *jobs) {
  process_request request;
  request.argv = {"tavelin", "--json", "--text-limit", "200M", "--jobs", jobs, "--batch"};
  request.argv.insert(request.argv.end(), names.begin(), names.end());
  request.address_space_bytes = ADDRESS_SPACE_LIMIT;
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
void expect_as_one_job_gives(const std::vector<std::string> &names) {
  allow_allocator_failures();
  process_result alone = run_batch(names, "1");
  ASSERT_FALSE(alone.timed_out);
  std::string alone_counts;
  ASSERT_TRUE(json_lines(alone.out, &alone_counts));
  std::string every = std::to_string(names.size()) + " ";
  ASSERT_EQ(alone_counts.compare(0, every.size(), every), 0) << alone_counts;
  if (EVERY_RECORD_COMPLETE) {
    ASSERT_EQ(alone_counts, every + std::to_string(names.size()) + "\n")
        << "the limit must let one job read every image";
  }
  for (const char *jobs : {"4", "8"}) {
    process_result batch = run_batch(names, jobs);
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

} // namespace
