// Real PNG files (PngSuite) against their reviewed reports and against the test
// support's own chunk reader.
#include <set>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "png_chunks.h"
#include "run_process.h"

namespace {

// The images with a complete report, and those that fail with libpng's message.
// expected/NAME.txt holds the reviewed --all report of each, but of the two whose
// texts only the independent reader checks.
const char *const COMPLETE_IMAGES[] = {"basi3p08", "basn4a08", "basn6a16", "cm0n0g04",
                                       "cm7n0g04", "cm9n0g04", "ct1n0g04", "cten0g04",
                                       "ctfn0g04", "ctzn0g04", "s01i3p01", "z09n2c08"};
const std::set<std::string> WITHOUT_STORED_REPORT = {"ct1n0g04", "ctzn0g04"};

struct failing_image {
  const char *name;
  const char *libpng_message;
};
const failing_image FAILING_IMAGES[] = {
    {"xc1n0g08", "Invalid IHDR data"},
    {"xcrn0g04", "PNG file corrupted by ASCII conversion"},
    {"xcsn0g01", "IDAT: CRC error"},
    {"xd0n2c08", "Invalid IHDR data"},
    {"xdtn0g01", "IEND: out of place"},
    {"xhdn0g08", "IHDR: CRC error"},
    {"xlfn0g04", "PNG file corrupted by ASCII conversion"},
    {"xs1n0g01", "Not a PNG file"},
};

const std::string IMAGE_DIR = FIXTURE_DIR "/pngsuite";

// The --all report of the image next to its reviewed one.
process_result check_reviewed_report(const std::string &name) {
  process_result r = run_tavelin({"tavelin", "--all", name + ".png"}, "", IMAGE_DIR);
  std::string expected = IMAGE_DIR + "/expected/" + name + ".txt";
  EXPECT_EQ(access(expected.c_str(), R_OK), 0) << "no reviewed report " << expected;
  EXPECT_EQ(r.out, read_file(expected)) << name;
  return r;
}

TEST(RealImages, ReportsMatchTheReviewedOnes) {
  for (const char *name : COMPLETE_IMAGES) {
    if (WITHOUT_STORED_REPORT.count(name) != 0)
      continue;
    process_result r = check_reviewed_report(name);
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.status, 0) << name;
  }
  for (const failing_image &image : FAILING_IMAGES) {
    process_result r = check_reviewed_report(image.name);
    EXPECT_EQ(r.err, std::string("libpng error: ") + image.libpng_message +
                         "\ntavelin: libpng read error for " + image.name + ".png\n")
        << image.name;
    EXPECT_EQ(r.status, 1) << image.name;
  }
}

// The quiet plain-text report of a well-formed file, read without the tool's code.
std::string independent_report(const std::string &png) {
  return plain_text_items(expected_text_items(parse_chunks(png)));
}

TEST(RealImages, TextItemsMatchAnIndependentReader) {
  int texts_seen = 0;
  for (const char *name : COMPLETE_IMAGES) {
    std::string file = std::string(name) + ".png";
    std::string expected = independent_report(read_file(IMAGE_DIR + "/" + file));
    texts_seen += !expected.empty();
    process_result r = run_tavelin({"tavelin", "--quiet", file}, "", IMAGE_DIR);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, expected) << name;
  }
  EXPECT_GE(texts_seen, 5) << "the images should carry texts and times to compare";
}

TEST(RealImages, StandardInputGivesTheSameReport) {
  std::string file_report =
      run_tavelin({"tavelin", "--quiet", "ctzn0g04.png"}, "", IMAGE_DIR).out;
  process_result piped =
      run_tavelin({"tavelin", "--quiet"}, read_file(IMAGE_DIR + "/ctzn0g04.png"));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, file_report);
  EXPECT_NE(file_report.find("Title: PngSuite\n"), std::string::npos);
}

} // namespace
