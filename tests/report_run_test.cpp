// The report run on PNG streams built chunk by chunk, fed on standard input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_outcomes.h"
#include "run_process.h"

namespace {

// check() puts this line in front of every expected output, so the case tables leave it out. The
// runs below with --quiet or --soif are compared without it.
const std::string BANNER = "tavelin: PNG metadata for stdin:\n";

// Returns the bytes of this one chunk, from a builder of its own, so that several results can be
// joined with + to make up one side of png_with().
std::string text(const std::string &key, const std::string &value, bool bad_crc = false) {
  return png_builder().text(key, value, bad_crc).bytes;
}
// The method byte is written as given, so a case can ask for one other than 0.
std::string ztxt(const std::string &key, const std::string &value, int method = 0) {
  return png_builder().ztxt(key, value, method).bytes;
}
// Takes the data as it stands. Cases use it for payloads that lack a separator or method byte,
// have the wrong length or carry a damaged stream.
std::string chunk(const std::string &type, const std::string &data,
                  bool bad_crc = false) {
  return png_chunk(type, data, bad_crc);
}
std::string time_chunk(int year, int month, int day, int hour, int minute, int second) {
  return png_builder().time(year, month, day, hour, minute, second).bytes;
}
// The NUL is added as a counted string, because a "\0" literal would convert to an empty one.
// Nested use builds a zTXt payload: nul("Bad", '\0' byte + stream) gives keyword, separator,
// method 0, stream.
std::string nul(const std::string &a, const std::string &b) {
  return a + std::string(1, '\0') + b;
}

// One run without options: the PNG fed on standard input and the three results it must give.
struct run_case {
  const char *label;
  std::string input;
  std::string out; // after the banner
  std::string err;
  int status;
};

// The expectations are not fatal, so a failing case still lets the rest of its table run, and the
// label tells which one failed.
void check(const run_case &c) {
  process_result r = run_tavelin({"tavelin"}, c.input);
  EXPECT_EQ(r.out, BANNER + c.out) << c.label;
  EXPECT_EQ(r.err, c.err) << c.label;
  EXPECT_EQ(r.status, c.status) << c.label;
}

TEST(ReportRun, TextRules) {
  // The damage sits in the middle of the stream and leaves its length alone, so the chunk itself
  // stays well formed and only inflating it can fail. XOR with a nonzero value is sure to change
  // the byte.
  std::string corrupt_stream = zlib_compressed("lost text");
  corrupt_stream[corrupt_stream.size() / 2] ^= 0x55;
  std::string truncated_stream = zlib_compressed("a longer text that is cut short");
  // A zlib stream ends in a four-byte checksum, so cutting six bytes also takes the last two of
  // the compressed data.
  truncated_stream.resize(truncated_stream.size() - 6);
  const run_case cases[] = {
      {"order: before then after, each in file order",
       png_with(text("B1", "x") + text("B2", "y"), text("A1", "z") + text("A2", "w")),
       "B1: x\nB2: y\nA1: z\nA2: w\n", "", 0},
      {"a repeated keyword gives two items",
       png_with(text("K", "1") + text("K", "2"), ""), "K: 1\nK: 2\n", "", 0},
      {"empty text and no NUL give no item",
       png_with(text("Empty", "") + chunk("tEXt", "NoSeparator"),
                chunk("tEXt", "AfterNoNul")),
       "", "", 0},
      {"text ends at an embedded NUL", png_with(text("K", nul("kept", "dropped")), ""),
       "K: kept\n", "", 0},
      {"empty and long keywords are taken as they stand",
       png_with(text("", "no key") + text(std::string(200, 'k'), "long"), ""),
       ": no key\n" + std::string(200, 'k') + ": long\n", "", 0},
      {"Latin-1 and markup bytes pass unchanged",
       png_with(text("K\xe9", "\xe9<&>\n\t"), ""), "K\xe9: \xe9<&>\n\t\n", "", 0},
      {"zTXt before and after", png_with(ztxt("Z1", "one"), ztxt("Z2", "two")),
       "Z1: one\nZ2: two\n", "", 0},
      {"zTXt with another method byte is inflated all the same",
       png_with(ztxt("Z", "any method", 7), ""), "Z: any method\n", "", 0},
      {"zTXt with an empty keyword", png_with(ztxt("", "anonymous"), ""), ": anonymous\n",
       "", 0},
      {"zTXt text ends at an embedded NUL", png_with("", ztxt("Z", nul("head", "tail"))),
       "Z: head\n", "", 0},
      {"corrupt zTXt gives no item, the rest is complete",
       png_with(chunk("zTXt", nul("Bad", std::string(1, '\0') + corrupt_stream)) +
                    text("Good", "1"),
                chunk("zTXt", nul("Bad2", std::string(1, '\0') + corrupt_stream))),
       "Good: 1\n", "", 0},
      {"truncated zTXt stream gives no item",
       png_with("", chunk("zTXt", nul("Cut", std::string(1, '\0') + truncated_stream))),
       "", "", 0},
      {"zTXt without a method byte gives no item",
       png_with(chunk("zTXt", nul("NoMethod", "")), chunk("zTXt", nul("NoMethod2", ""))),
       "", "", 0},
      {"zTXt without any NUL gives no item", png_with(chunk("zTXt", "OnlyKey"), ""), "",
       "", 0},
      {"iTXt gives no item",
       png_with(chunk("iTXt", nul("Title", std::string(4, '\0') + "intl")),
                chunk("iTXt", nul("Title", std::string(4, '\0') + "intl"))),
       "", "", 0},
      {"text with a bad CRC is dropped silently",
       png_with(text("Bad", "1", true) + text("Good", "2"),
                text("BadAfter", "3", true) + text("GoodAfter", "4")),
       "Good: 2\nGoodAfter: 4\n", "", 0},
  };
  for (const run_case &c : cases)
    check(c);
}

// The out-of-range case follows from remainders: month 13 reads Jan, day 32 % 32 gives 0, hour 24
// % 24 gives 0, minute 60 % 60 gives 0 and second 61 % 61 gives 0. Second 60 is a valid leap
// second and stays. The year is not reduced.
TEST(ReportRun, ModificationTime) {
  // A tIME chunk holds seven bytes, two of them for the year. The last case therefore spoils one
  // chunk by its CRC and two by lengths of 6 and 8, and the valid time after them must still be
  // found.
  const run_case cases[] = {
      {"time before the image data", png_with(time_chunk(2026, 12, 22, 9, 5, 7), ""),
       "Modification Time: 22 Dec 2026 09:05:07 +0000\n", "", 0},
      {"time comes after every text item",
       png_with(time_chunk(1999, 1, 2, 3, 4, 5) + text("T", "1"), text("U", "2")),
       "T: 1\nU: 2\nModification Time: 2 Jan 1999 03:04:05 +0000\n", "", 0},
      {"the time from before wins",
       png_with(time_chunk(2001, 2, 3, 4, 5, 6), time_chunk(2002, 3, 4, 5, 6, 7)),
       "Modification Time: 3 Feb 2001 04:05:06 +0000\n", "", 0},
      {"two times after the image data: the first",
       png_with("", time_chunk(2003, 4, 5, 6, 7, 8) + time_chunk(2004, 5, 6, 7, 8, 9)),
       "Modification Time: 5 Apr 2003 06:07:08 +0000\n", "", 0},
      {"out-of-range fields wrap round",
       png_with(time_chunk(65535, 13, 32, 24, 60, 61), ""),
       "Modification Time: 0 Jan 65535 00:00:00 +0000\n", "", 0},
      {"month 0 reads Dec", png_with("", time_chunk(0, 0, 31, 23, 59, 60)),
       "Modification Time: 31 Dec 0 23:59:60 +0000\n", "", 0},
      {"a time with a bad CRC or a wrong length is skipped",
       png_with(chunk("tIME", std::string(7, '\x01'), true) +
                    chunk("tIME", std::string(6, '\x01')),
                chunk("tIME", std::string(8, '\x01')) + time_chunk(2010, 6, 7, 8, 9, 10)),
       "Modification Time: 7 Jun 2010 08:09:10 +0000\n", "", 0},
  };
  for (const run_case &c : cases)
    check(c);
}

// Every outcome of the shared table, on the built binary with standard input
// through a pipe (the memory checks run the same cases from a file).
class RunOutcome : public testing::TestWithParam<outcome_case> {};

TEST_P(RunOutcome, StatusMessagesAndReportAsPromised) {
  const outcome_case &c = GetParam();
  std::vector<std::string> argv = {"tavelin"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // Without an output path the report is captured; with one, standard output is that file.
  process_result r =
      c.output_path != nullptr
          ? run_tavelin(argv, c.input, "", standard_output::file, c.output_path)
          : run_tavelin(argv, c.input);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  // A case may leave its output open. An expected empty string is still compared.
  if (c.out) {
    EXPECT_EQ(r.out, *c.out);
  }
}

// GoogleTest builds the test names from these, so each name in the table must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryOutcome, RunOutcome, testing::ValuesIn(run_outcomes()),
                         [](const testing::TestParamInfo<outcome_case> &info) {
                           return std::string(info.param.name);
                         });

// The text item comes before the damaged chunk, yet neither it nor the closing brace may appear.
// The number in braces is the length of the value: "Grayscale, non-interlaced" has 25 bytes.
TEST(ReportRun, FailureAfterTheImageDataKeepsOnlyTheOpening) {
  std::string input =
      png_start().raw(text("Before", "1")).chunk("IDAT", "x", true).iend().bytes;
  process_result r = run_tavelin({"tavelin", "--soif"}, input);
  EXPECT_EQ(r.out, "@FILE { stdin\nimage-format{3}:\tPNG\nimage-colors{1}:\t8\n"
                   "image-width{1}:\t1\nimage-height{1}:\t1\n"
                   "image-type{25}:\tGrayscale, non-interlaced\n");
  EXPECT_EQ(r.status, 1);
}

// With both streams on one file, what was written of the report comes first and
// its messages after it, in the order they arose.
TEST(ReportRun, OnOneFileTheOpeningPrecedesTheMessages) {
  std::string input =
      png_start().raw(text("Before", "1")).chunk("IDAT", "x", true).iend().bytes;
  std::string image = write_scratch_file("damaged-idat.png", input);
  // After sh -c and its script, the next argument becomes $0 and the one after it $1, so neither
  // path is parsed as shell code. 2>&1 makes both streams share one destination, where the order
  // of writing shows: the buffered opening must be flushed before the first message goes out.
  process_result r =
      run_command({"sh", "-c", "\"$0\" --soif \"$1\" 2>&1", TAVELIN_BINARY, image});
  EXPECT_EQ(r.out, "@FILE { " + image +
                       "\nimage-format{3}:\tPNG\nimage-colors{1}:\t8\n"
                       "image-width{1}:\t1\nimage-height{1}:\t1\n"
                       "image-type{25}:\tGrayscale, non-interlaced\n"
                       "libpng error: IDAT: CRC error\n"
                       "tavelin: libpng read error for " +
                       image + "\n");
  EXPECT_EQ(r.status, 1);
}

// Status 0 promises a complete report: one that never reached its destination
// ends with status 1 and says why, whether the write fails at the end of the run
// or, for a report larger than the stream's buffer, in the middle of it.
TEST(ReportRun, AReportThatCannotBeWrittenFails) {
  const std::string small_report = png_with(text("T", "v"), "");
  const std::string large_report = png_with(text("Big", std::string(100000, 'x')), "");
  const struct {
    const char *label;
    std::vector<std::string> argv;
    // A reference, so the two reports above must outlive the table. The temporary in the last case
    // lives as long as the array, since brace initialisation binds it directly to this member.
    const std::string &input;
    standard_output output;
    std::string err;
    int status;
  } cases[] = {
      {"full disk",
       {"tavelin"},
       small_report,
       standard_output::file,
       "tavelin: write error: No space left on device\n",
       1},
      {"full disk, large report",
       {"tavelin", "--soif"},
       large_report,
       standard_output::file,
       "tavelin: write error: No space left on device\n",
       1},
      {"closed standard output",
       {"tavelin", "--xrdf"},
       small_report,
       standard_output::closed,
       "tavelin: write error: Bad file descriptor\n",
       1},
      {"nothing to write",
       {"tavelin", "--quiet"},
       png_with("", ""),
       standard_output::closed,
       "",
       0},
  };
  // The last case closes standard output as well but has no byte to write, so it must end with
  // status 0 and no message.
  for (const auto &c : cases) {
    // The file is the full disk: every write to /dev/full fails with ENOSPC.
    process_result r = run_tavelin(c.argv, c.input, "", c.output, "/dev/full");
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(r.status, c.status) << c.label;
  }
}

TEST(ReportRun, ImageSummary) {
  struct summary_case {
    std::string header;
    std::string lines;
  };
  // 2147483647 is 2^31 - 1, the largest width or height PNG allows. The palette case needs its
  // PLTE chunk, here with a single entry, because libpng rejects that colour type without one.
  const summary_case cases[] = {
      {png_builder().ihdr(2147483647, 2147483647, 16, 0).bytes,
       "image-colors: 16\nimage-width: 2147483647\nimage-height: 2147483647\n"
       "image-type: Grayscale, non-interlaced\n"},
      {png_builder().ihdr(1, 1, 8, 3, 1).chunk("PLTE", std::string(3, '\0')).bytes,
       "image-colors: 8\nimage-width: 1\nimage-height: 1\nimage-type: Palette, "
       "interlaced\n"},
      {png_builder().ihdr(640, 480, 8, 4).bytes,
       "image-colors: 8\nimage-width: 640\nimage-height: 480\n"
       "image-type: Grayscale with Alpha, non-interlaced\n"},
      {png_builder().ihdr(3, 2, 16, 6, 1).bytes,
       "image-colors: 16\nimage-width: 3\nimage-height: 2\nimage-type: RGB with Alpha, "
       "interlaced\n"},
  };
  for (const summary_case &c : cases) {
    // The same image data follows every header, whatever size it declares, and the run must still
    // succeed. The text item shares its keyword with a summary line: both must appear, the
    // summary's first.
    std::string input = png_builder()
                            .signature()
                            .raw(c.header)
                            .raw(text("image-width", "text item"))
                            .bytes +
                        png_builder().image_data().iend().bytes;
    process_result r = run_tavelin({"tavelin", "--all", "--quiet"}, input);
    EXPECT_EQ(r.out, "image-format: PNG\n" + c.lines + "image-width: text item\n")
        << r.err;
    EXPECT_EQ(r.status, 0);
  }
  process_result without_all =
      run_tavelin({"tavelin", "--quiet", "--html"}, png_with("", ""));
  EXPECT_EQ(without_all.out.find("image-format"), std::string::npos);
  // --soif prints the summary even without --all, so the two together must not print it twice.
  // Equal first and last positions rule out a second copy.
  process_result soif_twice =
      run_tavelin({"tavelin", "--all", "--soif"}, png_with("", ""));
  EXPECT_EQ(soif_twice.out.find("image-format"), soif_twice.out.rfind("image-format"));
}

// Half the chunks stand on each side of the image data and the numbering runs on across it, so
// k49999 must be followed directly by k50000.
TEST(ReportRun, ManyTextChunksAllReported) {
  const int count = 100000;
  png_builder png = png_start();
  for (int i = 0; i < count / 2; ++i)
    png.text("k" + std::to_string(i), "v");
  png.image_data();
  for (int i = count / 2; i < count; ++i)
    png.text("k" + std::to_string(i), "v");
  png.iend();
  process_result r = run_tavelin({"tavelin", "--quiet"}, png.bytes);
  // Fatal, so a failed run shows its message and skips the comparison.
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (int i = 0; i < count; ++i)
    expected += "k" + std::to_string(i) + ": v\n";
  // Compared as a bool, because EXPECT_EQ would print both reports, about a megabyte each, on a
  // mismatch.
  EXPECT_TRUE(r.out == expected) << "the report of 100000 text chunks differs";
}

// The tEXt chunk is itself over the limit. The zTXt chunk is small, as a run of one letter
// compresses well, and passes the limit only once inflated, so both ways of reaching it are
// covered.
TEST(ReportRun, BigTextChunksOnBothSides) {
  std::string big(9 * 1000 * 1000, 'x'); // above libpng's default 8 MB chunk limit
  process_result r =
      run_tavelin({"tavelin", "--quiet"}, png_with(text("Big", big), ztxt("BigZ", big)));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == "Big: " + big + "\nBigZ: " + big + "\n");
}

} // namespace
