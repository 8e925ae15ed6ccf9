// Real PNG files (PngSuite) against their reviewed reports.
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_process.h"

namespace {

struct image_case {
  const char *name;
  const char *libpng_message; // null for a complete report
};

const image_case IMAGES[] = {
    {"basi3p08", nullptr},
    {"basn4a08", nullptr},
    {"basn6a16", nullptr},
    {"cm0n0g04", nullptr},
    {"cm7n0g04", nullptr},
    {"cm9n0g04", nullptr},
    {"ct1n0g04", nullptr},
    {"cten0g04", nullptr},
    {"ctfn0g04", nullptr},
    {"ctzn0g04", nullptr},
    {"s01i3p01", nullptr},
    {"z09n2c08", nullptr},
    {"xc1n0g08", "Invalid IHDR data"},
    {"xcrn0g04", "PNG file corrupted by ASCII conversion"},
    {"xcsn0g01", "IDAT: CRC error"},
    {"xd0n2c08", "Invalid IHDR data"},
    {"xdtn0g01", "IEND: out of place"},
    {"xhdn0g08", "IHDR: CRC error"},
    {"xlfn0g04", "PNG file corrupted by ASCII conversion"},
    {"xs1n0g01", "Not a PNG file"},
};

TEST(RealImages, ReportsMatchTheReviewedOnes) {
  const std::string dir = FIXTURE_DIR "/pngsuite";
  for (const image_case &image : IMAGES) {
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
