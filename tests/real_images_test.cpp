// Real PNG files (PngSuite) against their reviewed reports and against a chunk
// reader of the test's own.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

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

uint32_t be32_at(const std::string &bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i)
    value = value << 8 | (unsigned char)bytes[at + i];
  return value;
}

std::string inflated(const std::string &compressed) {
  for (uLongf capacity = 4096;; capacity *= 2) {
    std::string out(capacity, '\0');
    uLongf size = capacity;
    int status =
        uncompress(reinterpret_cast<Bytef *>(&out[0]), &size,
                   reinterpret_cast<const Bytef *>(compressed.data()), compressed.size());
    if (status == Z_OK)
      return out.substr(0, size);
    if (status != Z_BUF_ERROR)
      return "";
  }
}

// The quiet plain-text report of a well-formed file, read without the tool's code:
// the tEXt and zTXt items in file order, then the first tIME.
std::string independent_report(const std::string &png) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string items, time;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = be32_at(png, at);
    std::string type = png.substr(at + 4, 4);
    std::string data = png.substr(at + 8, length);
    std::string body = type + data;
    bool crc_ok = crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size()) ==
                  be32_at(png, at + 8 + length);
    at += 12 + (size_t)length;
    if (!crc_ok)
      continue;
    size_t nul = data.find('\0');
    if ((type == "tEXt" || type == "zTXt") && nul != std::string::npos) {
      std::string text =
          type == "tEXt" ? data.substr(nul + 1) : inflated(data.substr(nul + 2));
      text = text.substr(0, text.find('\0'));
      if (!text.empty())
        items += data.substr(0, nul) + ": " + text + "\n";
    } else if (type == "tIME" && length == 7 && time.empty()) {
      auto field = [&](size_t i) { return (unsigned char)data[i]; };
      char line[64];
      snprintf(line, sizeof line, "Modification Time: %d %s %d %02d:%02d:%02d +0000\n",
               field(3) % 32, months[(field(2) + 11) % 12], field(0) << 8 | field(1),
               field(4) % 24, field(5) % 60, field(6) % 61);
      time = line;
    } else if (type == "IEND") {
      break;
    }
  }
  return items + time;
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
