// Hostile input: every truncation of real images, and every single-byte corruption of
// a small image with text on both sides of its image data. Whatever the bytes, a run
// ends with status 0 or 1 (never a signal, nor a sanitizer's own status), a failure
// writes exactly libpng's line and the run's line, and standard output never holds a
// text item after a failure.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "png_chunks.h"
#include "run_process.h"

namespace {

const std::string READ_ERROR = "tavelin: libpng read error for stdin\n";
constexpr size_t SIGNATURE_SIZE = 8;
constexpr int MAX_REPORTED_MISMATCHES = 5; // per test, so one fault cannot flood the log

// The option sets the sweeps cycle through, so that every rendering meets every kind
// of damage.
const std::vector<std::vector<std::string>> OPTION_SETS = {
    {"--all"},           {"--soif"},
    {"--html", "--all"}, {"--xrdf", "--uri", "http://example.org/a&b.png"},
    {"--quiet"},
};

process_result run_with(size_t option_set, const std::string &input) {
  std::vector<std::string> argv = {"tavelin"};
  for (const std::string &word : OPTION_SETS[option_set])
    argv.push_back(word);
  return run_tavelin(argv, input);
}

std::string read_failure(const std::string &message) {
  return "libpng error: " + message + "\n" + READ_ERROR;
}

// libpng's line with a one-line message of its own, then the run's line.
bool is_read_failure(const std::string &err) {
  const std::string first = "libpng error: ";
  if (err.size() < first.size() + 1 + READ_ERROR.size() ||
      err.compare(0, first.size(), first) != 0 ||
      err.compare(err.size() - READ_ERROR.size(), READ_ERROR.size(), READ_ERROR) != 0)
    return false;
  std::string message =
      err.substr(first.size(), err.size() - first.size() - READ_ERROR.size());
  return message.size() > 1 && message.find('\n') == message.size() - 1;
}

// The first chunk of the type in a well-formed datastream.
parsed_chunk first_chunk(const std::string &png, const std::string &type) {
  std::vector<parsed_chunk> chunks = parse_chunks(png);
  const parsed_chunk *chunk = first_chunk_of_type(chunks, type);
  if (chunk == nullptr)
    throw std::runtime_error("no " + type + " chunk");
  return *chunk;
}

// What a report of this image looks like whole, and what the writer has written when
// the image fails after the header read: every report of the sweeps is one of these.
struct reference_reports {
  std::string full;
  std::string opening;
};

reference_reports references_for(const std::string &png, size_t option_set) {
  reference_reports reports;
  process_result full = run_with(option_set, png);
  EXPECT_EQ(full.status, 0) << full.err;
  reports.full = full.out;
  std::string broken_image_data = png;
  broken_image_data[first_chunk(png, "IDAT").crc_offset()] ^= 0x01;
  process_result failed = run_with(option_set, broken_image_data);
  EXPECT_EQ(failed.err, read_failure("IDAT: CRC error"));
  reports.opening = failed.out;
  EXPECT_EQ(reports.full.compare(0, reports.opening.size(), reports.opening), 0)
      << "the opening is not where the full report starts";
  return reports;
}

// The keywords of the image's text chunks: none may show in an opening.
std::vector<std::string> text_keywords(const std::string &png) {
  std::vector<std::string> keys;
  for (const parsed_chunk &chunk : parse_chunks(png))
    if (chunk.type == "tEXt" || chunk.type == "zTXt")
      keys.push_back(chunk.data.substr(0, chunk.data.find('\0')));
  return keys;
}

class TruncatedImage : public testing::TestWithParam<const char *> {};

TEST_P(TruncatedImage, EveryPrefixFailsWithReadErrorAndNoTextItem) {
  const std::string png = read_file(std::string(FIXTURE_DIR "/") + GetParam());
  ASSERT_GT(png.size(), 100u) << GetParam();
  std::vector<reference_reports> references;
  for (size_t set = 0; set < OPTION_SETS.size(); ++set)
    references.push_back(references_for(png, set));
  std::vector<std::string> keys = text_keywords(png);
  for (const reference_reports &reports : references)
    for (const std::string &key : keys)
      EXPECT_EQ(reports.opening.find(key), std::string::npos) << key;

  // The header read ends once the first IDAT's length and type are read.
  const size_t header_read_end = first_chunk(png, "IDAT").data_offset();
  int mismatches = 0;
  for (size_t length = 0; length < png.size() && mismatches < MAX_REPORTED_MISMATCHES;
       ++length) {
    size_t set = length % OPTION_SETS.size();
    process_result r = run_with(set, png.substr(0, length));
    const std::string &expected_out =
        length < header_read_end ? std::string() : references[set].opening;
    bool as_promised =
        r.status == 1 && r.err == read_failure("Read Error") && r.out == expected_out;
    EXPECT_TRUE(as_promised) << "prefix of " << length << " bytes, status " << r.status
                             << "\nstderr:\n"
                             << r.err << "stdout:\n"
                             << r.out;
    mismatches += !as_promised;
  }
}

INSTANTIATE_TEST_SUITE_P(RealImages, TruncatedImage,
                         testing::Values("pngsuite/ctzn0g04.png", "pngsuite/cm0n0g04.png",
                                         "pngsuite/basi3p08.png",
                                         "../../samples/leaf.png"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           name = name.substr(name.rfind('/') + 1);
                           return name.substr(0, name.find('.'));
                         });

// The image of the corruption sweep, one chunk per entry. Of its two times the first
// is reported; without it, the second.
constexpr size_t FIRST_TIME = 3, SECOND_TIME = 7;
std::vector<std::string> text_around_chunks() {
  return {
      png_builder().ihdr(2, 1).bytes,
      png_builder().text("Title", "Before <&>").bytes,
      png_builder().ztxt("Comment", "compressed before").bytes,
      png_builder().time(2026, 12, 22, 9, 30, 5).bytes,
      png_builder().image_data(2, 1).bytes,
      png_builder().text("Author", "After").bytes,
      png_builder().ztxt("Note", "compressed after").bytes,
      png_builder().time(1999, 1, 2, 3, 4, 5).bytes,
      png_builder().iend().bytes,
  };
}

std::string assemble(const std::vector<std::string> &chunks, size_t left_out = SIZE_MAX) {
  png_builder png;
  png.signature();
  for (size_t i = 0; i < chunks.size(); ++i)
    if (i != left_out)
      png.raw(chunks[i]);
  return png.bytes;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Every line of part is a line of whole, in the same order.
bool is_line_subsequence(const std::string &part, const std::string &whole) {
  std::vector<std::string> whole_lines = lines_of(whole);
  size_t next = 0;
  for (const std::string &line : lines_of(part)) {
    while (next < whole_lines.size() && whole_lines[next] != line)
      ++next;
    if (next == whole_lines.size())
      return false;
    ++next;
  }
  return true;
}

TEST(CorruptedImage, EverySingleByteChangeEndsAsPromised) {
  const std::vector<std::string> chunks = text_around_chunks();
  const std::string png = assemble(chunks);
  const std::vector<parsed_chunk> layout = parse_chunks(png);
  ASSERT_EQ(layout.size(), chunks.size());

  std::vector<reference_reports> references;
  std::vector<std::string> closings;
  // without[set][i]: the report of the image without chunk i.
  std::vector<std::vector<std::string>> without(OPTION_SETS.size());
  for (size_t set = 0; set < OPTION_SETS.size(); ++set) {
    references.push_back(references_for(png, set));
    std::string bare = run_with(set, assemble({chunks[0], chunks[4], chunks[8]})).out;
    ASSERT_EQ(bare.compare(0, references[set].opening.size(), references[set].opening),
              0);
    closings.push_back(bare.substr(references[set].opening.size()));
    for (size_t i = 0; i < chunks.size(); ++i) {
      without[set].push_back(run_with(set, assemble(chunks, i)).out);
      if (layout[i].is_ancillary() && i != SECOND_TIME) { // each gives an item
        EXPECT_NE(without[set][i], references[set].full) << layout[i].type;
      }
    }
  }

  const unsigned char changes[] = {0xff, 0x01, 0x20, 0x80};
  int mismatches = 0;
  for (size_t at = 0; at < png.size() && mismatches < MAX_REPORTED_MISMATCHES; ++at) {
    size_t chunk = 0;
    while (chunk + 1 < layout.size() && layout[chunk + 1].offset <= at)
      ++chunk;
    const parsed_chunk &span = layout[chunk];
    bool in_signature = at < SIGNATURE_SIZE;
    bool in_data_or_crc = !in_signature && at >= span.data_offset();
    bool ancillary = span.is_ancillary();
    for (size_t k = 0; k < sizeof changes; ++k) {
      size_t set = (at + k) % OPTION_SETS.size();
      const reference_reports &reports = references[set];
      std::string corrupted = png;
      corrupted[at] = (char)(corrupted[at] ^ changes[k]);
      process_result r = run_with(set, corrupted);

      bool as_promised;
      if (in_signature || (span.type == "IHDR" && in_data_or_crc)) {
        as_promised = r.status == 1 && is_read_failure(r.err) && r.out.empty();
        if (!in_signature)
          as_promised = as_promised && r.err == read_failure("IHDR: CRC error");
      } else if (in_data_or_crc && ancillary) {
        // The CRC no longer matches: the chunk is dropped silently, as if absent.
        as_promised = r.status == 0 && r.err.empty() && r.out == without[set][chunk];
      } else if (in_data_or_crc) { // IDAT or IEND
        as_promised = r.status == 1 && r.err == read_failure(span.type + ": CRC error") &&
                      r.out == reports.opening;
      } else if (r.status == 1) { // a damaged length or type: any failure will do
        as_promised =
            is_read_failure(r.err) && (r.out.empty() || r.out == reports.opening);
      } else {
        // or a report with some items dropped, but none changed or invented (the
        // second time stands in for a dropped first one).
        const std::string &closing = closings[set];
        as_promised =
            r.status == 0 && r.err.empty() &&
            r.out.compare(0, reports.opening.size(), reports.opening) == 0 &&
            r.out.size() >= closing.size() &&
            r.out.compare(r.out.size() - closing.size(), closing.size(), closing) == 0 &&
            (is_line_subsequence(r.out, reports.full) ||
             is_line_subsequence(r.out, without[set][FIRST_TIME]));
      }
      EXPECT_TRUE(as_promised) << "byte " << at << " (" << span.type << ") xor "
                               << (int)changes[k] << ", status " << r.status
                               << "\nstderr:\n"
                               << r.err << "stdout:\n"
                               << r.out;
      mismatches += !as_promised;
    }
  }
}

// Peak resident memory, in KiB, of one run of the tool on a file.
long peak_memory_of_run(const std::string &path) {
  process_request request;
  request.argv = {"tavelin", path};
  request.output = standard_output::file;
  request.output_path = "/dev/null";
  return run_process(request).peak_memory_kib;
}

// iccp-bomb.png: 130 KB whose iCCP chunk inflates to a 128 MiB colour profile. No
// report uses the profile, so the image must cost no more memory than without it.
TEST(HostileInput, ColourProfileIsNeverInflated) {
  const std::string bomb_path = FIXTURE_DIR "/hostile/iccp-bomb.png";
  const std::string bomb = read_file(bomb_path);
  const parsed_chunk profile = first_chunk(bomb, "iCCP");
  const std::string plain = bomb.substr(0, profile.offset) + bomb.substr(profile.end());
  const std::string plain_path = write_scratch_file("without-iccp.png", plain);

  process_result with_profile = run_tavelin({"tavelin", "--all"}, bomb);
  process_result without_profile = run_tavelin({"tavelin", "--all"}, plain);
  EXPECT_EQ(with_profile.status, 0) << with_profile.err;
  EXPECT_EQ(with_profile.out, without_profile.out);
  EXPECT_NE(with_profile.out.find("Title: profile bomb\n"), std::string::npos);

  long extra_kib = peak_memory_of_run(bomb_path) - peak_memory_of_run(plain_path);
  EXPECT_LT(extra_kib, 16 * 1024) << "the colour profile cost " << extra_kib << " KiB";
}

} // namespace
