/*
 * Builds the list of runs with the exact standard error, exit status and, mostly, standard output
 * each must give. Small helpers turn texts and times into chunk bytes, which the group functions
 * place around image data through png_builder and pair with reports composed from the shared
 * report pieces. The expected texts and the chunk constants describe the same data, so a change to
 * one needs a change to the other. run_outcomes joins the groups. Since they read strings
 * constructed at start-up, a call from another source file's static initialiser could run before
 * those strings exist.
 */
#include "run_outcomes.h"

#include "png_builder.h"
#include "png_chunks.h"
#include "report_texts.h"
#include "run_process.h"

#ifndef FIXTURE_DIR
#error "FIXTURE_DIR must name the test fixtures"
#endif

namespace {

// Follows the message for a bad option and stands alone for a wrong set of file words. A file that
// cannot be opened gets its own message without this line.
const std::string USAGE = "Try `tavelin --help' for more information\n";

// The separator is built by count because a "\0" literal converted to std::string would be empty.
// With "key" and 66000 letters the result is 3 + 1 + 66000 = 66004 bytes.
std::string nul(const std::string &a, const std::string &b) {
  return a + std::string(1, '\0') + b;
}
// Starts from an empty builder, so the result is one bare tEXt chunk with no signature, fit for
// joining with + or passing to raw().
std::string text(const std::string &key, const std::string &value, bool bad_crc = false) {
  return png_builder().text(key, value, bad_crc).bytes;
}
// The method byte is written as given, but the tool is expected to inflate any value as method 0:
// the chunk made with 7 still shows its text.
std::string ztxt(const std::string &key, const std::string &value, int method = 0) {
  return png_builder().ztxt(key, value, method).bytes;
}
// Only the year varies, so the year in a report tells which of several tIME chunks was used.
std::string time_chunk(int year) {
  return png_builder().time(year, 1, 2, 3, 4, 5).bytes;
}

// Text and a time on both sides, so that every failure has records, the zlib
// stream and the chunk buffer to release.
const std::string TEXT_BEFORE = text("Title", "before") + ztxt("Comment", "zipped") +
                                time_chunk(2001) + text("XMLRDFDATA", "<rdf:x/>");
// Holds no tIME on purpose of the expected texts: the time shown for an image with both sides is
// the one from TEXT_BEFORE.
const std::string TEXT_AFTER = text("Author", "after") + ztxt("Note", "zipped after");
// What time_chunk(2001) reads as: month 1, day 2, 03:04:05. The day has no leading zero, while the
// clock fields have two digits. The SOIF report counts these 25 characters, so another length here
// changes its "{25}".
const std::string TIME_TEXT = "2 Jan 2001 03:04:05 +0000";

// The items of TEXT_BEFORE alone, and of both, in plain text.
const std::string PLAIN_BEFORE = "Title: before\nComment: zipped\nXMLRDFDATA: <rdf:x/>\n";
// The time closes the report although its chunk lies between two texts of TEXT_BEFORE, because
// reports list all texts first.
const std::string PLAIN_BOTH = PLAIN_BEFORE + "Author: after\nNote: zipped after\n" +
                               "Modification Time: " + TIME_TEXT + "\n";

// The name shown when no file argument is given; the cases fed through standard input rely on it.
const std::string STDIN_BANNER = plain_banner("stdin");

// These runs end before any image is read, so the input is empty and the expected output is an
// empty string, which demands that nothing is written. That differs from std::nullopt, which
// states no expected output.
std::vector<outcome_case> command_line_outcomes() {
  return {
      {"InvalidOption",
       {"--bogus"},
       "",
       "tavelin: invalid option -- bogus\n" + USAGE,
       1,
       "",
       nullptr},
      {"UriWithoutArgument",
       {"--uri"},
       "",
       "tavelin: option --uri requires an argument\n" + USAGE,
       1,
       "",
       nullptr},
      {"DashAlone", {"-"}, "", USAGE, 1, "", nullptr},
      {"TwoFileWords", {"a.png", "b.png"}, "", USAGE, 1, "", nullptr},
      {"UnopenableFile",
       {"/nonexistent/x.png"},
       "",
       "tavelin: Could not open input file /nonexistent/x.png - No such file or "
       "directory\n",
       1,
       "",
       nullptr},
  };
}

// Puts one image through the text, SOIF, HTML and XML/RDF formats, so the differences lie in the
// format alone. The XMLRDFDATA text shows this best: a plain item in text, counted as 8 bytes in
// SOIF, escaped in HTML, and in XML/RDF copied unescaped after the image element instead of
// appearing as an item.
std::vector<outcome_case> complete_reports() {
  const std::string full = png_with(TEXT_BEFORE, TEXT_AFTER);
  // The same string is the argument and part of the expected banner, since the tool shows the file
  // name as it was given.
  const std::string image = FIXTURE_DIR "/pngsuite/ctzn0g04.png";
  // Written out by hand because PLAIN_SUMMARY holds only for the 1x1 8-bit greyscale images; this
  // one is 32x32 with 4 in image-colors.
  const std::string image_summary = "image-format: PNG\nimage-colors: 4\n"
                                    "image-width: 32\nimage-height: 32\n"
                                    "image-type: Grayscale, non-interlaced\n";
  // Taken from the independent chunk reader when the cases are built, so the expected items follow
  // the fixture file, while the summary above would need changing by hand.
  const std::string image_items =
      plain_text_items(expected_text_items(parse_chunks(read_file(image))));
  // WriteFailure sends its output to /dev/full, where Linux fails writes with "No space left on
  // device", so the run must report the error and exit with 1 even though the image itself is
  // good.
  return {
      {"TextReport",
       {"--all"},
       full,
       "",
       0,
       STDIN_BANNER + PLAIN_SUMMARY + PLAIN_BOTH,
       nullptr},
      {"SoifReport",
       {"--soif", "--uri", "http://example.org/x.png"},
       full,
       "",
       0,
       "@FILE { http://example.org/x.png\n" + SOIF_SUMMARY +
           "Title{6}:\tbefore\nComment{6}:\tzipped\nXMLRDFDATA{8}:\t<rdf:x/>\n"
           "Author{5}:\tafter\nNote{12}:\tzipped after\n"
           "Modification Time{25}:\t" +
           TIME_TEXT + "\n}\n",
       nullptr},
      {"HtmlReport",
       {"--html"},
       full,
       "",
       0,
       html_opening("stdin") +
           "  <dt>Title<br /></dt>\n  <dd>before</dd>\n\n"
           "  <dt>Comment<br /></dt>\n  <dd>zipped</dd>\n\n"
           "  <dt>XMLRDFDATA<br /></dt>\n  <dd>&lt;rdf:x/&gt;</dd>\n\n"
           "  <dt>Author<br /></dt>\n  <dd>after</dd>\n\n"
           "  <dt>Note<br /></dt>\n  <dd>zipped after</dd>\n\n"
           "  <dt>Modification Time<br /></dt>\n  <dd>" +
           TIME_TEXT + "</dd>\n\n" + html_close("tavelin"),
       nullptr},
      {"XrdfReportWithRdfBlock",
       {"--xrdf"},
       full,
       "",
       0,
       xrdf_image("stdin") +
           "    <png:Title>before</png:Title>\n"
           "    <png:Comment>zipped</png:Comment>\n"
           "    <png:Author>after</png:Author>\n"
           "    <png:Note>zipped after</png:Note>\n"
           "    <png:Modification Time>" +
           TIME_TEXT + "</png:Modification Time>\n" + XRDF_IMAGE_END + "<rdf:x/>" +
           xrdf_close("tavelin"),
       nullptr},
      {"ReportOfAFile",
       {"--all", image},
       "",
       "",
       0,
       plain_banner(image) + image_summary + image_items,
       nullptr},
      // The EXIF block's tags rendered, with the names each thread caches.
      {"JsonOfAFileWithExif",
       {"--json", FIXTURE_DIR "/metadata/exif-after.png"},
       "",
       "",
       0,
       std::nullopt,
       nullptr},
      {"WriteFailure",
       {"--all"},
       full,
       "tavelin: write error: No space left on device\n",
       1,
       std::nullopt,
       "/dev/full"},
  };
}

// Failures in the read up to the image data, with --all: nothing is written.
std::vector<outcome_case> leading_chunk_failures() {
  // Each row gives only what differs; the loop at the end adds the rest. The inputs sit close to
  // the limits: a length of 0x80000000 is refused as out of range, while 0x7fffffff is accepted
  // and then fails with "Read Error" because only three data bytes follow.
  const struct {
    // Must be a string literal: outcome_case keeps the bare pointer, which has to outlive this
    // local array.
    const char *name;
    // Some rows cut the header data out of a finished IHDR chunk: substr(8, 13) skips the 4 length
    // and 4 type bytes and takes the 13 data bytes, and substr(8, 12) leaves it one byte short.
    std::string input;
    // libpng's words alone, without prefix or newline, which stdin_read_failure supplies.
    std::string message;
  } failures[] = {
      {"EmptyInput", "", "Read Error"},
      {"NotAPng", "GIF89a not a png", "Not a PNG file"},
      {"IhdrCrc",
       png_builder()
           .signature()
           .chunk("IHDR", png_builder().ihdr().bytes.substr(8, 13), true)
           .bytes,
       "IHDR: CRC error"},
      {"RejectedIhdr", png_builder().signature().ihdr(0, 1).image_data().iend().bytes,
       "Invalid IHDR data"},
      {"IdatBeforeIhdr", png_builder().signature().image_data().iend().bytes,
       "IDAT: Missing IHDR before IDAT"},
      {"IdatBeforePlte",
       png_builder()
           .signature()
           .ihdr(1, 1, 8, 3)
           .raw(TEXT_BEFORE)
           .image_data()
           .iend()
           .bytes,
       "IDAT: Missing PLTE before IDAT"},
      {"IendBeforeImageData", png_start().raw(TEXT_BEFORE).iend().bytes,
       "IEND: out of place"},
      {"LengthAboveLimit",
       png_start().raw(TEXT_BEFORE).raw(be32(0x80000000u) + "tEXt").bytes,
       "PNG unsigned integer out of range"},
      {"UnknownCriticalBefore",
       png_start().raw(TEXT_BEFORE).chunk("ABCD", "").image_data().iend().bytes,
       "ABCD: unhandled critical chunk"},
      {"EndsInTheHeaderRead",
       png_start().raw(TEXT_BEFORE).raw(be32(40) + "zTXtkey").bytes, "Read Error"},
      {"HugeDeclaredLengthBefore",
       png_start().raw(TEXT_BEFORE).raw(be32(0x7fffffffu) + "tEXtkey").bytes,
       "Read Error"},
      {"TextBeforeIhdr",
       png_builder().signature().raw(TEXT_BEFORE).ihdr().image_data().iend().bytes,
       "tEXt: missing IHDR"},
      // The header and the palette, each refused where libpng 1.6 refuses it.
      {"IhdrLength",
       png_builder()
           .signature()
           .chunk("IHDR", png_builder().ihdr().bytes.substr(8, 12))
           .image_data()
           .iend()
           .bytes,
       "IHDR: invalid"},
      {"SecondIhdrBefore", png_start().raw(TEXT_BEFORE).ihdr().image_data().iend().bytes,
       "IHDR: out of place"},
      {"WidthOutOfRange",
       png_builder().signature().ihdr(0x80000000u, 1).image_data().iend().bytes,
       "PNG unsigned integer out of range"},
      {"IdatLengthAboveLimit", png_start().raw(be32(0x80000000u) + "IDAT").bytes,
       "PNG unsigned integer out of range"},
      {"PlteBeforeIhdr",
       png_builder()
           .signature()
           .chunk("PLTE", std::string(3, '\0'))
           .ihdr(1, 1, 8, 3)
           .image_data()
           .iend()
           .bytes,
       "PLTE: missing IHDR"},
      {"SecondPlte",
       png_builder()
           .signature()
           .ihdr(1, 1, 8, 3)
           .chunk("PLTE", std::string(3, '\0'))
           .raw(TEXT_BEFORE)
           .chunk("PLTE", std::string(3, '\0'))
           .image_data()
           .iend()
           .bytes,
       "PLTE: duplicate"},
      {"PaletteLength",
       png_builder()
           .signature()
           .ihdr(1, 1, 8, 3)
           .chunk("PLTE", std::string(4, '\0'))
           .image_data()
           .iend()
           .bytes,
       "PLTE: invalid"},
      {"PlteCrcInGreyImage",
       png_start().chunk("PLTE", std::string(3, '\0'), true).image_data().iend().bytes,
       "PLTE: CRC error"},
      {"EmptyPaletteInRgbImage",
       png_builder()
           .signature()
           .ihdr(1, 1, 8, 2)
           .chunk("PLTE", "")
           .image_data()
           .iend()
           .bytes,
       "Invalid palette"},
  };
  std::vector<outcome_case> cases;
  // The empty expected output is the point of this group: not even the banner may appear when the
  // read fails this early, and --all would otherwise print the summary too.
  for (const auto &failure : failures)
    cases.push_back({failure.name,
                     {"--all"},
                     failure.input,
                     stdin_read_failure(failure.message),
                     1,
                     "",
                     nullptr});
  return cases;
}

// Failures after the read up to the image data: the opening stands, without any text
// item.
std::vector<outcome_case> post_image_failures() {
  // The closing "}" is left out, since a run that fails here stops after the summary.
  const std::string soif_opening = "@FILE { stdin\n" + SOIF_SUMMARY;
  // Has no IEND, so each case supplies its own ending: an IEND with a wrong CRC, nothing at all,
  // or a text chunk that declares 70000 bytes and holds 66004.
  const std::string image_then_after =
      png_start().raw(TEXT_BEFORE).image_data().raw(TEXT_AFTER).bytes;
  // A wrong CRC in the first IDAT belongs here because the opening is already out when it is
  // found. The rules also differ from those before the image data: a length of 0xffffffff gives
  // "Read Error", not a range error, a PLTE counts as an unknown critical chunk, and an unknown
  // critical type is reported even when its CRC is wrong too.
  return {
      {"IdatCrc",
       {"--all"},
       png_start().raw(TEXT_BEFORE).chunk("IDAT", "x", true).iend().bytes,
       stdin_read_failure("IDAT: CRC error"),
       1,
       STDIN_BANNER + PLAIN_SUMMARY,
       nullptr},
      {"LaterIdatCrc",
       {},
       png_start().raw(TEXT_BEFORE).image_data().chunk("IDAT", "", true).iend().bytes,
       stdin_read_failure("IDAT: CRC error"),
       1,
       STDIN_BANNER,
       nullptr},
      {"SecondIhdr",
       {"--soif"},
       png_with(TEXT_BEFORE, TEXT_AFTER + png_builder().ihdr().bytes),
       stdin_read_failure("IHDR: out of place"),
       1,
       soif_opening,
       nullptr},
      {"TooManyIdats",
       {"--html"},
       png_with(TEXT_BEFORE, TEXT_AFTER + png_chunk("IDAT", "")),
       stdin_read_failure("Too many IDAT's found"),
       1,
       html_opening("stdin"),
       nullptr},
      {"TypeNotLetters",
       {"--xrdf"},
       png_with(TEXT_BEFORE, TEXT_AFTER + png_chunk(std::string("a\0b1", 4), "")),
       stdin_read_failure("a[00]b[31]: invalid chunk type"),
       1,
       xrdf_image("stdin"),
       nullptr},
      {"UnknownCriticalAfter",
       {},
       png_with(TEXT_BEFORE, TEXT_AFTER + png_chunk("PLTE", std::string(3, '\0'))),
       stdin_read_failure("PLTE: unknown critical chunk"),
       1,
       STDIN_BANNER,
       nullptr},
      {"UnknownCriticalWithBadCrcAfter",
       {},
       png_with(TEXT_BEFORE, png_chunk("XYZW", "", true)),
       stdin_read_failure("XYZW: unknown critical chunk"),
       1,
       STDIN_BANNER,
       nullptr},
      {"CriticalCrcAfter",
       {},
       image_then_after + png_chunk("IEND", "", true),
       stdin_read_failure("IEND: CRC error"),
       1,
       STDIN_BANNER,
       nullptr},
      {"EndsBeforeIend",
       {"--xrdf"},
       image_then_after,
       stdin_read_failure("Read Error"),
       1,
       xrdf_image("stdin"),
       nullptr},
      {"EndsInsideATextChunkAfter",
       {},
       image_then_after + be32(70000) + "tEXt" + nul("key", std::string(66000, 'v')),
       stdin_read_failure("Read Error"),
       1,
       STDIN_BANNER,
       nullptr},
      {"HugeDeclaredLengthAfter",
       {},
       png_start().raw(TEXT_BEFORE).image_data().raw(be32(0xffffffffu) + "zTXtkey").bytes,
       stdin_read_failure("Read Error"),
       1,
       STDIN_BANNER,
       nullptr},
  };
}

// Complete reports of damaged or unusual images: what is damaged is dropped.
std::vector<outcome_case> silent_damage() {
  std::string corrupt_stream = zlib_compressed("lost text");
  // XOR with a non-zero value is sure to change the byte. The chunk's CRC is computed afterwards
  // over the damaged bytes and matches, so only inflating the stream can reveal the damage.
  corrupt_stream[corrupt_stream.size() / 2] ^= 0x55;
  // The data is the keyword, the separating NUL, a method byte of 0 and then the stream. Its text
  // comes out empty, so no "Broken" item may appear.
  const std::string broken_ztxt =
      png_chunk("zTXt", nul("Broken", std::string(1, '\0') + corrupt_stream));
  // One row of a 1x1 8-bit greyscale image: the filter byte and a single pixel.
  std::string damaged_image = zlib_compressed(std::string(2, '\0'));
  // Index 2 is the first byte after the two-byte zlib header, so the compressed data itself is
  // broken while the IDAT's CRC stays right. The run must still succeed.
  damaged_image[2] ^= 0xff;
  const std::string before = text("Before", "kept only on success");
  // In SilentDamage only two items survive: "Other", whose method 7 is inflated like 0, and the
  // 2002 time. The 6-byte and 8-byte tIME chunks have the wrong size, 2003 to 2005 come after a
  // valid time, and the texts with a wrong CRC or a broken stream are dropped.
  return {
      {"SilentDamage",
       {"--all"},
       png_with(text("Bad", "1", true) + png_chunk("tIME", std::string(6, '\1')) +
                    time_chunk(2002) + time_chunk(2003) + ztxt("Other", "method", 7) +
                    broken_ztxt,
                text("BadAfter", "1", true) + png_chunk("tIME", std::string(8, '\1')) +
                    time_chunk(2004) + time_chunk(2005) + broken_ztxt +
                    png_chunk("gAMA", be32(45455))) +
           "after IEND",
       "",
       0,
       STDIN_BANNER + PLAIN_SUMMARY +
           "Other: method\nModification Time: 2 Jan 2002 03:04:05 +0000\n",
       nullptr},
      {"IendWithData",
       {},
       png_start().raw(TEXT_BEFORE).image_data().chunk("IEND", "data").bytes,
       "",
       0,
       STDIN_BANNER + PLAIN_BEFORE + "Modification Time: " + TIME_TEXT + "\n",
       nullptr},
      {"ManyIdatsSomeEmpty",
       {},
       png_start()
           .raw(before)
           .image_data()
           .chunk("IDAT", "")
           .chunk("IDAT", "")
           .iend()
           .bytes,
       "",
       0,
       STDIN_BANNER + "Before: kept only on success\n",
       nullptr},
      {"DamagedImageDataIsNeverInflated",
       {},
       png_start().chunk("IDAT", damaged_image).iend().bytes,
       "",
       0,
       STDIN_BANNER,
       nullptr},
      {"BytesAfterIendAreIgnored",
       {},
       png_with(before, "") + "trailing garbage",
       "",
       0,
       STDIN_BANNER + "Before: kept only on success\n",
       nullptr},
      // A palette where none is used is passed over, one of a wrong length too,
      // unless the image is a palette image.
      {"PaletteIgnoredInGreyImage",
       {},
       png_start()
           .chunk("PLTE", std::string(5, '\0'))
           .raw(before)
           .image_data()
           .iend()
           .bytes,
       "",
       0,
       STDIN_BANNER + "Before: kept only on success\n",
       nullptr},
      {"WrongPaletteLengthIgnoredInRgbImage",
       {"--all"},
       png_builder()
           .signature()
           .ihdr(1, 1, 8, 2)
           .chunk("PLTE", std::string(5, '\0'))
           .raw(before)
           .image_data()
           .iend()
           .bytes,
       "",
       0,
       STDIN_BANNER +
           "image-format: PNG\nimage-colors: 8\nimage-width: 1\nimage-height: 1\n"
           "image-type: RGB, non-interlaced\nBefore: kept only on success\n",
       nullptr},
      {"AncillaryChunksAfterTheImageDataAreSkipped",
       {},
       png_with("", png_chunk("gAMA", be32(45455)) +
                        png_chunk("pHYs", std::string(9, '\0')) +
                        png_chunk("prIv", "x", true) + png_chunk("iTXt", "x")),
       "",
       0,
       STDIN_BANNER,
       nullptr},
  };
}

} // namespace

// Standard error is compared exactly, so the order of the two lines and both newlines matter:
// libpng's message comes first, then the tool's own line naming the input.
std::string stdin_read_failure(const std::string &libpng_message) {
  return "libpng error: " + libpng_message + "\ntavelin: libpng read error for stdin\n";
}

std::vector<outcome_case> run_outcomes() {
  std::vector<outcome_case> cases;
  // The groups are joined in this order. A new group has to be added to this list to be run, and
  // case names should stay distinct across groups so that a failure points to one case.
  for (auto group : {command_line_outcomes(), complete_reports(),
                     leading_chunk_failures(), post_image_failures(), silent_damage()})
    cases.insert(cases.end(), group.begin(), group.end());
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// outcome_case and not move into the unnamed one above.
void PrintTo(const outcome_case &c, std::ostream *os) {
  *os << c.name;
}
