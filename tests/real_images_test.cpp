// Real PNG files (PngSuite) against their reviewed reports and against the test
// support's own chunk reader.
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "png_chunks.h"
#include "run_process.h"

namespace {

struct image_case {
  const char *name;
  const char *libpng_message; // null for a complete report
  bool stored_report;         // expected/NAME.txt holds its reviewed --all report
};

const image_case IMAGES[] = {
    {"basi3p08", nullptr, true},
    {"basn4a08", nullptr, true},
    {"basn6a16", nullptr, true},
    {"cm0n0g04", nullptr, true},
    {"cm7n0g04", nullptr, true},
    {"cm9n0g04", nullptr, true},
    {"ct1n0g04", nullptr, false},
    {"cten0g04", nullptr, true},
    {"ctfn0g04", nullptr, true},
    {"ctzn0g04", nullptr, false},
    {"s01i3p01", nullptr, true},
    {"z09n2c08", nullptr, true},
    {"xc1n0g08", "Invalid IHDR data", true},
    {"xcrn0g04", "PNG file corrupted by ASCII conversion", true},
    {"xcsn0g01", "IDAT: CRC error", true},
    {"xd0n2c08", "Invalid IHDR data", true},
    {"xdtn0g01", "IEND: out of place", true},
    {"xhdn0g08", "IHDR: CRC error", true},
    {"xlfn0g04", "PNG file corrupted by ASCII conversion", true},
    {"xs1n0g01", "Not a PNG file", true},
};

TEST(RealImages, ReportsMatchTheReviewedOnes) {
  const std::string dir = FIXTURE_DIR "/pngsuite";
  for (const image_case &image : IMAGES) {
    if (!image.stored_report)
      continue;
    std::string file = std::string(image.name) + ".png";
    process_result r = run_tavelin({"tavelin", "--all", file}, "", dir);
    std::string expected = dir + "/expected/" + image.name + ".txt";
    ASSERT_EQ(access(expected.c_str(), R_OK), 0) << "no reviewed report " << expected;
    EXPECT_EQ(r.out, read_file(expected)) << image.name;
    if (image.libpng_message == nullptr) {
      EXPECT_EQ(r.err, "") << image.name;
      EXPECT_EQ(r.status, 0) << image.name;
    } else {
      EXPECT_EQ(r.err, std::string("libpng error: ") + image.libpng_message +
                           "\ntavelin: libpng read error for " + file + "\n")
          << image.name;
      EXPECT_EQ(r.status, 1) << image.name;
    }
  }
}

// The quiet plain-text report of a well-formed file, read without the tool's code.
std::string independent_report(const std::string &png) {
  return plain_text_items(expected_text_items(parse_chunks(png)));
}

TEST(RealImages, TextItemsMatchAnIndependentReader) {
  const std::string dir = FIXTURE_DIR "/pngsuite";
  int texts_seen = 0;
  for (const image_case &image : IMAGES) {
    if (image.libpng_message != nullptr)
      continue;
    std::string file = std::string(image.name) + ".png";
    std::string expected = independent_report(read_file(dir + "/" + file));
    texts_seen += !expected.empty();
    process_result r = run_tavelin({"tavelin", "--quiet", file}, "", dir);
    EXPECT_EQ(r.status, 0) << image.name;
    EXPECT_EQ(r.out, expected) << image.name;
  }
  EXPECT_GE(texts_seen, 5) << "the images should carry texts and times to compare";
}

TEST(RealImages, StandardInputGivesTheSameReport) {
  const std::string dir = FIXTURE_DIR "/pngsuite";
  std::string file_report =
      run_tavelin({"tavelin", "--quiet", "ctzn0g04.png"}, "", dir).out;
  process_result piped =
      run_tavelin({"tavelin", "--quiet"}, read_file(dir + "/ctzn0g04.png"));
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, file_report);
  EXPECT_NE(file_report.find("Title: PngSuite\n"), std::string::npos);
}

} // namespace
