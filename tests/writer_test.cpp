// The writer operations, driven in the run's calling order into a memory stream.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/program_identity.h"
#include "report_writer/json_rendering.h"
#include "report_writer/markup.h"
#include "report_writer/report_writer.h"

namespace {

using item_list = std::vector<std::pair<std::string, std::string>>;

// Ties the buffer's release to the scope, so that an ASSERT that returns from the middle of a test
// releases it as well.
struct memory_output {
  output_buffer buffer{};
  // Copies by length, not up to a terminator. The copy outlives the buffer, which render and
  // escaped need, as their buffer is released when they return.
  std::string text() const { return std::string(buffer.bytes, buffer.length); }
  ~memory_output() { release_buffer(&buffer); }
};

// The defaults stand for a plain text report that is not quiet. The two names are borrowed
// pointers and must stay valid until render returns; the items are written in the order given
// here.
struct document {
  output_format format = OUTPUT_TEXT;
  const char *input_name = "leaf.png";
  // Null and "" differ: in XML/RDF null falls back to the input name, while "" is written as an
  // empty about value.
  const char *uri = nullptr;
  int quiet = 0;
  item_list items;
};

// The writer calls in the order the report run makes them. held_block, when
// given, receives what the writer held back.
std::string render(const document &doc, const char **held_block = nullptr) {
  memory_output out;
  report_writer writer = make_report_writer(&out.buffer, doc.format);
  output_document_start(&writer, doc.input_name, doc.quiet);
  output_image_start(&writer, doc.input_name, doc.uri);
  for (const auto &item : doc.items)
    output_field(&writer, item.first.c_str(), item.second.c_str());
  output_image_end(&writer);
  // This call has to stand between the two end calls: the held block belongs after the image's
  // closing tag and before the closing tag of the whole document.
  output_saved_block(&writer);
  output_document_end(&writer);
  // Hands on the pointer alone, read before the writer goes out of scope. The caller below
  // compares it with null and does not read through it.
  if (held_block != nullptr)
    *held_block = writer.saved_rdf_block;
  return out.text();
}

// The text goes in as a C string, so a case with a NUL inside would be cut there.
std::string escaped(const std::string &text) {
  memory_output out;
  output_escaped(&out.buffer, text.c_str());
  return out.text();
}

// Reports start with these five items in the worked examples. The SOIF test counts their bytes, so
// a changed value needs its count changed too: "RGB, non-interlaced" is 5 + 14 = 19.
const item_list SUMMARY = {{"image-format", "PNG"},
                           {"image-colors", "8"},
                           {"image-width", "640"},
                           {"image-height", "480"},
                           {"image-type", "RGB, non-interlaced"}};

item_list with_summary(item_list items) {
  item_list all = SUMMARY;
  all.insert(all.end(), items.begin(), items.end());
  return all;
}

class WriterTest : public ::testing::Test {
protected:
  // The program name is a global that the writer prints in headers and footers. Setting it before
  // each test of this fixture undoes the change one of the HTML tests makes.
  void SetUp() override { program_name = "tavelin"; }
};

// Quotes, control bytes and bytes above 0x7f pass through as they are. An ampersand is replaced
// without a look at what follows, so text that is already escaped is escaped again: the five bytes
// of &amp; become nine.
TEST_F(WriterTest, EscapingReplacesOnlyTheThreeMarkupBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"&<>", "&amp;&lt;&gt;"},
      {"\"quoted\" 'single'\ttab\nline\r\x01\xe9\xff",
       "\"quoted\" 'single'\ttab\nline\r\x01\xe9\xff"},
      {"", ""},
      {"&amp;", "&amp;amp;"},
      {"a<b>c&d", "a&lt;b&gt;c&amp;d"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(escaped(c.first), c.second) << c.first;
}

// JSON strings are scanned eight bytes at a time: every byte that needs care is
// written as it should be wherever it falls in a word, and whatever surrounds it.
TEST(JsonStrings, EveryByteThatNeedsCareAtEveryPlaceOfAWord) {
  struct byte_case {
    std::string byte;
    json_encoding encoding;
    std::string written;
  };
  // The encoding decides what a high byte becomes. As Latin-1, 0xe9 is a character and turns into
  // two bytes: its top two bits give 0xc3, its low six (0x29) give 0xa9. As UTF-8, a lone 0xff is
  // invalid and becomes U+FFFD, the bytes ef bf bd.
  const std::vector<byte_case> cases = {
      {"\x01", JSON_UTF_8, "\\u0001"},
      {"\x1f", JSON_UTF_8, "\\u001f"},
      {"\n", JSON_UTF_8, "\\n"},
      {"\t", JSON_LATIN_1, "\\t"},
      {"\"", JSON_UTF_8, "\\\""},
      {"\\", JSON_LATIN_1, "\\\\"},
      {" ", JSON_UTF_8, " "},
      {"\x7f", JSON_UTF_8, "\x7f"},
      {"\xc3\xa9", JSON_UTF_8, "\xc3\xa9"},
      {"\xe9", JSON_LATIN_1, "\xc3\xa9"},
      {"\xff", JSON_UTF_8, "\xef\xbf\xbd"},
      {"\x80", JSON_LATIN_1, "\xc2\x80"},
      {"\r", JSON_UTF_8, "\\r"},
      // The borrow of a control character flags the space after it as well.
      {"\x1f ", JSON_UTF_8, "\\u001f "},
      {"\"\t", JSON_UTF_8, "\\\"\\t"},
  };
  // Lengths before the byte from 0 to 17 put it at all eight places of the first two words and at
  // the start of a third. The lengths after it end the string right behind it, or just short of,
  // at and just past a further eight bytes.
  for (const byte_case &c : cases)
    for (size_t before = 0; before < 18; ++before)
      for (size_t after : {0, 1, 7, 8, 9}) {
        std::string text = std::string(before, 'a') + c.byte + std::string(after, 'z');
        memory_output out;
        json_string(&out.buffer, text.c_str(), c.encoding);
        EXPECT_EQ(out.text(), "\"" + std::string(before, 'a') + c.written +
                                  std::string(after, 'z') + "\"")
            << "byte " << c.written << " after " << before << ", before " << after;
      }
}

// A rational's decimal is the shortest text that reads back as the quotient,
// exactly as the standard's shortest conversion writes it: held against
// std::to_chars for a sweep of small rationals, with both byte orders and
// signs, and for the places where the plain and exponent forms trade.
TEST(JsonExifData, RationalDecimalsAreTheShortestConversion) {
  // 64 bits hold both the largest unsigned value, 4294967295, and the smallest signed one,
  // -2147483648; the loop below picks those that suit the type under test.
  struct rational {
    int64_t numerator, denominator;
  };
  // 1/1000 and 9/10000 lie on either side of a switch of form: "0.001" is as long as "1e-03" and
  // the plain form wins a tie, while "0.0009" is longer than "9e-04" and loses.
  std::vector<rational> rationals = {{1, 125},
                                     {14, 5},
                                     {49471, 7102},
                                     {1, 1000},
                                     {9, 10000},
                                     {5, 10000},
                                     {1, 999},
                                     {99999, 10},
                                     {199999, 2},
                                     {1, 3},
                                     {2, 3},
                                     {1, 7},
                                     {1, 1024},
                                     {1, 4294967295},
                                     {4294967295, 3},
                                     {1000001, 1000000},
                                     {123456789, 1000},
                                     {-7, 8},
                                     {-1, 1000},
                                     {-2147483647 - 1, 3},
                                     {1000000, 1000001},
                                     {2000000001, 2000000000},
                                     {0, 7},
                                     {3, 0}};
  // 13 denominators with 472 numerators each, from -300 to 2997, add 6136 rationals to the 24
  // above.
  for (int64_t denominator : {2, 3, 4, 5, 8, 10, 16, 25, 60, 100, 125, 1000, 7102})
    for (int64_t numerator = -300; numerator <= 3000; numerator += 7)
      rationals.push_back({numerator, denominator});
  for (bool big_endian : {false, true})
    for (uint16_t type : {EXIF_RATIONAL, EXIF_SRATIONAL}) {
      // These two grow in step: a rational that is kept adds eight bytes to the data and one text
      // to the expected list, so the decimal at place i belongs to the rational at place i.
      std::vector<unsigned char> data;
      std::vector<std::string> expected;
      // Writes the four bytes in the chosen order. For 1, big-endian shifts by 24, 16, 8 and 0 and
      // gives 00 00 00 01; little-endian shifts the other way and gives 01 00 00 00.
      auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
          data.push_back((unsigned char)(v >> (big_endian ? 24 - 8 * i : 8 * i)));
      };
      for (const rational &r : rationals) {
        // One bound for each type is enough, because the list holds nothing above 4294967295 or
        // below -2147483648. The unsigned type drops the negatives, the signed one the values
        // above 2147483647.
        bool fits = type == EXIF_RATIONAL
                        ? r.numerator >= 0 && r.denominator >= 0
                        : r.numerator <= INT32_MAX && r.denominator <= INT32_MAX;
        if (!fits)
          continue;
        // The cast keeps the two's complement bits of a negative value: -7 is stored as
        // 0xfffffff9.
        put32((uint32_t)r.numerator);
        put32((uint32_t)r.denominator);
        // Must come before the division: a zero denominator gives no finite quotient, and JSON has
        // no number for one, so null is expected.
        if (r.denominator == 0) {
          expected.push_back("null");
          continue;
        }
        char text[64];
        // Both operands are exact as doubles, so the quotient is rounded once. to_chars writes no
        // terminator, hence the string is built from the two pointers.
        std::to_chars_result end = std::to_chars(
            text, text + sizeof text, (double)r.numerator / (double)r.denominator);
        expected.emplace_back(text, end.ptr);
      }
      exif_tag tag = {};
      tag.ifd = "EXIF";
      tag.type = type;
      tag.count = (uint32_t)expected.size();
      // The tag borrows the vector's bytes, so the vector must not grow or go away before
      // json_exif_data has run.
      tag.data = data.data();
      // The sizes are in bytes and the count is in rationals, so the sizes are eight times the
      // count.
      tag.data_size = tag.size = (uint32_t)data.size();
      memory_output out;
      json_exif_data(&out.buffer, tag, big_endian);
      std::string json = out.text();
      const std::string key = "\"decimal\":";
      size_t at = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        // The search goes on from the end of the last decimal, which checks the order as well. The
        // text up to the next brace is the number, so the decimal has to be the last member of its
        // object.
        at = json.find(key, at);
        ASSERT_NE(at, std::string::npos) << "decimal " << i << " missing";
        at += key.size();
        EXPECT_EQ(json.substr(at, json.find('}', at) - at), expected[i])
            << "decimal " << i << (big_endian ? ", big-endian" : ", little-endian");
      }
      // Nothing may follow the last expected decimal; a value written too often would pass the
      // loop unseen.
      EXPECT_EQ(json.find(key, at), std::string::npos);
    }
}

TEST_F(WriterTest, PlainTextWorkedExample) {
  document doc;
  doc.items = with_summary({{"Title", "Leaf & stem"}});
  EXPECT_EQ(render(doc), "tavelin: PNG metadata for leaf.png:\n"
                         "image-format: PNG\n"
                         "image-colors: 8\n"
                         "image-width: 640\n"
                         "image-height: 480\n"
                         "image-type: RGB, non-interlaced\n"
                         "Title: Leaf & stem\n");
}

// An empty value drops the whole line, while an empty key still gives one that starts with the
// colon. A newline inside a value is written as it is.
TEST_F(WriterTest, PlainTextLinesAreWrittenUnaltered) {
  document doc;
  doc.items = {{"A", "first"}, {"Empty", ""}, {"", "no key"}, {"B", "<b>&\nsecond line"}};
  EXPECT_EQ(render(doc), "tavelin: PNG metadata for leaf.png:\n"
                         "A: first\n"
                         ": no key\n"
                         "B: <b>&\nsecond line\n");
}

TEST_F(WriterTest, PlainTextQuietUriAndUnknownFormats) {
  document doc;
  doc.quiet = 1;
  EXPECT_EQ(render(doc), "") << "quiet and no items writes nothing at all";

  document base;
  base.items = {{"Title", "x"}};
  std::string plain = render(base);
  document with_uri = base;
  with_uri.uri = "http://example.org/leaf.png";
  EXPECT_EQ(render(with_uri), plain);
  // A value outside the enum falls back to the plain text form, on both sides of the valid range.
  for (int value : {OUTPUT_DETAILS + 1, -1, 99}) { // no format has these values
    document odd = base;
    odd.format = static_cast<output_format>(value);
    EXPECT_EQ(render(odd), plain) << value;
  }
}

// The number in braces counts the value's bytes, not its characters: "a" with a two-byte UTF-8
// letter counts 3, with the Latin-1 letter 2. Items with an empty value are left out here too.
TEST_F(WriterTest, SoifWorkedExampleAndCounts) {
  document doc;
  doc.format = OUTPUT_SOIF;
  doc.quiet = 1; // no effect in SOIF
  doc.items = with_summary({{"Title", "Leaf & stem"}, {"Empty", ""}});
  EXPECT_EQ(render(doc), "@FILE { leaf.png\n"
                         "image-format{3}:\tPNG\n"
                         "image-colors{1}:\t8\n"
                         "image-width{3}:\t640\n"
                         "image-height{3}:\t480\n"
                         "image-type{19}:\tRGB, non-interlaced\n"
                         "Title{11}:\tLeaf & stem\n"
                         "}\n");

  document odd;
  odd.format = OUTPUT_SOIF;
  // An empty URI still takes the place of the input name, so the header ends in a blank.
  odd.uri = "";
  odd.items = {
      {"Modification Time", "a\nb{}@\t:"}, {"utf8", "a\xc3\xa9"}, {"latin1", "a\xe9"}};
  EXPECT_EQ(render(odd), "@FILE { \n"
                         "Modification Time{8}:\ta\nb{}@\t:\n"
                         "utf8{3}:\ta\xc3\xa9\n"
                         "latin1{2}:\ta\xe9\n"
                         "}\n");
}

// HTML takes neither the URI nor the quiet flag into account, and it drops the empty item.
TEST_F(WriterTest, HtmlWorkedExample) {
  document doc;
  doc.format = OUTPUT_HTML;
  doc.uri = "ignored";
  doc.quiet = 1;
  doc.items = {
      {"Title", "Leaf & stem"}, {"Empty", ""}, {"Comment", "scanned at 600 dpi"}};
  EXPECT_EQ(render(doc),
            "<!DOCTYPE html PUBLIC '-//W3C//DTD XHTML 1.0 Transitional//EN' 'blah'>\n"
            "<html>\n<head>\n<title>Metadata for leaf.png</title>\n</head>\n<body>\n\n"
            "<h1>Metadata for leaf.png</h1>\n<dl>\n"
            "  <dt>Title<br /></dt>\n  <dd>Leaf &amp; stem</dd>\n\n"
            "  <dt>Comment<br /></dt>\n  <dd>scanned at 600 dpi</dd>\n\n"
            "</dl>\n\n"
            "<hr /><small>Created by tavelin V" PROGRAM_VERSION
            "</small>\n\n</body>\n</html>\n");
}

// RDF has no special standing in HTML: a value that starts with a tag is escaped, and XMLRDFDATA
// is listed like other keys.
TEST_F(WriterTest, HtmlEscapesNamesKeysAndValuesButNotRdf) {
  document doc;
  doc.format = OUTPUT_HTML;
  doc.input_name = "pics/a&b<c>.png";
  doc.items = {{"k<&>", "<RDF x='1'/>"}, {"XMLRDFDATA", "<rdf:Description/>"}};
  program_name = "ZadIrade.sum";
  EXPECT_EQ(render(doc),
            "<!DOCTYPE html PUBLIC '-//W3C//DTD XHTML 1.0 Transitional//EN' 'blah'>\n"
            "<html>\n<head>\n<title>Metadata for pics/a&amp;b&lt;c&gt;.png</title>\n"
            "</head>\n<body>\n\n"
            "<h1>Metadata for pics/a&amp;b&lt;c&gt;.png</h1>\n<dl>\n"
            "  <dt>k&lt;&amp;&gt;<br /></dt>\n  <dd>&lt;RDF x='1'/&gt;</dd>\n\n"
            "  <dt>XMLRDFDATA<br /></dt>\n  <dd>&lt;rdf:Description/&gt;</dd>\n\n"
            "</dl>\n\n"
            "<hr /><small>Created by ZadIrade.sum V" PROGRAM_VERSION
            "</small>\n\n</body>\n</html>\n");
}

const char XRDF_HEAD[] =
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'\n"
    "         xmlns:png='http://tavelin.org/2000/08/tavelin#'\n"
    "         xmlns:dc='http://purl.org/dc/elements/1.0/'>\n";

// The XMLRDFDATA item is missing from its place between the other two and comes out after the
// image element, unescaped. The comment's value stays in place but also keeps its tags, because it
// starts with RDF markup.
TEST_F(WriterTest, XrdfWorkedExample) {
  document doc;
  doc.format = OUTPUT_XRDF;
  doc.items = {{"Title", "Leaf & stem"},
               {"XMLRDFDATA", "<rdf:Description dc:title='Leaf'/>\n"},
               {"Comment", "<rdf:Bag><rdf:li>a</rdf:li></rdf:Bag>"}};
  EXPECT_EQ(render(doc),
            std::string(XRDF_HEAD) +
                "  <png:Image about=\"leaf.png\">\n"
                "    <dc:type>image/png</dc:type>\n"
                "    <png:Title>Leaf &amp; stem</png:Title>\n"
                "    <png:Comment><rdf:Bag><rdf:li>a</rdf:li></rdf:Bag></png:Comment>\n"
                "  </png:Image>\n"
                "<rdf:Description dc:title='Leaf'/>\n"
                "</rdf:RDF>\n\n<!--Created by tavelin V" PROGRAM_VERSION " -->\n");
}

// Whether a value passes unescaped hangs on its first bytes: "<rDf" does, whatever its case, and
// so keeps its bare ampersand, while "<RD" is too short and a leading blank spoils the match. The
// XMLRDFDATA key, in contrast, is matched by case.
TEST_F(WriterTest, XrdfAboutValueAndRdfPassThrough) {
  document doc;
  doc.format = OUTPUT_XRDF;
  doc.input_name = "a&b.png";
  doc.items = {{"short", "<RD"},
               {"blank", " <rdf:RDF/>"},
               {"mixed", "<rDf>&</rDf>"},
               {"xmlrdfdata", "lower case is an ordinary key"}};
  std::string body =
      "    <png:short>&lt;RD</png:short>\n"
      "    <png:blank> &lt;rdf:RDF/&gt;</png:blank>\n"
      "    <png:mixed><rDf>&</rDf></png:mixed>\n"
      "    <png:xmlrdfdata>lower case is an ordinary key</png:xmlrdfdata>\n";
  std::string tail =
      "  </png:Image>\n</rdf:RDF>\n\n<!--Created by tavelin V" PROGRAM_VERSION " -->\n";
  EXPECT_EQ(render(doc), std::string(XRDF_HEAD) +
                             "  <png:Image about=\"a&amp;b.png\">\n" +
                             "    <dc:type>image/png</dc:type>\n" + body + tail);
  // A URI is written as given, whereas the input name above had its ampersand escaped.
  doc.uri = "a&b.png";
  EXPECT_EQ(render(doc), std::string(XRDF_HEAD) + "  <png:Image about=\"a&b.png\">\n" +
                             "    <dc:type>image/png</dc:type>\n" + body + tail);
  doc.uri = "";
  doc.items.clear();
  EXPECT_EQ(render(doc), std::string(XRDF_HEAD) + "  <png:Image about=\"\">\n" +
                             "    <dc:type>image/png</dc:type>\n" + tail);
}

// The key needs only to contain XMLRDFDATA to be captured. A later block replaces an earlier one,
// so the first is lost, but the empty one that comes last does not clear the second.
TEST_F(WriterTest, HeldBackBlockKeepsTheLastNonEmptyCapture) {
  document doc;
  doc.format = OUTPUT_XRDF;
  doc.items = {
      {"A-XMLRDFDATA-1", "<first/>"}, {"XMLRDFDATA", "<second/>"}, {"XMLRDFDATA2", ""}};
  std::string out = render(doc);
  EXPECT_EQ(out.find("<first/>"), std::string::npos);
  // No newline is added after the block: the closing tag follows it directly.
  EXPECT_NE(out.find("  </png:Image>\n<second/></rdf:RDF>\n"), std::string::npos) << out;

  // Outside XML/RDF the key is ordinary and nothing is held back.
  for (output_format format : {OUTPUT_TEXT, OUTPUT_SOIF, OUTPUT_HTML}) {
    document other;
    other.format = format;
    other.items = {{"XMLRDFDATA", "<held/>"}};
    // Starts as something other than null, so that the null found afterwards must have come from
    // render.
    const char *held = "unset";
    render(other, &held);
    EXPECT_EQ(held, nullptr) << format;
  }

  // A block captured but rendered in another format is not written.
  memory_output out2;
  report_writer writer = make_report_writer(&out2.buffer, OUTPUT_HTML);
  writer.saved_rdf_block = "<stray/>";
  output_saved_block(&writer);
  EXPECT_EQ(out2.text(), "");
}

// Each byte that a JSON string cannot take as it stands, at every place in a run of
// plain bytes longer than the eight that are looked at together, and beside another.
TEST_F(WriterTest, JsonStringsEscapeEveryBytePlace) {
  // The last member is the return value expected of json_string: false when bytes had to be
  // replaced as invalid UTF-8. Escapes and converted Latin-1 lose nothing and count as whole.
  struct escape_case {
    const char *byte;
    json_encoding encoding;
    const char *written;
    bool whole;
  };
  const escape_case cases[] = {
      {"\"", JSON_UTF_8, "\\\"", true},
      {"\\", JSON_UTF_8, "\\\\", true},
      {"\n", JSON_UTF_8, "\\n", true},
      {"\x01", JSON_UTF_8, "\\u0001", true},
      {"\x1f", JSON_UTF_8, "\\u001f", true},
      {"\x7f", JSON_UTF_8, "\x7f", true},
      {"\xe9", JSON_LATIN_1, "\xc3\xa9", true},
      {"\xc3\xa9", JSON_UTF_8, "\xc3\xa9", true},
      {"\xe9", JSON_UTF_8, "\xef\xbf\xbd", false},
      {"\xff\xfe", JSON_UTF_8, "\xef\xbf\xbd\xef\xbf\xbd", false},
  };
  // Two words and three bytes more. The byte goes into each of the 20 places, so it meets full
  // words as well as the tail.
  constexpr size_t RUN = 19;
  for (const escape_case &c : cases)
    for (size_t at = 0; at <= RUN; ++at) {
      std::string text = std::string(at, 'a') + c.byte + std::string(RUN - at, 'b');
      std::string expected =
          "\"" + std::string(at, 'a') + c.written + std::string(RUN - at, 'b') + "\"";
      memory_output out;
      bool whole = json_string(&out.buffer, text.c_str(), c.encoding);
      EXPECT_EQ(out.text(), expected) << c.written << " at " << at;
      EXPECT_EQ(whole, c.whole) << c.written << " at " << at;
      // The size worked out beforehand must match what is written, both quotes included: two
      // invalid bytes become six, so that case takes 19 + 6 + 2 = 27.
      EXPECT_EQ(json_string_size(text.c_str(), c.encoding), expected.size())
          << c.written << " at " << at;
    }
  memory_output empty;
  EXPECT_TRUE(json_string(&empty.buffer, "", JSON_UTF_8));
  EXPECT_EQ(empty.text(), "\"\"");
}

} // namespace
