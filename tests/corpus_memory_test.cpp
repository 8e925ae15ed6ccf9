// Corpus mode holds memory bounded in bytes, not in images: images whose texts
// make records of tens of megabytes cost a batch about what they cost single
// runs, and under an address-space limit that one job fits, any number of jobs
// gives every name its whole record.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

constexpr size_t MEBIBYTE = size_t{1} << 20;
constexpr unsigned TIMEOUT_SECONDS = 120;

std::string fixture(const std::string &name) {
  return std::string(FIXTURE_DIR) + "/" + name;
}

// An image of about 8 KB whose zTXt text inflates to 8 MiB of 0x01 bytes, each of
// which JSON writes as six: a 48 MiB record.
std::string control_text_image() {
  static std::string path;
  if (path.empty()) {
    std::string text(8 * MEBIBYTE, '\x01');
    std::string data = std::string("Comment") + '\0' + '\0' + zlib_compressed(text);
    path = write_scratch_file("control.png", png_with(png_chunk("zTXt", data), ""));
  }
  return path;
}

std::string repeated_list(const std::string &name, int count) {
  std::string list;
  for (int i = 0; i < count; ++i)
    list += name + "\n";
  return list;
}

process_result run_listed(const std::string &list,
                          const std::vector<std::string> &options, uint64_t address_space,
                          const std::string &output_path) {
  process_request request;
  request.argv = {"tavelin", "--json", "--files-from", "-"};
  request.argv.insert(request.argv.end(), options.begin(), options.end());
  request.input = list;
  request.address_space_bytes = address_space;
  request.timeout_seconds = TIMEOUT_SECONDS;
  request.output = standard_output::file;
  request.output_path = output_path;
  return run_process(request);
}

// Whether every line of the file parses as one JSON value, told by Python's parser.
::testing::AssertionResult json_lines(const std::string &path) {
  process_result check =
      run_command({"python3", "-c",
                   "import json, sys\n"
                   "data = open(sys.argv[1], 'rb').read()\n"
                   "assert data == b'' or data.endswith(b'\\n'), 'last line unended'\n"
                   "lines = data.splitlines()\n"
                   "for line in lines: json.loads(line)\n"
                   "print(len(lines), sum(json.loads(l)['complete'] for l in lines))\n",
                   path});
  if (check.status == 0)
    return ::testing::AssertionSuccess() << check.out;
  return ::testing::AssertionFailure() << check.err;
}

TEST(CorpusMemory, PeakStaysWithinASmallMultipleOfJobsTimesASingleRun) {
  std::string image = control_text_image();
  process_request single;
  single.argv = {"tavelin", "--json", "--text-limit", "64M", image};
  single.output = standard_output::file;
  single.output_path = "/dev/null";
  process_result alone = run_process(single);
  ASSERT_EQ(alone.status, 0) << alone.err;
  for (long jobs : {1L, 4L}) {
    process_result batch = run_listed(
        repeated_list(image, 24), {"--text-limit", "64M", "--jobs", std::to_string(jobs)},
        0, "/dev/null");
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_LE(batch.peak_memory_kib, 2 * jobs * alone.peak_memory_kib + 16 * 1024)
        << "jobs " << jobs << ", one run " << alone.peak_memory_kib << " KiB";
  }
}

TEST(CorpusMemory, LargeRecordsAreWholeUnderAnAddressSpaceLimit) {
  std::string image = control_text_image();
  std::string out_path = scratch_directory() + "/records.jsonl";
  process_result alone = run_tavelin({"tavelin", "--json", image});
  ASSERT_EQ(alone.status, 0);
  const int copies = 6;
  process_result batch =
      run_listed(repeated_list(image, copies), {"--text-limit", "64M", "--jobs", "2"},
                 uint64_t{200000} * 1024, out_path);
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.err, "");
  std::string records = read_file(out_path);
  ASSERT_EQ(records.size(), copies * alone.out.size());
  for (int i = 0; i < copies; ++i)
    EXPECT_TRUE(records.compare(i * alone.out.size(), alone.out.size(), alone.out) == 0)
        << "record " << i;
}

// The record's text counts against the limit as written: 2 MiB of control bytes
// pass a 4 MiB limit as stored, and not as the 12 MiB that JSON writes.
TEST(CorpusMemory, TheTextLimitCountsTheTextAsWritten) {
  std::string text(2 * MEBIBYTE, '\x01');
  std::string data = std::string("Comment") + '\0' + '\0' + zlib_compressed(text);
  std::string image =
      write_scratch_file("escaped.png", png_with(png_chunk("zTXt", data), ""));
  process_result json = run_tavelin({"tavelin", "--json", "--text-limit", "4M", image});
  EXPECT_EQ(json.status, 1);
  // The file's own facts (size, time) are checked elsewhere.
  std::string record =
      std::regex_replace(json.out, std::regex(",\"file\":\\{[^}]*\\}"), "");
  EXPECT_EQ(
      record,
      "{\"name\":\"" + image +
          "\",\"complete\":false,\"schema\":1,\"error\":\"more text than --text-limit "
          "allows once written (4194304 "
          "bytes)\",\"error_code\":\"text_limit\",\"image\":{\"format\":"
          "\"PNG\",\"width\":1,\"height\":1,\"bit_depth\":8,\"colour_type\":"
          "\"Grayscale\",\"interlaced\":false},\"items\":[]}\n");
  process_result soif = run_tavelin({"tavelin", "--soif", "--text-limit", "4M", image});
  EXPECT_EQ(soif.status, 0) << "SOIF writes the bytes as they are";
}

// 2,000 names, 1,200 of them sound small images and 800 missing, under limits
// that one job fits: any number of jobs gives each name its line.
TEST(CorpusMemory, ManyJobsUnderALimitFailNoSoundImage) {
  std::string sound = fixture("pngsuite/basn4a08.png");
  std::string list;
  for (int i = 0; i < 2000; ++i)
    list +=
        (i % 5 < 3 ? sound : "/no/such/dir/missing-" + std::to_string(i) + ".png") + "\n";
  struct limit_case {
    const char *jobs;
    uint64_t kib;
  };
  for (const limit_case &item :
       {limit_case{"1", 20000}, limit_case{"16", 300000}, limit_case{"1024", 300000}}) {
    std::string out_path = scratch_directory() + "/many-" + item.jobs + ".jsonl";
    process_result batch =
        run_listed(list, {"--jobs", item.jobs}, item.kib * 1024, out_path);
    std::string label = std::string("jobs ") + item.jobs;
    EXPECT_EQ(batch.status, 1) << label;
    ::testing::AssertionResult parsed = json_lines(out_path);
    ASSERT_TRUE(parsed) << label;
    EXPECT_STREQ(parsed.message(), "2000 1200\n") << label;
    size_t open_failures = 0;
    for (size_t at = 0;
         (at = batch.err.find("Could not open input file", at)) != std::string::npos;
         ++at)
      ++open_failures;
    EXPECT_EQ(open_failures, 800u) << label;
  }
}

} // namespace
