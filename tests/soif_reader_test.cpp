// SOIF records from the built binary, read back the way an indexer reads them:
// every value is taken by its byte count alone, never by looking for delimiters.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

// One counted attribute. The place and width of its count are kept beside the value so that a test
// can put another count into the same stream and read it again.
struct soif_attribute {
  std::string name;
  std::string value;
  size_t count_offset; // where the decimal count stands in the stream
  size_t count_digits;
};

struct soif_record {
  std::string template_type;
  std::string url;
  std::vector<soif_attribute> attributes;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads one record from at on and moves at past its end. Returns what is wrong, or
// "" when a well-formed record stands there.
std::string read_record_at(const std::string &stream, size_t &at, soif_record &record) {
  // Starting from an empty record keeps the attributes of an earlier read out of the result when
  // the caller passes the same object again.
  record = soif_record{};
  // At the end of the stream this compares an empty string and fails, so an empty stream is
  // reported as lacking a record start. An offset beyond the stream size would make compare throw.
  if (stream.compare(at, 1, "@") != 0)
    return "no '@' at the record start";
  // The first " { " ends the template type and the URL is all that follows up to the newline, so a
  // URL may hold more blanks and braces. In "@FILE { leaf.png\n" open is 5 and line_end is 16: the
  // type is the 4 bytes from 1, the URL the 8 bytes from 8.
  size_t open = stream.find(" { ", at + 1);
  size_t line_end = stream.find('\n', at + 1);
  if (open == std::string::npos || line_end == std::string::npos || open > line_end)
    return "no \" { \" in the record start line";
  record.template_type = stream.substr(at + 1, open - at - 1);
  record.url = stream.substr(open + 3, line_end - open - 3);
  at = line_end + 1;

  for (;;) {
    // The record end is looked for only where an attribute could begin; the same two bytes inside
    // a value have already been stepped over by its count. An attribute named "}" is not mistaken
    // for it, because '{' and not a newline follows the name.
    if (stream.compare(at, 2, "}\n") == 0) {
      at += 2;
      return "";
    }
    if (at >= stream.size())
      return "the stream ends before the record end";
    soif_attribute attribute{};
    // The name runs to the first '{', so it may hold '}' or ':' but no opening brace: whatever
    // followed one would be taken for the count.
    size_t brace = stream.find('{', at);
    if (brace == std::string::npos)
      return "no '{' after the attribute name at byte " + std::to_string(at);
    attribute.name = stream.substr(at, brace - at);
    // The search for '{' can cross lines. A newline on the way shows that no attribute starts
    // here, as happens after a count that stops early at a newline inside the value.
    if (attribute.name.find('\n') != std::string::npos)
      return "a newline inside the attribute name at byte " + std::to_string(at);
    size_t digits_end = brace + 1;
    while (digits_end < stream.size() && is_digit(stream[digits_end]))
      ++digits_end;
    attribute.count_offset = brace + 1;
    attribute.count_digits = digits_end - attribute.count_offset;
    // Refusing an empty run of digits also keeps std::stoul from being given an empty string, for
    // which it throws.
    if (attribute.count_digits == 0 || stream.compare(digits_end, 3, "}:\t") != 0)
      return "no \"{count}:\\t\" after " + attribute.name;
    size_t count =
        std::stoul(stream.substr(attribute.count_offset, attribute.count_digits));
    if (count == 0)
      return "a count of 0 for " + attribute.name;
    size_t value_start = digits_end + 3;
    // The comparison is >= because the newline after the value must lie inside the stream too. It
    // also keeps the index used for the newline check in range.
    if (value_start + count >= stream.size())
      return "the value of " + attribute.name + " runs past the end of the stream";
    attribute.value = stream.substr(value_start, count);
    if (stream[value_start + count] != '\n')
      return "no newline after the " + std::to_string(count) + " bytes of " +
             attribute.name;
    // This is at most the stream size, which the compare at the top of the loop needs.
    at = value_start + count + 1;
    record.attributes.push_back(attribute);
  }
}

// Reads exactly one record that fills the whole stream. Returns what is wrong,
// or "" when the stream is a well-formed record.
std::string read_soif_record(const std::string &stream, soif_record &record) {
  size_t at = 0;
  std::string wrong = read_record_at(stream, at, record);
  // A good first record is not enough here. For the two-record input in the first test, the first
  // record takes 17 + 2 bytes, so at is 19 while the stream goes on.
  if (wrong.empty() && at != stream.size())
    return "bytes after the record end at byte " + std::to_string(at);
  return wrong;
}

// Reads the records of a stream one after the other, as an indexer reads a file of
// gathered summaries. Returns what is wrong, or "" when every record is well formed.
std::string read_soif_stream(const std::string &stream,
                             std::vector<soif_record> &records) {
  records.clear();
  size_t at = 0;
  // An empty stream passes with no records, unlike in read_soif_record, so callers have to check
  // the number of records as well.
  while (at < stream.size()) {
    // Adding the record before reading it makes size() the number, counted from 1, of the record
    // at fault. A record read in part stays in the list on failure.
    records.emplace_back();
    std::string wrong = read_record_at(stream, at, records.back());
    if (!wrong.empty())
      return "record " + std::to_string(records.size()) + ": " + wrong;
  }
  return "";
}

using name_value_list = std::vector<std::pair<std::string, std::string>>;

// Leaves out the count positions but keeps the order and any repeated names, so comparing two
// lists also checks the sequence of the items.
name_value_list names_and_values(const soif_record &record) {
  name_value_list list;
  for (const soif_attribute &attribute : record.attributes)
    list.emplace_back(attribute.name, attribute.value);
  return list;
}

// What the tests expect ahead of any text item for the image that png_with builds. It depends on
// the default arguments of png_builder::ihdr.
const name_value_list SUMMARY = {{"image-format", "PNG"},
                                 {"image-colors", "8"},
                                 {"image-width", "1"},
                                 {"image-height", "1"},
                                 {"image-type", "Grayscale, non-interlaced"}};

// The value "Leaf & stem" starts at byte 28. With the right count of 11 the reader finds the
// newline at 39; with 10 it lands on the 'm' at 38, and with 12 on the '}' at 40.
TEST(SoifReader, AcceptsACountedRecordAndRejectsOneMiscountedEitherWay) {
  const std::pair<std::string, std::string> records[] = {
      {"@FILE { leaf.png\nTitle{11}:\tLeaf & stem\n}\n", ""},
      {"@FILE { leaf.png\nTitle{10}:\tLeaf & stem\n}\n",
       "no newline after the 10 bytes of Title"},
      {"@FILE { leaf.png\nTitle{12}:\tLeaf & stem\n}\n",
       "no newline after the 12 bytes of Title"},
      {"@FILE { leaf.png\nTitle{0}:\t\n}\n", "a count of 0 for Title"},
      {"@FILE { leaf.png\nTitle{11}:\tLeaf & stem\n",
       "the stream ends before the record end"},
      {"@FILE { leaf.png\n}\n@FILE { other.png\n}\n",
       "bytes after the record end at byte 19"},
  };
  for (const auto &r : records) {
    soif_record record;
    EXPECT_EQ(read_soif_record(r.first, record), r.second) << r.first;
  }
}

// The keyword that spells the end of one record and the start of another.
const std::string FORGING_KEY =
    "Title{3}:\tabc\n}\n@FILE { http://victim.example/\nAuthor";

// Proves that the reader is fooled by the unaltered key, without which a single record in the
// later tests would show nothing. The key's own Title attribute and "}" close the first record,
// its "@FILE" line opens the second, and the real count and value attach to its last word,
// "Author".
TEST(SoifReader, ReadsTheRecordsThatAKeywordWrittenAsItIsWouldForge) {
  // A record with FORGING_KEY written byte for byte: two records with right counts.
  const std::string forged =
      "@FILE { http://attacker.example/img.png\n" + FORGING_KEY + "{1}:\tx\n}\n";
  std::vector<soif_record> records;
  ASSERT_EQ(read_soif_stream(forged, records), "");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].url, "http://attacker.example/img.png");
  EXPECT_EQ(records[1].url, "http://victim.example/");
  EXPECT_EQ(names_and_values(records[1]), (name_value_list{{"Author", "x"}}));
}

TEST(SoifReader, ValuesOfRealRecordsComeBackWhole) {
  // Values that a reader looking for delimiters would cut short or run together.
  const name_value_list before = {
      {"Multi-line", "first\nsecond\n\nfourth"},
      {"Braces", "{12}:\t}{"},
      {"Record look-alike", "x\n}\n@FILE { other\nk{1}:\tv"},
      {"At signs", "user@example.org @FILE"},
  };
  const name_value_list after = {
      {"Tabs", "\tleading and trailing\t"},
      {"Latin-1", "caf\xe9 \xa9 \xff"},
      {"Newline last", "line\n"},
  };
  // The first group travels in tEXt chunks ahead of the image data and the second in zTXt chunks
  // behind it, so one run covers plain and compressed values on both sides.
  std::string chunks_before, chunks_after;
  for (const auto &item : before)
    chunks_before += png_builder().text(item.first, item.second).bytes;
  for (const auto &item : after)
    chunks_after += png_builder().ztxt(item.first, item.second).bytes;
  chunks_after += png_builder().time(2026, 12, 22, 9, 5, 7).bytes;

  // There is no --soif among the arguments, yet the output must read as SOIF with argv[0] naming
  // ZadIrade.sum.
  process_result r = run_tavelin(
      {"/opt/indexer/bin/ZadIrade.sum", "--uri", "http://example.org/a b.png"},
      png_with(chunks_before, chunks_after));
  ASSERT_EQ(r.status, 0) << r.err;

  soif_record record;
  ASSERT_EQ(read_soif_record(r.out, record), "") << r.out;
  EXPECT_EQ(record.template_type, "FILE");
  EXPECT_EQ(record.url, "http://example.org/a b.png");
  // The order is part of the check: summary, texts before the image data, texts after it, and the
  // time last.
  name_value_list expected = SUMMARY;
  expected.insert(expected.end(), before.begin(), before.end());
  expected.insert(expected.end(), after.begin(), after.end());
  expected.emplace_back("Modification Time", "22 Dec 2026 09:05:07 +0000");
  EXPECT_EQ(names_and_values(record), expected);

  // The same record with any one count moved by one no longer reads.
  for (const soif_attribute &attribute : record.attributes) {
    size_t count =
        std::stoul(r.out.substr(attribute.count_offset, attribute.count_digits));
    // The reader refuses a count of 0, so count - 1 cannot wrap. Take "line\n" with its count of
    // 5: a count of 4 meets the value's own newline and passes the newline check, but the next
    // name then starts with the real terminator and is refused for holding a newline. A count of 6
    // lands on the 'M' of the next name.
    for (size_t wrong : {count - 1, count + 1}) {
      // Each change is made to a fresh copy, because the offsets were measured in r.out and a
      // count such as 9 turning into 10 shifts all that follows.
      std::string miscounted = r.out;
      miscounted.replace(attribute.count_offset, attribute.count_digits,
                         std::to_string(wrong));
      soif_record misread;
      EXPECT_NE(read_soif_record(miscounted, misread), "")
          << attribute.name << " read with the count " << wrong;
    }
  }
}

// A SOIF report from the built binary, read as a stream of records.
struct soif_run {
  process_result result;
  std::string wrong; // what the reader found wrong, or ""
  std::vector<soif_record> records;
};

// The output is parsed even when the run failed, so callers check the exit status before they look
// at wrong or the records.
soif_run run_soif(const std::vector<std::string> &argv, const std::string &input,
                  const std::string &cwd = "") {
  soif_run run;
  run.result = run_tavelin(argv, input, cwd);
  run.wrong = read_soif_stream(run.result.out, run.records);
  return run;
}

// Each newline, tab and '{' of the key turns into one '_', while '}' and ':' stay. With no '{'
// left in the key, the first one the reader meets is that of the real count.
TEST(SoifRecord, AKeywordSpellingARecordStaysAKeyOfTheOneRecord) {
  soif_run run =
      run_soif({"tavelin", "--soif", "--uri", "http://attacker.example/img.png"},
               png_with(png_builder().text(FORGING_KEY, "x").bytes, ""));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_EQ(run.wrong, "") << run.result.out;
  ASSERT_EQ(run.records.size(), 1u) << run.result.out;
  EXPECT_EQ(run.records[0].url, "http://attacker.example/img.png");
  name_value_list expected = SUMMARY;
  expected.emplace_back("Title_3}:_abc_}_@FILE _ http://victim.example/_Author", "x");
  EXPECT_EQ(names_and_values(run.records[0]), expected);
}

// The replacement belongs to SOIF alone. The key holds no '&', '<' or '>', so escaping for markup
// leaves it findable byte for byte.
TEST(SoifRecord, TheFormatsForPeopleAndXmlRdfKeepTheKeywordAsItIs) {
  const std::string image = png_with(png_builder().text(FORGING_KEY, "x").bytes, "");
  for (const char *format : {"--quiet", "--html", "--xrdf"}) {
    process_result r = run_tavelin({"tavelin", format}, image);
    ASSERT_EQ(r.status, 0) << format << ": " << r.err;
    EXPECT_NE(r.out.find(FORGING_KEY), std::string::npos) << format << ":\n" << r.out;
  }
}

struct key_case {
  const char *why;
  std::string key;     // as the chunk holds it
  std::string written; // as the record shows it
};

// Both ends are included. The counter is an int so that a range ending at 0xff stops; an unsigned
// char would wrap to 0 and loop for ever.
std::string byte_range(int first, int last) {
  std::string bytes;
  for (int c = first; c <= last; ++c)
    bytes += (char)c;
  return bytes;
}

// Each key stands in a tEXt chunk before the image data and in a zTXt chunk after it.
void expect_keys_written_as(const std::vector<key_case> &cases) {
  // A failed ASSERT leaves this function at once, so the cases after it are not run; a failed
  // EXPECT lets them go on.
  for (const key_case &c : cases) {
    std::string before = png_builder().text(c.key, "before").bytes;
    std::string after = png_builder().ztxt(c.key, "after").bytes;
    soif_run run = run_soif({"tavelin", "--soif", "--uri", "http://example.org/k.png"},
                            png_with(before, after));
    ASSERT_EQ(run.result.status, 0) << c.why << ": " << run.result.err;
    ASSERT_EQ(run.wrong, "") << c.why << ":\n" << run.result.out;
    ASSERT_EQ(run.records.size(), 1u) << c.why << ":\n" << run.result.out;
    EXPECT_EQ(run.records[0].url, "http://example.org/k.png") << c.why;
    name_value_list expected = SUMMARY;
    // Both chunks carry the same key, and both items must appear: repeated keys are neither merged
    // nor dropped.
    expected.emplace_back(c.written, "before");
    expected.emplace_back(c.written, "after");
    EXPECT_EQ(names_and_values(run.records[0]), expected) << c.why;
  }
}

// One byte gives one underscore, so CR LF gives two. The control bytes 1 to 31 with 0x7f make 32,
// and 0x80 to 0xa0 make 33. NUL is absent because it would end the keyword in the chunk.
TEST(SoifRecord, KeyBytesNoKeywordMayHoldAndOpeningBracesAreWrittenAsUnderscores) {
  expect_keys_written_as({
      {"a record end and start", "\n}\n@FILE { http://victim.example/\nk",
       "_}_@FILE _ http://victim.example/_k"},
      {"a count of its own", "k{1}:\tv", "k_1}:_v"},
      {"CR LF", "a\r\nb", "a__b"},
      {"every other control byte", byte_range(1, 31) + "\x7f", std::string(32, '_')},
      {"C1 controls and the no-break space", byte_range(0x80, 0xa0),
       std::string(33, '_')},
      {"a record start without a newline", "@FILE { http://victim.example/",
       "@FILE _ http://victim.example/"},
  });
}

// The two ranges step over 0x7b, the opening brace. They hold 93 and 95 bytes and are cut in two
// to keep within the keyword limit; the blank is covered by "K ". A text keyed "Modification Time"
// is an ordinary item here, as these images have no tIME chunk.
TEST(SoifRecord, EveryKeywordByteOtherThanTheOpeningBraceIsWrittenAsItIs) {
  // Printable Latin-1 in keys of at most 79 bytes, as PNG keywords are.
  const std::string low = byte_range(0x21, 0x7a) + byte_range(0x7c, 0x7e);
  const std::string high = byte_range(0xa1, 0xff);
  const std::vector<std::string> keys = {
      "K " + low.substr(0, 45), low.substr(45), high.substr(0, 48), high.substr(48), "}",
      "Modification Time",
  };
  std::vector<key_case> cases;
  for (const std::string &key : keys)
    cases.push_back({"an ordinary key", key, key});
  expect_keys_written_as(cases);
}

struct name_case {
  const char *why;
  bool file; // a file name in the working directory; otherwise a --uri
  std::string name;
  std::string url; // as the record start shows it
};

void expect_names_written_as(const std::vector<name_case> &cases) {
  const std::string image = png_with(png_builder().text("Title", "t").bytes, "");
  for (const name_case &c : cases) {
    soif_run run;
    if (c.file) {
      // The image is named relative to the working directory of the run, so the record must show
      // the bare name without a directory.
      write_scratch_file(c.name, image);
      run = run_soif({"tavelin", "--soif", c.name}, "", scratch_directory());
    } else {
      run = run_soif({"tavelin", "--soif", "--uri", c.name}, image);
    }
    ASSERT_EQ(run.result.status, 0) << c.why << ": " << run.result.err;
    ASSERT_EQ(run.wrong, "") << c.why << ":\n" << run.result.out;
    ASSERT_EQ(run.records.size(), 1u) << c.why << ":\n" << run.result.out;
    // The raw first line is compared, not the parsed URL. A newline written as it is would cut
    // this line short and fail the comparison.
    EXPECT_EQ(run.result.out.substr(0, run.result.out.find('\n') + 1),
              "@FILE { " + c.url + "\n")
        << c.why;
    name_value_list expected = SUMMARY;
    expected.emplace_back("Title", "t");
    EXPECT_EQ(names_and_values(run.records[0]), expected) << c.why;
  }
}

std::string percent_encoded(const std::string &bytes) {
  std::string encoded;
  // The bytes are taken as unsigned because a negative char would be widened and print as more
  // than two hex digits.
  for (unsigned char c : bytes) {
    char hex[4];
    // The buffer fits exactly: '%', two upper-case digits and the closing NUL, as in "%0A" for a
    // newline.
    snprintf(hex, sizeof hex, "%%%02X", c);
    encoded += hex;
  }
  return encoded;
}

// Blanks and braces in the URL stay as they are, since it ends at the newline alone. Only the
// control bytes have to change for the record to stay whole.
TEST(SoifRecord, ControlBytesInTheRecordUrlArePercentEncoded) {
  const std::string controls = byte_range(1, 31) + "\x7f";
  expect_names_written_as({
      {"a URI holding a record end and start", false,
       "http://attacker.example/img.png\n}\n@FILE { http://victim.example/",
       "http://attacker.example/img.png%0A}%0A@FILE { http://victim.example/"},
      {"a URI holding CR LF", false, "http://attacker.example/a\r\nb",
       "http://attacker.example/a%0D%0Ab"},
      {"a URI holding every control byte", false, "u" + controls + "v",
       "u" + percent_encoded(controls) + "v"},
      {"a file name holding a record end and start", true, "img\n}\n@FILE { victim.png",
       "img%0A}%0A@FILE { victim.png"},
      {"a file name holding terminal escapes", true, "\x1b]0;t\x07img.png",
       "%1B]0;t%07img.png"},
  });
}

// A percent sign is not encoded again, so "100%25" does not become "100%2525", and the UTF-8 and
// Latin-1 bytes used here pass through unchanged.
TEST(SoifRecord, OrdinaryNamesAreWrittenAsTheyAre) {
  expect_names_written_as({
      {"a URI with blanks, braces, a percent sign and UTF-8", false,
       "http://example.org/caf\xc3\xa9/a b (1) [2] {3}.png?q=100%25&r=~#top",
       "http://example.org/caf\xc3\xa9/a b (1) [2] {3}.png?q=100%25&r=~#top"},
      {"a path in Latin-1", false, "/opt/indexer/spool/\xe9t\xe9.png",
       "/opt/indexer/spool/\xe9t\xe9.png"},
      {"a file name with blanks and braces", true, "leaf {2} 100% @FILE.png",
       "leaf {2} 100% @FILE.png"},
      {"a file name in UTF-8", true, "caf\xc3\xa9.png", "caf\xc3\xa9.png"},
  });
}

} // namespace
