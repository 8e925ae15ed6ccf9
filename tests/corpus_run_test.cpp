// Corpus mode end to end: a batch writes exactly what the single runs of its images
// write one after the other, whatever the number of jobs, and reads its names from
// file words and lists as given.
#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

std::string fixture(const std::string &name) {
  std::string path = std::string(FIXTURE_DIR) + "/" + name;
  struct stat status;
  if (stat(path.c_str(), &status) != 0)
    ADD_FAILURE() << "missing fixture " << path;
  return path;
}

// Every kind of outcome: complete reports, damaged images, truncated ones and a
// name that cannot be opened.
std::vector<std::string> mixed_corpus() {
  std::vector<std::string> names;
  for (const char *directory : {"pngsuite", "hostile"}) {
    std::string path = fixture(directory);
    DIR *listing = opendir(path.c_str());
    while (const dirent *entry = listing ? readdir(listing) : nullptr) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
        names.push_back(path + "/" + name);
    }
    if (listing != nullptr)
      closedir(listing);
  }
  std::sort(names.begin(), names.end());
  EXPECT_GT(names.size(), 20u) << "the fixtures are there";
  std::string dir = scratch_directory();
  names.push_back(write_scratch_file(
      "texts.png", png_with(png_builder().text("Title", "caf\xe9 & <b>").bytes,
                            png_builder().ztxt("After", "line\none").bytes)));
  names.push_back(write_scratch_file(
      "truncated.png",
      png_with(png_builder().text("Lost", "x").bytes, "").substr(0, 60)));
  names.push_back(dir + "/no such image.png");
  return names;
}

// What the single runs of the images write, one after the other.
process_result single_runs(const std::vector<std::string> &options,
                           const std::vector<std::string> &names) {
  process_result all{"", "", 0};
  for (const std::string &name : names) {
    std::vector<std::string> argv = {"tavelin"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(name);
    process_result one = run_tavelin(argv);
    all.out += one.out;
    all.err += one.err;
    if (one.status != 0)
      all.status = 1;
  }
  return all;
}

TEST(CorpusRun, EqualsTheSingleRunsInEveryFormatAndWithAnyJobs) {
  const std::vector<std::string> names = mixed_corpus();
  const std::vector<std::vector<std::string>> option_sets = {
      {}, {"--all", "--quiet"}, {"--soif"}, {"--html"}, {"--xrdf"}, {"--json"}};
  for (const auto &options : option_sets) {
    process_result expected = single_runs(options, names);
    ASSERT_EQ(expected.status, 1) << "the corpus holds failures";
    for (const char *jobs : {"1", "8"}) {
      std::vector<std::string> argv = {"tavelin", "--batch", "--jobs", jobs};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), names.begin(), names.end());
      process_result batch = run_tavelin(argv);
      std::string label = "jobs " + std::string(jobs) + ", options " +
                          (options.empty() ? "none" : options[0]);
      EXPECT_EQ(batch.out, expected.out) << label;
      EXPECT_EQ(batch.err, expected.err) << label;
      EXPECT_EQ(batch.status, 1) << label;
    }
  }
}

TEST(CorpusRun, CompleteCorpusEndsWithStatusZero) {
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i)
    names.push_back(fixture(i % 2 ? "pngsuite/ct1n0g04.png" : "pngsuite/basn4a08.png"));
  std::vector<std::string> argv = {"tavelin", "--batch", "--soif", "--jobs", "8"};
  argv.insert(argv.end(), names.begin(), names.end());
  process_result batch = run_tavelin(argv);
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(batch.err, "");
  EXPECT_EQ(batch.out, single_runs({"--soif"}, names).out);
}

// An image whose data takes a while to read: one IDAT chunk of length zero
// bytes, a hole in a sparse file, so that it costs no disk.
std::string slow_image(uint32_t length) {
  std::string path = scratch_directory() + "/slow.png";
  std::string start = png_start().bytes;
  std::string header = be32(length) + "IDAT";
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef *>("IDAT"), 4);
  std::string zeros(size_t{1} << 20, '\0');
  for (uint32_t left = length; left > 0;) {
    uInt piece = left < zeros.size() ? left : (uInt)zeros.size();
    crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()), piece);
    left -= piece;
  }
  std::string end = be32(crc) + png_chunk("IEND", "");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, start.data(), start.size(), 0), (ssize_t)start.size());
  EXPECT_EQ(pwrite(fd, header.data(), header.size(), (off_t)start.size()),
            (ssize_t)header.size());
  off_t end_at = (off_t)(start.size() + header.size() + length);
  EXPECT_EQ(pwrite(fd, end.data(), end.size(), end_at), (ssize_t)end.size());
  close(fd);
  return path;
}

// Many times more images than a batch holds in flight, the first of them one
// that takes long to read: the worker that took it is held up while the others
// read on until every slot is in flight and must wait for room, then every slot
// is used over and over.
TEST(CorpusRun, LongBatchesKeepInputOrderBehindAStalledImage) {
  std::string slow = slow_image(UINT32_C(0x7FFFFFFF));
  process_result slow_alone = run_tavelin({"tavelin", "--soif", slow});
  ASSERT_EQ(slow_alone.status, 0) << slow_alone.err;

  const std::vector<std::string> corpus = mixed_corpus();
  process_result one_pass = single_runs({"--soif"}, corpus);
  std::string list_bytes = slow + '\0';
  std::string expected_out = slow_alone.out, expected_err = slow_alone.err;
  for (int pass = 0; pass < 40; ++pass) {
    for (const std::string &name : corpus)
      list_bytes += name + '\0';
    expected_out += one_pass.out;
    expected_err += one_pass.err;
  }
  std::string list = write_scratch_file("long.list", list_bytes);
  for (const char *jobs : {"2", "3", "16"}) {
    process_result batch = run_tavelin(
        {"tavelin", "--soif", "--null", "--files-from", list, "--jobs", jobs});
    EXPECT_TRUE(batch.out == expected_out) << "reports out of order, jobs " << jobs;
    EXPECT_TRUE(batch.err == expected_err) << "messages out of order, jobs " << jobs;
    EXPECT_EQ(batch.status, 1) << "jobs " << jobs;
  }
}

// Lists: one name per line, empty lines skipped, names taken verbatim; with
// --null, names end with NUL and may hold newlines.
TEST(CorpusRun, NamesFromListsAfterTheFileWords) {
  std::string image = png_with(png_builder().text("Title", "listed").bytes, "");
  std::vector<std::string> odd_names = {"with blank.png", "quote'\"s.png", "-dash.png",
                                        "tab\there.png"};
  std::vector<std::string> paths;
  for (const std::string &name : odd_names)
    paths.push_back(write_scratch_file(name, image));
  std::string newline_path = write_scratch_file("new\nline.png", image);
  std::string first = fixture("pngsuite/basn4a08.png");

  std::string lines = "\n";
  for (const std::string &path : paths)
    lines += path + "\n\n";
  std::string list = write_scratch_file("names.txt", lines);
  std::string nul_list_bytes;
  for (const std::string &path : paths)
    nul_list_bytes += path + '\0';
  nul_list_bytes += newline_path + '\0' + '\0';

  std::vector<std::string> expected_names = {first};
  expected_names.insert(expected_names.end(), paths.begin(), paths.end());
  process_result expected = single_runs({"--json"}, expected_names);
  process_result from_file =
      run_tavelin({"tavelin", "--json", "--files-from", list, "--", first});
  EXPECT_EQ(from_file.out, expected.out);
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  process_result from_stdin =
      run_tavelin({"tavelin", "--json", "--files-from", "-", first}, lines);
  EXPECT_EQ(from_stdin.out, expected.out);

  expected_names.push_back(newline_path);
  process_result nul = run_tavelin(
      {"tavelin", "--null", "--json", "--files-from", "-", first}, nul_list_bytes);
  EXPECT_EQ(nul.out, single_runs({"--json"}, expected_names).out);
  EXPECT_EQ(nul.status, 0) << nul.err;
}

// A list that cannot be read is said after the messages of the images named before
// it, as the images' own messages come in input order.
TEST(CorpusRun, UnreadableListIsSaidAfterTheImagesBeforeIt) {
  const std::string dir = scratch_directory();
  for (const char *jobs : {"1", "4"}) {
    process_result r = run_tavelin({"tavelin", "--jobs", jobs, "--files-from", dir,
                                    dir + "/one.png", dir + "/two.png"});
    EXPECT_EQ(r.err, "tavelin: Could not open input file " + dir +
                         "/one.png - No such file or directory\n"
                         "tavelin: Could not open input file " +
                         dir +
                         "/two.png - No such file or directory\n"
                         "tavelin: cannot read " +
                         dir + ": Is a directory\n")
        << jobs;
    EXPECT_EQ(r.status, 1);
  }
}

TEST(CorpusRun, WriteErrorEndsTheBatchAtOnce) {
  std::vector<std::string> argv = {"tavelin", "--batch", "--soif", "--jobs", "4"};
  for (int i = 0; i < 40; ++i)
    argv.push_back(fixture("pngsuite/ct1n0g04.png"));
  process_result r = run_tavelin(argv, "", "", standard_output::file, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavelin: write error: No space left on device\n");
}

TEST(CorpusRun, UsageErrors) {
  struct usage_case {
    std::vector<std::string> argv;
    std::string message; // before the usage line
  };
  const std::string dir = scratch_directory();
  const usage_case cases[] = {
      {{"tavelin", "--batch"}, ""},
      {{"tavelin", "--jobs", "2", "--batch"}, ""},
      {{"tavelin", "--jobs"}, "tavelin: option --jobs requires an argument\n"},
      {{"tavelin", "--batch", "--jobs", "0", "a.png"},
       "tavelin: invalid number of jobs -- 0 (a positive whole number)\n"},
      {{"tavelin", "--batch", "--jobs", "-2", "a.png"},
       "tavelin: invalid number of jobs -- -2 (a positive whole number)\n"},
      {{"tavelin", "--batch", "--jobs", "3x", "a.png"},
       "tavelin: invalid number of jobs -- 3x (a positive whole number)\n"},
      {{"tavelin", "--files-from"},
       "tavelin: option --files-from requires an argument\n"},
      {{"tavelin", "--batch", "--uri", "http://example.org/a.png", "a.png"},
       "tavelin: --uri names one image; in a batch each report is named by its input "
       "name\n"},
      {{"tavelin", "--text-limit", "12Q", "a.png"},
       "tavelin: invalid text limit -- 12Q (bytes, or a number with K, M or G)\n"},
      {{"tavelin", "--text-limit", "0", "a.png"},
       "tavelin: invalid text limit -- 0 (bytes, or a number with K, M or G)\n"},
      {{"tavelin", "a.png", "b.png"}, ""}, // two file words stay a usage error
  };
  for (const usage_case &c : cases) {
    process_result r = run_tavelin(c.argv);
    EXPECT_EQ(r.out, "") << c.argv[1];
    EXPECT_EQ(r.err, c.message + "Try `tavelin --help' for more information\n")
        << c.argv[1];
    EXPECT_EQ(r.status, 1) << c.argv[1];
  }
  process_result missing_list =
      run_tavelin({"tavelin", "--files-from", dir + "/absent.txt"});
  EXPECT_EQ(missing_list.err, "tavelin: Could not open list file " + dir +
                                  "/absent.txt - No such file or directory\n");
  EXPECT_EQ(missing_list.status, 1);
}

// A text beyond --text-limit fails its image, in a single run and in a batch, and
// the rest of the batch goes on.
TEST(CorpusRun, TextLimitFailsOnlyTheImageThatExceedsIt) {
  std::string big = write_scratch_file(
      "big.png", png_with("", png_builder().ztxt("Big", std::string(5000, 'x')).bytes));
  std::string small = fixture("pngsuite/basn4a08.png");
  process_result single = run_tavelin({"tavelin", "--text-limit", "4K", big});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err,
            "libpng error: zTXt: more text than --text-limit allows (4096 bytes)\n"
            "tavelin: libpng read error for " +
                big + "\n");
  process_result batch =
      run_tavelin({"tavelin", "--batch", "--text-limit", "4K", "--soif", big, small});
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(batch.out, single_runs({"--text-limit", "4K", "--soif"}, {big, small}).out);
  EXPECT_NE(batch.out.find("@FILE { " + small), std::string::npos);
  process_result roomy = run_tavelin({"tavelin", "--text-limit", "1M", big});
  EXPECT_EQ(roomy.status, 0) << roomy.err;
}

} // namespace
