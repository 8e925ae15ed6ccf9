// Hostile input: every truncation of real images, and every single-byte corruption of
// a small image with text on both sides of its image data. Whatever the bytes, a run
// ends with status 0 or 1 (never a signal, nor a sanitizer's own status), a failure
// writes exactly libpng's line and the run's line, and standard output never holds a
// text item after a failure. libexif's memory for an EXIF block is bounded by
// --text-limit: at every limit a block is either whole or left out whole, with its
// warning, and what it takes leaves that much less for the texts after it.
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
// --text-limit values tried on a small EXIF block: every allocation of libexif's
// costs more than the step, and the block fits well below the top.
constexpr uint64_t EXIF_LIMIT_STEP = 16;
constexpr uint64_t EXIF_LIMIT_SEARCHED = 16384;
constexpr uint64_t EXIF_LIMITS_AFTER_WHOLE = 16; // tried once the block is whole
constexpr size_t TEXT_SIZE = 1000;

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
// the image fails after the read up to the image data: every report of the sweeps is one
// of these.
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

  // The read up to the image data ends once the first IDAT's length and type are read.
  const size_t leading_read_end = first_chunk(png, "IDAT").data_offset();
  int mismatches = 0;
  for (size_t length = 0; length < png.size() && mismatches < MAX_REPORTED_MISMATCHES;
       ++length) {
    size_t set = length % OPTION_SETS.size();
    process_result r = run_with(set, png.substr(0, length));
    const std::string &expected_out =
        length < leading_read_end ? std::string() : references[set].opening;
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

// One tag of a TIFF block; a tag that points to an IFD (or a thumbnail there) names
// its index, and its value is that IFD's offset.
struct tiff_tag {
  uint16_t id;
  uint16_t type;
  uint32_t count;
  std::string value; // up to 4 bytes stand in the entry, longer ones after the IFD
  int points_to = -1;
};
constexpr uint16_t TIFF_ASCII = 2, TIFF_SHORT = 3, TIFF_LONG = 4, TIFF_UNDEFINED = 7;

// A big-endian TIFF block of the IFDs one after the other, each followed by its
// longer values; IFD 0 links to the IFD next_of_first as the next one (-1: none).
std::string tiff_block(const std::vector<std::vector<tiff_tag>> &ifds,
                       int next_of_first) {
  std::vector<uint32_t> offsets = {8};
  for (const std::vector<tiff_tag> &ifd : ifds) {
    uint32_t size = 2 + 12 * (uint32_t)ifd.size() + 4;
    for (const tiff_tag &tag : ifd)
      size += tag.value.size() > 4 ? (uint32_t)(tag.value.size() + 1) / 2 * 2 : 0;
    offsets.push_back(offsets.back() + size);
  }
  auto be16 = [](uint16_t value) { return be32(value).substr(2); };
  std::string block = std::string("MM\0*", 4) + be32(8);
  for (size_t i = 0; i < ifds.size(); ++i) {
    std::string entries = be16((uint16_t)ifds[i].size()), values;
    uint32_t values_at = offsets[i] + 2 + 12 * (uint32_t)ifds[i].size() + 4;
    for (const tiff_tag &tag : ifds[i]) {
      entries += be16(tag.id) + be16(tag.type) + be32(tag.count);
      if (tag.points_to >= 0) {
        entries += be32(offsets[tag.points_to]);
      } else if (tag.value.size() <= 4) {
        entries += tag.value + std::string(4 - tag.value.size(), '\0');
      } else {
        entries += be32(values_at + (uint32_t)values.size());
        values += tag.value + std::string(tag.value.size() % 2, '\0');
      }
    }
    uint32_t next = i == 0 && next_of_first >= 0 ? offsets[next_of_first] : 0;
    block += entries + be32(next) + values;
  }
  return block;
}

// IFD 0 with Make, Orientation and the EXIF IFD (DateTimeOriginal, and a maker note
// when asked for); IFD 1 with a thumbnail of 16 bytes: entries, values, a sub-IFD,
// a thumbnail and a maker note's own entries, each of which libexif allocates for.
std::string small_exif(bool with_maker_note) {
  // A maker note libexif reads (by its first bytes), with two tags in its entries.
  const std::string maker_note = std::string("AOC\0MM\0\x02", 8) +
                                 std::string("\0\x01\0\x03\0\0\0\x01\0\x02\0\0", 12) +
                                 std::string("\0\x02\0\x04\0\0\0\x01\0\0\0\x07", 12);
  std::vector<std::vector<tiff_tag>> ifds = {
      {{0x010f, TIFF_ASCII, 15, std::string("Example Optics\0", 15)},
       {0x0112, TIFF_SHORT, 1, std::string("\0\x01", 2)},
       {0x8769, TIFF_LONG, 1, "", 1}},
      {{0x9003, TIFF_ASCII, 20, std::string("2024:05:06 07:08:09\0", 20)}},
      {{0x0201, TIFF_LONG, 1, "", 0}, {0x0202, TIFF_LONG, 1, be32(16)}},
  };
  if (with_maker_note)
    ifds[1].push_back({0x927c, TIFF_UNDEFINED, (uint32_t)maker_note.size(), maker_note});
  return tiff_block(ifds, 2);
}

process_result run_json(const std::string &png, uint64_t text_limit) {
  return run_tavelin({"tavelin", "--json", "--text-limit", std::to_string(text_limit)},
                     png);
}

// The exif field of a JSON record, or "" when it has none.
// The exif field: it ends where its tag list does, before the record's next field
// or its end (a tag's own arrays close with "]}" too, before the next tag).
std::string exif_field(const std::string &record) {
  size_t at = record.find(",\"exif\":{");
  size_t end = at;
  while ((end = record.find("]}", end)) != std::string::npos &&
         record.compare(end + 2, 1, "}") != 0 && record.compare(end + 2, 2, ",\"") != 0)
    ++end;
  return at == std::string::npos || end == std::string::npos
             ? std::string()
             : record.substr(at + 1, end + 2 - at - 1);
}

bool block_read_at(const std::string &png, uint64_t text_limit) {
  return exif_field(run_json(png, text_limit).out).find("\"tag\":\"Make\"") !=
         std::string::npos;
}

// The least --text-limit at which the image's EXIF block is read.
uint64_t least_limit_for_whole_block(const std::string &png) {
  uint64_t low = 0, high = EXIF_LIMIT_SEARCHED; // the block is left out at low
  EXPECT_TRUE(block_read_at(png, high));
  while (high - low > 1) {
    uint64_t middle = low + (high - low) / 2;
    (block_read_at(png, middle) ? high : low) = middle;
  }
  return high;
}

class ExifMemoryLimit : public testing::TestWithParam<bool> {};

// Each limit refuses libexif a different allocation (every one costs more than the
// step), and each refusal drops the block whole and leaves the rest of the record;
// a limit that libexif's memory fits in but the written values do not cuts them.
TEST_P(ExifMemoryLimit, EveryRefusedAllocationLeavesTheBlockOutWhole) {
  const std::string exif = small_exif(GetParam());
  const std::string png = png_with(png_chunk("eXIf", exif), "");
  process_result unlimited = run_tavelin({"tavelin", "--json"}, png);
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  const std::string whole = exif_field(unlimited.out);
  ASSERT_NE(whole.find("\"tag\":\"Make\",\"value\":\"Example Optics\""),
            std::string::npos)
      << unlimited.out;
  ASSERT_NE(whole.find("DateTimeOriginal"), std::string::npos) << unlimited.out;
  ASSERT_EQ(unlimited.out.find("\"warnings\""), std::string::npos) << unlimited.out;

  const std::string left_out_prefix =
      "\"exif\":{\"after_image\":false,\"size\":" + std::to_string(exif.size()) +
      ",\"error\":\"more than ";
  uint64_t first_whole = 0;
  int mismatches = 0;
  for (uint64_t limit = EXIF_LIMIT_STEP;
       limit < EXIF_LIMIT_SEARCHED && mismatches < MAX_REPORTED_MISMATCHES &&
       (first_whole == 0 ||
        limit < first_whole + EXIF_LIMITS_AFTER_WHOLE * EXIF_LIMIT_STEP);
       limit += EXIF_LIMIT_STEP) {
    process_result r = run_json(png, limit);
    const std::string field = exif_field(r.out);
    bool as_promised = r.status == 0 && r.err.empty() &&
                       r.out.find("\"complete\":true") != std::string::npos;
    bool rendering_cut = field.find("\"cut\":true") != std::string::npos ||
                         r.out.find("tags left out past") != std::string::npos;
    if (field == whole) {
      as_promised = as_promised && r.out.find("\"warnings\"") == std::string::npos;
      first_whole = first_whole != 0 ? first_whole : limit;
    } else if (rendering_cut) {
      // libexif had its memory; what the limit leaves after it cuts the values as
      // they are written, each cut one flagged, the tags past it left out.
      as_promised = as_promised && first_whole == 0 &&
                    (r.out.find("\"code\":\"text_cut\"") != std::string::npos ||
                     r.out.find("\"code\":\"limit_reached\"") != std::string::npos) &&
                    field.find("\"tag\":\"Make\"") != std::string::npos;
    } else {
      const std::string bytes = std::to_string(limit);
      as_promised =
          as_promised && first_whole == 0 &&
          field == left_out_prefix + bytes +
                       " bytes of memory to decode the block\",\"tags\":[]}" &&
          r.out.find(",\"warnings\":[\"eXIf: decoding takes more than the " + bytes +
                     " bytes of memory allowed by --text-limit; no tag is read\"]") !=
              std::string::npos;
    }
    EXPECT_TRUE(as_promised) << "--text-limit " << limit << ", status " << r.status
                             << "\nstderr:\n"
                             << r.err << "stdout:\n"
                             << r.out;
    mismatches += !as_promised;
  }
  ASSERT_NE(first_whole, 0u) << "the block is never read whole";
  // libexif's own structures count, not only its copies of the values (51 bytes).
  EXPECT_GT(first_whole, 4 * exif.size());
}

INSTANTIATE_TEST_SUITE_P(Blocks, ExifMemoryLimit, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "WithMakerNote" : "Plain");
                         });

// The texts before the block leave it less room; what the block takes leaves the
// texts after it less.
TEST(ExifMemoryLimitShared, WithTheTextsBeforeAndAfterTheBlock) {
  const std::string exif = png_chunk("eXIf", small_exif(false));
  const std::string text = png_builder().text("Note", std::string(TEXT_SIZE, 'a')).bytes;
  const uint64_t alone = least_limit_for_whole_block(png_with(exif, ""));
  const uint64_t after_text = least_limit_for_whole_block(png_with(text + exif, ""));
  EXPECT_GE(after_text, alone + TEXT_SIZE);
  EXPECT_LE(after_text, alone + TEXT_SIZE + 64) << "the text counts more than itself";

  // Room for the text after the block only when the block is not there.
  const uint64_t limit = alone + TEXT_SIZE / 2;
  process_result both = run_json(png_with(exif, text), limit);
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("tEXt: more text than --text-limit allows"), std::string::npos)
      << both.err;
  EXPECT_NE(both.out.find("\"complete\":false"), std::string::npos) << both.out;
  process_result text_only = run_json(png_with("", text), limit);
  EXPECT_EQ(text_only.status, 0) << text_only.err;
  process_result more_room = run_json(png_with(exif, text), alone + 2 * TEXT_SIZE);
  EXPECT_EQ(more_room.status, 0) << more_room.err;
  EXPECT_NE(exif_field(more_room.out).find("\"tag\":\"Make\""), std::string::npos)
      << more_room.out;
}

// libexif grows each IFD's list of entries one entry at a time, the lists of IFD
// 0 and of the EXIF IFD it points to in turn; a list moves as it grows, within
// the load's memory and past it. Hundreds of tags in each, the pointer between
// the two halves of IFD 0's, all come out in order.
TEST(ExifBlocks, IfdsOfHundredsOfTagsKeepEveryTagInOrder) {
  constexpr uint16_t FIRST_ID = 0xd000; // libexif names none from here
  constexpr int IFD0_TAGS = 1200, EXIF_TAGS = 300;
  auto short_tag = [](int i) {
    return tiff_tag{(uint16_t)(FIRST_ID + i), TIFF_SHORT, 1, be32((uint32_t)i).substr(2)};
  };
  std::vector<std::vector<tiff_tag>> ifds(2);
  for (int i = 0; i < IFD0_TAGS; ++i) {
    if (i == IFD0_TAGS / 2)
      ifds[0].push_back({0x8769, TIFF_LONG, 1, "", 1});
    ifds[0].push_back(short_tag(i));
  }
  for (int i = 0; i < EXIF_TAGS; ++i)
    ifds[1].push_back(short_tag(i));
  process_result r = run_tavelin({"tavelin", "--json"},
                                 png_with(png_chunk("eXIf", tiff_block(ifds, -1)), ""));
  ASSERT_EQ(r.status, 0) << r.err;
  size_t at = 0;
  for (int ifd = 0; ifd < 2; ++ifd)
    for (int i = 0; i < (ifd == 0 ? IFD0_TAGS : EXIF_TAGS); ++i) {
      char name[8];
      snprintf(name, sizeof name, "0x%04x", FIRST_ID + i);
      const std::string number = std::to_string(i);
      const std::string tag = std::string("{\"ifd\":\"") + (ifd == 0 ? "0" : "EXIF") +
                              "\",\"id\":" + std::to_string(FIRST_ID + i) +
                              ",\"tag\":\"" + name + "\",\"value\":\"" + number +
                              "\",\"type\":\"SHORT\",\"count\":1,\"numbers\":[" + number +
                              "]}";
      at = r.out.find(tag, at);
      ASSERT_NE(at, std::string::npos) << "missing or out of order: " << tag;
    }
  EXPECT_EQ(r.out.find("\"warnings\""), std::string::npos) << r.out;
}

} // namespace
