// SOIF records from the built binary, read back the way an indexer reads them:
// every value is taken by its byte count alone, never by looking for delimiters.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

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

// Reads exactly one record that fills the whole stream. Returns what is wrong,
// or "" when the stream is a well-formed record.
std::string read_soif_record(const std::string &stream, soif_record &record) {
  record = soif_record{};
  size_t at = 0;
  if (stream.compare(0, 1, "@") != 0)
    return "no '@' at the record start";
  size_t open = stream.find(" { ", 1);
  size_t line_end = stream.find('\n', 1);
  if (open == std::string::npos || line_end == std::string::npos || open > line_end)
    return "no \" { \" in the record start line";
  record.template_type = stream.substr(1, open - 1);
  record.url = stream.substr(open + 3, line_end - open - 3);
  at = line_end + 1;

  for (;;) {
    if (stream.compare(at, std::string::npos, "}\n") == 0)
      return "";
    if (at >= stream.size())
      return "the stream ends before the record end";
    soif_attribute attribute{};
    size_t brace = stream.find('{', at);
    if (brace == std::string::npos)
      return "no '{' after the attribute name at byte " + std::to_string(at);
    attribute.name = stream.substr(at, brace - at);
    if (attribute.name.find('\n') != std::string::npos)
      return "a newline inside the attribute name at byte " + std::to_string(at);
    size_t digits_end = brace + 1;
    while (digits_end < stream.size() && is_digit(stream[digits_end]))
      ++digits_end;
    attribute.count_offset = brace + 1;
    attribute.count_digits = digits_end - attribute.count_offset;
    if (attribute.count_digits == 0 || stream.compare(digits_end, 3, "}:\t") != 0)
      return "no \"{count}:\\t\" after " + attribute.name;
    size_t count =
        std::stoul(stream.substr(attribute.count_offset, attribute.count_digits));
    if (count == 0)
      return "a count of 0 for " + attribute.name;
    size_t value_start = digits_end + 3;
    if (value_start + count >= stream.size())
      return "the value of " + attribute.name + " runs past the end of the stream";
    attribute.value = stream.substr(value_start, count);
    if (stream[value_start + count] != '\n')
      return "no newline after the " + std::to_string(count) + " bytes of " +
             attribute.name;
    at = value_start + count + 1;
    record.attributes.push_back(attribute);
  }
}

using name_value_list = std::vector<std::pair<std::string, std::string>>;

name_value_list names_and_values(const soif_record &record) {
  name_value_list list;
  for (const soif_attribute &attribute : record.attributes)
    list.emplace_back(attribute.name, attribute.value);
  return list;
}

const name_value_list SUMMARY = {{"image-format", "PNG"},
                                 {"image-colors", "8"},
                                 {"image-width", "1"},
                                 {"image-height", "1"},
                                 {"image-type", "Grayscale, non-interlaced"}};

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
  };
  for (const auto &r : records) {
    soif_record record;
    EXPECT_EQ(read_soif_record(r.first, record), r.second) << r.first;
  }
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
  std::string chunks_before, chunks_after;
  for (const auto &item : before)
    chunks_before += png_builder().text(item.first, item.second).bytes;
  for (const auto &item : after)
    chunks_after += png_builder().ztxt(item.first, item.second).bytes;
  chunks_after += png_builder().time(2026, 12, 22, 9, 5, 7).bytes;

  process_result r = run_tavelin(
      {"/opt/indexer/bin/ZadIrade.sum", "--uri", "http://example.org/a b.png"},
      png_with(chunks_before, chunks_after));
  ASSERT_EQ(r.status, 0) << r.err;

  soif_record record;
  ASSERT_EQ(read_soif_record(r.out, record), "") << r.out;
  EXPECT_EQ(record.template_type, "FILE");
  EXPECT_EQ(record.url, "http://example.org/a b.png");
  name_value_list expected = SUMMARY;
  expected.insert(expected.end(), before.begin(), before.end());
  expected.insert(expected.end(), after.begin(), after.end());
  expected.emplace_back("Modification Time", "22 Dec 2026 09:05:07 +0000");
  EXPECT_EQ(names_and_values(record), expected);

  // The same record with any one count moved by one no longer reads.
  for (const soif_attribute &attribute : record.attributes) {
    size_t count =
        std::stoul(r.out.substr(attribute.count_offset, attribute.count_digits));
    for (size_t wrong : {count - 1, count + 1}) {
      std::string miscounted = r.out;
      miscounted.replace(attribute.count_offset, attribute.count_digits,
                         std::to_string(wrong));
      soif_record misread;
      EXPECT_NE(read_soif_record(miscounted, misread), "")
          << attribute.name << " read with the count " << wrong;
    }
  }
}

} // namespace
