// SOIF, HTML and XML/RDF reports end to end: the built binary, a chosen argv[0],
// images from files or standard input, the whole standard output compared.
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "report_texts.h"
#include "run_process.h"

namespace {

// The bytes hold one chunk with no signature or other chunks around it, so results can be joined
// with + and handed to png_with as either side of the image data.
std::string text(const std::string &key, const std::string &value) {
  return png_builder().text(key, value).bytes;
}
// Compressed counterpart of text(), used below to show that a compressed block replaces an
// uncompressed one.
std::string ztxt(const std::string &key, const std::string &value) {
  return png_builder().ztxt(key, value).bytes;
}
// Hour, minute and second have a single digit, so the expected "09:05:07" also proves the zero
// padding. The SOIF and HTML cases spell this time out and must change with it.
std::string time_chunk() {
  return png_builder().time(2026, 12, 22, 9, 5, 7).bytes;
}

// The ampersand in the value separates the formats: SOIF writes it raw, while HTML and XML/RDF
// must write &amp;.
const std::string TITLE_IMAGE = png_with(text("Title", "Leaf & stem"), "");

// The number in braces is the length of the value in bytes: "Leaf & stem" is 4 + 1 + 1 + 1 + 4 =
// 11. A wrong count would mislead a reader that relies on it.
const std::string SOIF_TITLE = "Title{11}:\tLeaf & stem\n";

const std::string HTML_TITLE = "  <dt>Title<br /></dt>\n  <dd>Leaf &amp; stem</dd>\n\n";

const std::string XRDF_TITLE = "    <png:Title>Leaf &amp; stem</png:Title>\n";

struct format_case {
  const char *label;
  // The first word is the name the program sees itself called by. It picks the format when no
  // option does (ZadIrade.sum gives SOIF, ZadIrade.rdfsum XML/RDF), and its last path component
  // appears in the HTML and XML/RDF closing.
  std::vector<std::string> argv;
  std::string input; // standard input; the files below are in the working directory
  std::string out;
};

class FormatsTest : public ::testing::Test {
protected:
  // Runs once before the first test of the suite; the tests share these files and only read them.
  static void SetUpTestSuite() {
    // Comes before the writes because pics/leaf.png goes into this directory.
    mkdir((scratch_directory() + "/pics").c_str(), 0755);
    write_scratch_file("leaf.png", TITLE_IMAGE);
    write_scratch_file("pics/leaf.png", TITLE_IMAGE);
    write_scratch_file("a&b.png", TITLE_IMAGE);
  }
  // Runs in the scratch directory, so relative names resolve there and reach the report as typed.
  // The checks are EXPECT, not ASSERT: one mismatch still shows the other two results and lets the
  // later cases run.
  static void check(const format_case &c) {
    process_result r = run_tavelin(c.argv, c.input, scratch_directory());
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, "") << c.label;
    EXPECT_EQ(r.status, 0) << c.label;
  }
};

TEST_F(FormatsTest, SoifRecords) {
  // The URL is the uri if one is given, even an empty one, then the file name, then stdin. A text
  // with an empty value leaves no line.
  const format_case cases[] = {
      {"an empty uri leaves the URL empty and the input name unused",
       {"tavelin", "--soif", "--uri", "", "leaf.png"},
       "",
       "@FILE { \n" + SOIF_SUMMARY + SOIF_TITLE + "}\n"},
      {"quiet has no effect",
       {"tavelin", "--quiet", "--soif", "pics/leaf.png"},
       "",
       "@FILE { pics/leaf.png\n" + SOIF_SUMMARY + SOIF_TITLE + "}\n"},
      {"the summariser name gives SOIF with the summary, without --all",
       {"/opt/indexer/bin/ZadIrade.sum", "--uri", "http://example.org/leaf.png",
        "leaf.png"},
       "",
       "@FILE { http://example.org/leaf.png\n" + SOIF_SUMMARY + SOIF_TITLE + "}\n"},
      {"no text chunk: the summary, then the time under its key with a blank",
       {"ZadIrade.sum"},
       png_with(text("Empty", ""), time_chunk()),
       "@FILE { stdin\n" + SOIF_SUMMARY +
           "Modification Time{26}:\t22 Dec 2026 09:05:07 +0000\n}\n"},
      {"an XMLRDFDATA item is an ordinary attribute",
       {"tavelin", "--soif"},
       png_with(text("XMLRDFDATA", "<x/>"), ""),
       "@FILE { stdin\n" + SOIF_SUMMARY + "XMLRDFDATA{4}:\t<x/>\n}\n"},
  };
  for (const format_case &c : cases)
    check(c);
}

TEST_F(FormatsTest, HtmlPages) {
  // Unlike SOIF, HTML needs --all for the summary and the time. The last case puts the time chunk
  // before the image data to prove that its place in the list does not follow the file.
  const format_case cases[] = {
      {"standard input is named stdin",
       {"tavelin", "--html"},
       TITLE_IMAGE,
       html_opening("stdin") + HTML_TITLE + html_close("tavelin")},
      {"a path is shown exactly as typed",
       {"tavelin", "--html", "./pics/../pics/leaf.png"},
       "",
       html_opening("./pics/../pics/leaf.png") + HTML_TITLE + html_close("tavelin")},
      {"the input name is escaped",
       {"tavelin", "--html", "a&b.png"},
       "",
       html_opening("a&amp;b.png") + HTML_TITLE + html_close("tavelin")},
      {"quiet and uri change nothing",
       {"tavelin", "--quiet", "--uri", "urn:x-image:leaf", "--html", "leaf.png"},
       "",
       html_opening("leaf.png") + HTML_TITLE + html_close("tavelin")},
      {"no items and an empty value: the list closes on the next line",
       {"tavelin", "--html"},
       png_with(text("Empty", ""), ""),
       html_opening("stdin") + html_close("tavelin")},
      {"summary first, text after the image data, then the time last",
       {"bin/ZadIrade.rdfsum", "--all", "--html"},
       png_with(time_chunk(), text("After", "x")),
       html_opening("stdin") +
           "  <dt>image-format<br /></dt>\n  <dd>PNG</dd>\n\n"
           "  <dt>image-colors<br /></dt>\n  <dd>8</dd>\n\n"
           "  <dt>image-width<br /></dt>\n  <dd>1</dd>\n\n"
           "  <dt>image-height<br /></dt>\n  <dd>1</dd>\n\n"
           "  <dt>image-type<br /></dt>\n  <dd>Grayscale, non-interlaced</dd>\n\n"
           "  <dt>After<br /></dt>\n  <dd>x</dd>\n\n"
           "  <dt>Modification Time<br /></dt>\n  <dd>22 Dec 2026 09:05:07 "
           "+0000</dd>\n\n" +
           html_close("ZadIrade.rdfsum")},
  };
  for (const format_case &c : cases)
    check(c);
}

TEST_F(FormatsTest, XrdfDocuments) {
  // XMLRDFDATA blocks are not listed as items but copied unescaped after the image element.
  // MyXMLRDFDATA2 counts too, so the key need not match exactly. A later block replaces an earlier
  // one unless it is empty: first then second leaves second, <kept/> then "" leaves <kept/>.
  const format_case cases[] = {
      {"standard input is named stdin; quiet has no effect",
       {"tavelin", "--quiet", "--xrdf"},
       TITLE_IMAGE,
       xrdf_image("stdin") + XRDF_TITLE + XRDF_IMAGE_END + xrdf_close("tavelin")},
      {"the input name is escaped in the about value",
       {"tavelin", "--xrdf", "a&b.png"},
       "",
       xrdf_image("a&amp;b.png") + XRDF_TITLE + XRDF_IMAGE_END + xrdf_close("tavelin")},
      {"the same text given as the uri is written unescaped",
       {"tavelin", "--xrdf", "--uri", "a&b.png", "leaf.png"},
       "",
       xrdf_image("a&b.png") + XRDF_TITLE + XRDF_IMAGE_END + xrdf_close("tavelin")},
      {"an empty uri gives an empty about value",
       {"ZadIrade.rdfsum", "--uri", "", "leaf.png"},
       "",
       xrdf_image("") + XRDF_TITLE + XRDF_IMAGE_END + xrdf_close("ZadIrade.rdfsum")},
      {"two held-back blocks, before and after the image data: the later, once",
       {"tavelin", "--xrdf"},
       png_with(text("XMLRDFDATA", "<rdf:Description about='first'/>\n") +
                    text("Title", "Leaf & stem"),
                ztxt("MyXMLRDFDATA2", "<rdf:Description about='second'/>\n")),
       xrdf_image("stdin") + XRDF_TITLE + XRDF_IMAGE_END +
           "<rdf:Description about='second'/>\n" + xrdf_close("tavelin")},
      {"an empty held-back value after the image data keeps the earlier one",
       {"/opt/ZadIrade.sum", "--xrdf"},
       png_with(text("XMLRDFDATA", "<kept/>\n"), text("XMLRDFDATA", "")),
       xrdf_image("stdin") + XRDF_IMAGE_END + "<kept/>\n" + xrdf_close("ZadIrade.sum")},
      {"a block without a final newline runs into the root end tag",
       {"tools/my-reporter", "--xrdf"},
       png_with("", text("XMLRDFDATA", "<b/>")),
       xrdf_image("stdin") + XRDF_IMAGE_END + "<b/>" + xrdf_close("my-reporter")},
  };
  // Each case is a separate run of the program, so a block held back in one cannot reach the next.
  for (const format_case &c : cases)
    check(c);
}

} // namespace
