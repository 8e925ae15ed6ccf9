// XMP packets in the JSON record: every RDF form a writer uses rendered as the
// property tree, the packet's sources (iTXt, compressed iTXt, raw profile texts)
// each in file order, where a packet ends and the toolkit it names, hostile
// packets read under CPU and address-space limits with what came before the fault
// kept, and what one long attribute costs against a plain text. The older formats
// never see the packets.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

const std::string NUL(1, '\0');
const std::string RDF_URI = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const std::string DC_URI = "http://purl.org/dc/elements/1.1/";
const std::string XMP_URI = "http://ns.adobe.com/xap/1.0/";

constexpr unsigned CPU_LIMIT_SECONDS = 10;
#ifdef TAVELIN_SANITIZED
constexpr uint64_t ADDRESS_SPACE_LIMIT = 0; // none: the sanitizers reserve terabytes
#else
constexpr uint64_t ADDRESS_SPACE_LIMIT = uint64_t{200} << 20;
// Beyond a plain image's run: a 10 MB packet is held once as its text, and the
// parser holds at most 8 MiB.
constexpr long EXTRA_MEMORY_LIMIT_KIB = 32 * 1024;
#endif

std::string packet(const std::string &descriptions) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" +
         RDF_URI + "\">" + descriptions + "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

std::string itxt_data(const std::string &xml, bool compressed = false) {
  return "XML:com.adobe.xmp" + NUL + (compressed ? "\x01" : NUL) + NUL + NUL + NUL +
         (compressed ? zlib_compressed(xml) : xml);
}

// The text ImageMagick writes: a newline, the type, the length, then hex digits in
// lines of 72.
std::string raw_profile_text(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  char length[16];
  snprintf(length, sizeof length, "%8zu", bytes.size());
  std::string text = "\nxmp\n" + std::string(length) + "\n";
  for (size_t i = 0; i < bytes.size(); ++i) {
    text += digits[(unsigned char)bytes[i] >> 4];
    text += digits[(unsigned char)bytes[i] & 0x0f];
    if (i % 36 == 35)
      text += '\n';
  }
  return text + "\n";
}

std::string image_with(const std::string &before, const std::string &after = "") {
  return png_start().raw(before).image_data().raw(after).iend().bytes;
}

process_result json_of(const std::string &image, std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {"tavelin", "--json"};
  argv.insert(argv.end(), options.begin(), options.end());
  return run_tavelin(argv, image);
}

// An array member of the record, "[...]", found by its key and the bracket that
// closes it (strings in the record never hold an unescaped quote).
std::string array_member(const std::string &record, const std::string &name) {
  std::string key = ",\"" + name + "\":[";
  size_t start = record.find(key);
  if (start == std::string::npos)
    return "";
  start += key.size() - 1;
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < record.size(); ++i) {
    char c = record[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return record.substr(start, i + 1 - start);
    }
  }
  return "";
}

std::string xmp_field(const std::string &record) {
  return array_member(record, "xmp");
}

std::string text_node(const std::string &ns, const std::string &prefix,
                      const std::string &name, const std::string &value) {
  return "{\"ns\":\"" + ns + "\",\"prefix\":\"" + prefix + "\",\"name\":\"" + name +
         "\",\"type\":\"text\",\"value\":\"" + value + "\"}";
}

// Properties in attribute form, dc:title with three languages, and every other
// form: rdf:resource, a parseType="Resource" struct, a nested rdf:Description, a
// struct given by attributes, a qualified value, a bag of one. The packet binds
// the well-known namespaces to prefixes of its own.
const std::string FORMS_PACKET = packet(
    "<rdf:Description rdf:about=\"\" xmlns:d=\"" + DC_URI + "\" xmlns:b=\"" + XMP_URI +
    "\" xmlns:e=\"http://example.org/ns/field/\" b:CreatorTool=\"Field Editor 2\" "
    "b:Rating=\"4\" b:CreateDate=\"2026-12-22T09:30:05Z\" e:note=\"a &amp; b\">"
    "<d:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Leaf</rdf:li>"
    "<rdf:li xml:lang=\"de\">Blatt</rdf:li><rdf:li xml:lang=\"fr\">Feuille</rdf:li>"
    "</rdf:Alt></d:title>"
    "<e:licence rdf:resource=\"http://example.org/licence\"/>"
    "<e:place rdf:parseType=\"Resource\"><e:city>Lyon</e:city>"
    "<e:street><rdf:Seq><rdf:li>Quai</rdf:li></rdf:Seq></e:street></e:place>"
    "<e:camera><rdf:Description e:make=\"Example Optics\"><e:model>EO-1</e:model>"
    "</rdf:Description></e:camera>"
    "<e:flash e:fired=\"False\" e:mode=\"2\"/>"
    "<d:creator><rdf:Seq><rdf:li><rdf:Description><rdf:value>Ann Example</rdf:value>"
    "<e:role>photographer</e:role></rdf:Description></rdf:li></rdf:Seq></d:creator>"
    "<d:subject><rdf:Bag><rdf:li>leaf</rdf:li></rdf:Bag></d:subject>"
    "</rdf:Description>");

const std::string FIELD_NS = "http://example.org/ns/field/";

std::string forms_properties() {
  auto field = [](const std::string &name, const std::string &value) {
    return text_node(FIELD_NS, "e", name, value);
  };
  return "\"properties\":[" + text_node(XMP_URI, "xmp", "CreatorTool", "Field Editor 2") +
         "," + text_node(XMP_URI, "xmp", "Rating", "4") + "," +
         text_node(XMP_URI, "xmp", "CreateDate", "2026-12-22T09:30:05Z") + "," +
         field("note", "a & b") + ",{\"ns\":\"" + DC_URI +
         "\",\"prefix\":\"dc\",\"name\":\"title\",\"type\":\"alt\",\"items\":["
         "{\"type\":\"text\",\"lang\":\"x-default\",\"value\":\"Leaf\"},"
         "{\"type\":\"text\",\"lang\":\"de\",\"value\":\"Blatt\"},"
         "{\"type\":\"text\",\"lang\":\"fr\",\"value\":\"Feuille\"}]},"
         "{\"ns\":\"" +
         FIELD_NS +
         "\",\"prefix\":\"e\",\"name\":\"licence\",\"type\":\"uri\","
         "\"value\":\"http://example.org/licence\"},"
         "{\"ns\":\"" +
         FIELD_NS +
         "\",\"prefix\":\"e\",\"name\":\"place\",\"type\":\"struct\",\"fields\":[" +
         field("city", "Lyon") + ",{\"ns\":\"" + FIELD_NS +
         "\",\"prefix\":\"e\",\"name\":\"street\",\"type\":\"seq\",\"items\":["
         "{\"type\":\"text\",\"value\":\"Quai\"}]}]},"
         "{\"ns\":\"" +
         FIELD_NS +
         "\",\"prefix\":\"e\",\"name\":\"camera\",\"type\":\"struct\",\"fields\":[" +
         field("make", "Example Optics") + "," + field("model", "EO-1") +
         "]},{\"ns\":\"" + FIELD_NS +
         "\",\"prefix\":\"e\",\"name\":\"flash\",\"type\":\"struct\",\"fields\":[" +
         field("fired", "False") + "," + field("mode", "2") + "]},{\"ns\":\"" + DC_URI +
         "\",\"prefix\":\"dc\",\"name\":\"creator\",\"type\":\"seq\",\"items\":["
         "{\"type\":\"text\",\"value\":\"Ann Example\",\"qualifiers\":[" +
         field("role", "photographer") + "]}]},{\"ns\":\"" + DC_URI +
         "\",\"prefix\":\"dc\",\"name\":\"subject\",\"type\":\"bag\",\"items\":["
         "{\"type\":\"text\",\"value\":\"leaf\"}]}]}";
}

std::string forms_packet_object(const std::string &chunk, bool after_image,
                                const std::string &key, size_t size) {
  return "{\"chunk\":\"" + chunk +
         "\",\"after_image\":" + (after_image ? "true" : "false") + ",\"key\":\"" + key +
         "\",\"size\":" + std::to_string(size) +
         ",\"title\":\"Leaf\",\"creators\":[\"Ann Example\"],"
         "\"creator_tool\":\"Field Editor 2\",\"create_date\":\"2026-12-22T09:30:05Z\","
         "\"rating\":4," +
         forms_properties();
}

TEST(XmpForms, EveryRdfFormBecomesTheTreeWithTheKnownPrefixes) {
  process_result r = json_of(image_with(png_chunk("iTXt", itxt_data(FORMS_PACKET))));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(xmp_field(r.out), "[" +
                                  forms_packet_object("iTXt", false, "XML:com.adobe.xmp",
                                                      FORMS_PACKET.size()) +
                                  "]");
  EXPECT_EQ(r.out.find("\"warnings\""), std::string::npos) << r.out;
  // The raw item stays as it was.
  EXPECT_NE(r.out.find("\"key\":\"XML:com.adobe.xmp\",\"value\":\"<?xpacket"),
            std::string::npos);
}

// A property element in no namespace, the packet's first text: its namespace is
// the empty one, named by a prefix of the record's own.
TEST(XmpForms, PropertyWithoutNamespaceIsKept) {
  std::string xml = packet("<rdf:Description><title>Leaf</title></rdf:Description>");
  process_result r = json_of(image_with(png_chunk("iTXt", itxt_data(xml))));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(xmp_field(r.out).find("\"properties\":[" +
                                    text_node("", "ns1", "title", "Leaf") + "]") !=
              std::string::npos)
      << r.out;
}

// Each namespace's "ns" and "prefix" are written once and copied for its other
// nodes: nodes of many namespaces in turn, twice over, a URI with a quote among
// them, and more namespaces than the copies have room for, each as it is.
TEST(XmpForms, EveryNodeNamesItsOwnNamespace) {
  constexpr size_t NAMESPACES = 100; // of 80-byte URIs: more than the room kept
  std::string declarations, elements, expected;
  for (size_t round = 0; round < 2; ++round)
    for (size_t i = 0; i < NAMESPACES; ++i) {
      std::string uri = "http://example.org/" + std::string(60, 'n') + "/" +
                        std::to_string(i) + (i == 3 ? "&quot;q/" : "/");
      std::string written = "http://example.org/" + std::string(60, 'n') + "/" +
                            std::to_string(i) + (i == 3 ? "\\\"q/" : "/");
      std::string prefix = "p" + std::to_string(i);
      std::string name = "n" + std::to_string(round);
      if (round == 0)
        declarations += " xmlns:" + prefix + "=\"" + uri + "\"";
      elements += "<" + prefix + ":" + name + ">v</" + prefix + ":" + name + ">";
      expected += (expected.empty() ? "" : ",") + text_node(written, prefix, name, "v");
    }
  std::string xml =
      packet("<rdf:Description" + declarations + ">" + elements + "</rdf:Description>");
  process_result r = json_of(image_with(png_chunk("iTXt", itxt_data(xml))));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(xmp_field(r.out).find("\"properties\":[" + expected + "]}"),
            std::string::npos)
      << r.out;
}

// The same packet from every source, each its own object in file order: a
// compressed iTXt before the image data, and ImageMagick's raw profile in zTXt and
// tEXt after it.
TEST(XmpSources, CompressedItxtAndRawProfilesInFileOrder) {
  std::string profile = raw_profile_text(FORMS_PACKET);
  std::string before = png_chunk("iTXt", itxt_data(FORMS_PACKET, true));
  std::string after =
      png_chunk("zTXt", "Raw profile type xmp" + NUL + NUL + zlib_compressed(profile)) +
      png_chunk("tEXt", "Raw profile type xmp" + NUL + profile);
  process_result r = json_of(image_with(before, after));
  ASSERT_EQ(r.status, 0) << r.err;
  size_t size = FORMS_PACKET.size();
  EXPECT_EQ(xmp_field(r.out),
            "[" + forms_packet_object("iTXt", false, "XML:com.adobe.xmp", size) + "," +
                forms_packet_object("zTXt", true, "Raw profile type xmp", size) + "," +
                forms_packet_object("tEXt", true, "Raw profile type xmp", size) + "]");
  EXPECT_EQ(r.out.find("\"warnings\""), std::string::npos) << r.out;
}

// A file cut inside its image data keeps the packet read before the cut, in its
// incomplete record; a text limit failure keeps none, as it keeps no item.
TEST(XmpSources, IncompleteRecordKeepsThePacketReadBeforeTheFailure) {
  std::string before = png_chunk("iTXt", itxt_data(FORMS_PACKET));
  std::string whole = image_with(before);
  std::string cut = whole.substr(0, whole.find("IDAT") + 8);
  process_result r = json_of(cut);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"complete\":false"), std::string::npos) << r.out;
  EXPECT_EQ(xmp_field(r.out), "[" +
                                  forms_packet_object("iTXt", false, "XML:com.adobe.xmp",
                                                      FORMS_PACKET.size()) +
                                  "]");
  process_result limited = json_of(cut, {"--text-limit", "64"});
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(xmp_field(limited.out), "") << limited.out;
}

// The details view lists every leaf of the tree by its path: language
// alternatives by their language, array items by their place, struct fields and
// qualifiers after their property.
TEST(XmpDetails, EveryLeafByItsPath) {
  process_result r = run_tavelin({"tavelin", "--details"},
                                 image_with(png_chunk("iTXt", itxt_data(FORMS_PACKET))));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line :
       {"xmp:CreatorTool         : Field Editor 2\n", "xmp:Rating              : 4\n",
        "dc:title[x-default]     : Leaf\n", "dc:title[de]            : Blatt\n",
        "dc:creator[1]/rdf:value : Ann Example\n",
        "dc:creator[1]/e:role    : photographer\n", "e:place/e:city          : Lyon\n",
        "e:place/e:street[1]     : Quai\n", "dc:subject[1]           : leaf\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST(XmpSources, DigitalSourceTypeGetsItsCodeName) {
  std::string xml = packet(
      "<rdf:Description "
      "xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\">"
      "<Iptc4xmpExt:DigitalSourceType rdf:resource=\"http://cv.iptc.org/newscodes/"
      "digitalsourcetype/compositeWithTrainedAlgorithmicMedia\"/></rdf:Description>");
  process_result r = json_of(image_with(png_chunk("iTXt", itxt_data(xml))));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      xmp_field(r.out).find(
          "\"digital_source_type\":\"http://cv.iptc.org/newscodes/digitalsourcetype/"
          "compositeWithTrainedAlgorithmicMedia\",\"digital_source_type_code\":"
          "\"compositeWithTrainedAlgorithmicMedia\",\"properties\":["),
      std::string::npos)
      << r.out;
}

// A raw profile whose digits end before its length keeps what they hold.
TEST(XmpSources, RawProfileCutShortKeepsWhatItHolds) {
  std::string xml =
      packet("<rdf:Description xmlns:dc=\"" + DC_URI + "\" dc:format=\"image/png\"/>");
  std::string profile = raw_profile_text(xml);
  std::string cut = profile.substr(0, profile.size() - 40);
  process_result r =
      json_of(image_with(png_chunk("tEXt", "Raw profile type xmp" + NUL + cut)));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(xmp_field(r.out).find(text_node(DC_URI, "dc", "format", "image/png")),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("\"warnings\":[\"tEXt: XMP packet 1: raw profile cut short after "),
      std::string::npos)
      << r.out;
}

// A hostile packet, with what the record must keep and never show.
struct hostile_case {
  const char *name;
  std::string xml;
  const char *error; // the start of the packet's error, and of its warning's text
  std::string kept;  // a property read before the fault
  std::string never; // bytes the record must not hold
};

void PrintTo(const hostile_case &c, std::ostream *os) {
  *os << c.name;
}

const std::string KEPT_DESCRIPTION =
    "<rdf:Description xmlns:dc=\"" + DC_URI + "\" dc:format=\"image/png\"/>";
const std::string KEPT = text_node(DC_URI, "dc", "format", "image/png");
const std::string SECRET = "secret-4b1d9e-of-the-indexer";

std::string billion_laughs() {
  std::string doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE x:xmpmeta [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; ++i) {
    doctype += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j)
      doctype += "&l" + std::to_string(i - 1) + ";";
    doctype += "\">";
  }
  return doctype + "]>" +
         packet("<rdf:Description xmlns:dc=\"" + DC_URI +
                "\"><dc:format>&l10;</dc:format></rdf:Description>");
}

std::string external_entity(const std::string &secret_path) {
  return "<?xml version=\"1.0\"?><!DOCTYPE x:xmpmeta [<!ENTITY e SYSTEM \"file://" +
         secret_path + "\">]>" +
         packet("<rdf:Description xmlns:dc=\"" + DC_URI +
                "\"><dc:format>&e;</dc:format></rdf:Description>");
}

std::string deep_nesting() {
  std::string open, close;
  for (int i = 0; i < 10000; ++i) {
    open += "<e:a rdf:parseType=\"Resource\">";
    close += "</e:a>";
  }
  return packet(KEPT_DESCRIPTION + "<rdf:Description xmlns:e=\"http://example.org/e/\">" +
                open + "x" + close + "</rdf:Description>");
}

std::vector<hostile_case> hostile_cases() {
  std::string secret_path = write_scratch_file("secret.txt", SECRET);
  std::string whole = packet(KEPT_DESCRIPTION + "<rdf:Description xmlns:dc=\"" + DC_URI +
                             "\"><dc:subject><rdf:Bag><rdf:li>one</rdf:li>"
                             "<rdf:li>two</rdf:li></rdf:Bag></dc:subject>"
                             "</rdf:Description>");
  std::string invalid =
      packet(KEPT_DESCRIPTION + "<rdf:Description xmlns:dc=\"" + DC_URI +
             "\"><dc:source>ab\xff\xfe</dc:source></rdf:Description>");
  return {
      {"BillionLaughs", billion_laughs(), "a DOCTYPE declaration is refused", "",
       "lollol"},
      {"ExternalEntity", external_entity(secret_path), "a DOCTYPE declaration is refused",
       "", SECRET},
      {"UndeclaredEntity",
       packet(KEPT_DESCRIPTION + "<rdf:Description xmlns:dc=\"" + DC_URI +
              "\"><dc:format>&e;</dc:format></rdf:Description>"),
       "undefined entity", KEPT, ""},
      {"DeepNesting", deep_nesting(), "elements nested deeper than 64", KEPT, ""},
      {"HugeAttribute",
       packet(KEPT_DESCRIPTION +
              "<rdf:Description xmlns:e=\"http://example.org/e/\" e:big=\"" +
              std::string(10000000, 'A') + "\"/>"),
       "parsing takes more than the 8388608 bytes of memory allowed", KEPT, "AAAAAAAA"},
      // Cut in the second item: the bag keeps the first.
      {"Truncated", whole.substr(0, whole.find("two") + 2), "no element found",
       KEPT + ",{\"ns\":\"" + DC_URI +
           "\",\"prefix\":\"dc\",\"name\":\"subject\",\"type\":\"bag\",\"items\":["
           "{\"type\":\"text\",\"value\":\"one\"}]}]",
       "\"tw"},
      {"InvalidUtf8", invalid, "not well-formed (invalid token)", KEPT, "\"ab"},
  };
}

class HostilePacket : public testing::TestWithParam<hostile_case> {};

process_result run_limited(const std::string &path) {
  process_request request;
  request.argv = {"tavelin", "--json", path};
  request.cpu_seconds = CPU_LIMIT_SECONDS;
  request.address_space_bytes = ADDRESS_SPACE_LIMIT;
  request.timeout_seconds = 60;
  return run_process(request);
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST_P(HostilePacket, IsBoundedKeepsWhatCameBeforeAndWarns) {
  const hostile_case &c = GetParam();
  std::string path = write_scratch_file(std::string("hostile-") + c.name + ".png",
                                        image_with(png_chunk("iTXt", itxt_data(c.xml))));
  process_result r = run_limited(path);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The peak counts what the test process held when it started the run; a plain
  // image's run shows that much.
#ifndef TAVELIN_SANITIZED // whose shadow memory and quarantine hold far more
  std::string plain_path = write_scratch_file("plain.png", image_with(""));
  EXPECT_LT(r.peak_memory_kib - run_limited(plain_path).peak_memory_kib,
            EXTRA_MEMORY_LIMIT_KIB);
#endif
  std::string xmp = xmp_field(r.out);
  EXPECT_TRUE(contains(xmp, std::string(",\"error\":\"") + c.error))
      << xmp.substr(0, 400);
  EXPECT_TRUE(
      contains(r.out, std::string("\"warnings\":[\"iTXt: XMP packet 1: ") + c.error));
  EXPECT_TRUE(contains(xmp, "\"properties\":[" + c.kept + (c.kept.empty() ? "]" : "")))
      << xmp.substr(0, 400);
  if (!c.never.empty()) {
    EXPECT_FALSE(contains(c.never == SECRET ? r.out : xmp, c.never));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryAttack, HostilePacket, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case> &info) {
                           return std::string(info.param.name);
                         });

// Where a packet ends, and what it says of itself beside its properties: bytes after
// the end marker (a NUL as some converters leave it, or any junk) are no part of
// the packet, where before the marker, or without one, they are a fault; the
// toolkit named by x:xmptk is the packet's; and an iTXt text compressed by an
// unknown method is never decoded.
struct packet_end_case {
  const char *name;
  std::string chunk;    // the one chunk before the image data
  std::string xmp;      // the record's xmp field, exactly; empty: none
  std::string warnings; // the record's warnings, exactly; empty: none
  std::string details;  // a line the details view holds; empty: none asked for
  std::string never;    // what neither the record nor the details view holds
};

void PrintTo(const packet_end_case &c, std::ostream *os) {
  *os << c.name;
}

const std::string META_OPEN = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
const std::string RDF_KEPT =
    "<rdf:RDF xmlns:rdf=\"" + RDF_URI + "\">" + KEPT_DESCRIPTION + "</rdf:RDF>";
const std::string END_MARKER = "<?xpacket end=\"w\"?>";

std::string raw_profile_chunk(const std::string &bytes) {
  return png_chunk("tEXt", "Raw profile type xmp" + NUL + raw_profile_text(bytes));
}

std::string one_packet(const std::string &chunk, const std::string &key, size_t size,
                       const std::string &members) {
  return "[{\"chunk\":\"" + chunk + "\",\"after_image\":false,\"key\":\"" + key +
         "\",\"size\":" + std::to_string(size) + members + "}]";
}

std::vector<packet_end_case> packet_end_cases() {
  const std::string kept = ",\"properties\":[" + KEPT + "]";
  std::string plain = packet(KEPT_DESCRIPTION);
  std::string junk = "\r\n</x:xmpmeta>junk\x01";
  // The marker inside the document's element ends nothing: the NUL after it is
  // the fault it always was.
  std::string marker_inside = META_OPEN + RDF_KEPT + END_MARKER + NUL;
  std::string without_marker = META_OPEN + RDF_KEPT + "</x:xmpmeta>junk";
  std::string named = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" "
                      "x:xmptk=\"Example &amp; Co. Toolkit 2.1\">" +
                      RDF_KEPT + "</x:xmpmeta>" + END_MARKER;
  return {
      {"NulAfterEndMarker", raw_profile_chunk(plain + NUL),
       one_packet("tEXt", "Raw profile type xmp", plain.size() + 1, kept), "",
       "dc:format  : image/png\n", "XMP Error"},
      {"JunkAfterEndMarker", png_chunk("iTXt", itxt_data(plain + junk)),
       one_packet("iTXt", "XML:com.adobe.xmp", plain.size() + junk.size(), kept), "",
       "dc:format  : image/png\n", "XMP Error"},
      {"NulAfterMarkerInsideTheElement", raw_profile_chunk(marker_inside),
       one_packet("tEXt", "Raw profile type xmp", marker_inside.size(),
                  ",\"error\":\"not well-formed (invalid token) at line 1, column " +
                      std::to_string(marker_inside.size()) + "\"" + kept),
       "[\"tEXt: XMP packet 1: not well-formed (invalid token) at line 1, column " +
           std::to_string(marker_inside.size()) + "\"]",
       "XMP Error  : not well-formed (invalid token)", ""},
      {"JunkWithoutEndMarker", png_chunk("iTXt", itxt_data(without_marker)),
       one_packet("iTXt", "XML:com.adobe.xmp", without_marker.size(),
                  ",\"error\":\"junk after document element at line 1, column " +
                      std::to_string(without_marker.size() - 3) + "\"" + kept),
       "[\"iTXt: XMP packet 1: junk after document element at line 1, column " +
           std::to_string(without_marker.size() - 3) + "\"]",
       "XMP Error  : junk after document element", ""},
      {"ToolkitNamed", png_chunk("iTXt", itxt_data(named)),
       one_packet("iTXt", "XML:com.adobe.xmp", named.size(),
                  ",\"xmp_toolkit\":\"Example & Co. Toolkit 2.1\"" + kept),
       "", "XMP Toolkit : Example & Co. Toolkit 2.1\n", "XMP Error"},
      {"NoToolkit", png_chunk("iTXt", itxt_data(plain)),
       one_packet("iTXt", "XML:com.adobe.xmp", plain.size(), kept), "",
       "dc:format  : image/png\n", "XMP Toolkit"},
      // Method 1 is no method PNG defines: the compressed bytes are not inflated as
      // zlib's, and the chunk gives neither an item nor a packet.
      {"CompressionMethodOne",
       png_chunk("iTXt", "XML:com.adobe.xmp" + NUL + "\x01\x01" + NUL + NUL +
                             zlib_compressed(named)),
       "", "[\"iTXt: compression method 1, 0 expected; text not decoded\"]",
       "Warning : iTXt: compression method 1, 0 expected; text not "
       "decoded [unknown_compression, chunk at byte 33]\n",
       "XML:com.adobe.xmp"},
  };
}

class PacketEnd : public testing::TestWithParam<packet_end_case> {};

TEST_P(PacketEnd, RecordAndDetailsSayWhatThePacketHolds) {
  const packet_end_case &c = GetParam();
  std::string image = image_with(c.chunk);
  process_result r = json_of(image);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"complete\":true"), std::string::npos);
  EXPECT_EQ(xmp_field(r.out), c.xmp);
  EXPECT_EQ(array_member(r.out, "warnings"), c.warnings);
  process_result details = run_tavelin({"tavelin", "--details"}, image);
  ASSERT_EQ(details.status, 0) << details.err;
  if (!c.details.empty()) {
    EXPECT_TRUE(contains(details.out, c.details)) << details.out;
  }
  if (!c.never.empty()) {
    EXPECT_FALSE(contains(r.out, c.never)) << r.out;
    EXPECT_FALSE(contains(details.out, c.never)) << details.out;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, PacketEnd, testing::ValuesIn(packet_end_cases()),
                         [](const testing::TestParamInfo<packet_end_case> &info) {
                           return std::string(info.param.name);
                         });

// One attribute of 6 MiB, in a compressed packet of a few kilobytes, against a
// plain text of 20 MB: expat scans the attribute once, so that the packet costs
// about what reporting the text costs. Handed over in pieces, the attribute is
// scanned again from its start for every piece, ten times the text's cost and
// more. Each image is run RUNS times, the two in turn; the fastest runs compare.
constexpr int COST_RUNS = 7;
constexpr double MOST_COST_RATIO = 5.0;

double seconds_of_run(const std::string &path) {
  process_request request;
  request.argv = {"tavelin", "--json", path};
  request.output = standard_output::file;
  request.output_path = "/dev/null";
  request.timeout_seconds = 60;
  auto start = std::chrono::steady_clock::now();
  process_result r = run_process(request);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << path << r.err;
  return elapsed.count();
}

TEST(XmpCost, LongAttributeCostsNoMoreThanFiveTimesAPlainText) {
  std::string xml = packet(KEPT_DESCRIPTION +
                           "<rdf:Description xmlns:e=\"http://example.org/e/\" e:big=\"" +
                           std::string(size_t{6} << 20, 'A') + "\"/>");
  std::string attribute = write_scratch_file(
      "long-attribute.png", image_with(png_chunk("iTXt", itxt_data(xml, true))));
  std::string text = write_scratch_file(
      "long-text.png",
      image_with(png_chunk("tEXt", "Comment" + NUL + std::string(20000000, 'A'))));
  // The attribute is read through to the parser's memory bound, as it always was.
  process_result r = run_tavelin({"tavelin", "--json", attribute});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(xmp_field(r.out),
                       ",\"error\":\"parsing takes more than the 8388608 bytes of "
                       "memory allowed\",\"properties\":[" +
                           KEPT + "]}]"))
      << xmp_field(r.out);
  std::vector<double> attribute_seconds, text_seconds;
  for (int i = 0; i < COST_RUNS; ++i) {
    attribute_seconds.push_back(seconds_of_run(attribute));
    text_seconds.push_back(seconds_of_run(text));
  }
  std::sort(attribute_seconds.begin(), attribute_seconds.end());
  std::sort(text_seconds.begin(), text_seconds.end());
  char said[256];
  snprintf(said, sizeof said,
           "6 MiB attribute: %.3f s fastest, %.3f s median, %.3f s slowest; "
           "20 MB text: %.3f s, %.3f s, %.3f s; fastest against fastest %.2f",
           attribute_seconds.front(), attribute_seconds[COST_RUNS / 2],
           attribute_seconds.back(), text_seconds.front(), text_seconds[COST_RUNS / 2],
           text_seconds.back(), attribute_seconds.front() / text_seconds.front());
  printf("%s\n", said);
  EXPECT_LE(attribute_seconds.front(), MOST_COST_RATIO * text_seconds.front()) << said;
}

// A packet of the kept description and 5,000 keywords.
std::string many_keywords_packet() {
  std::string items;
  for (int i = 0; i < 5000; ++i)
    items += "<rdf:li>keyword number " + std::to_string(i) + "</rdf:li>";
  return packet(KEPT_DESCRIPTION + "<rdf:Description xmlns:dc=\"" + DC_URI +
                "\"><dc:subject><rdf:Bag>" + items +
                "</rdf:Bag></dc:subject></rdf:Description>");
}

// What a packet stores counts against --text-limit: under a limit that leaves room
// for the parser but not for every keyword's node, the packet stops with a warning,
// keeps what it read, and the record is complete.
TEST(XmpLimits, TextLimitBoundsTheProperties) {
  std::string xml = many_keywords_packet();
  std::string image = image_with(png_chunk("iTXt", itxt_data(xml)));
  process_result unlimited = json_of(image);
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  EXPECT_NE(xmp_field(unlimited.out).find("keyword number 4999\""), std::string::npos);
  EXPECT_EQ(unlimited.out.find("\"warnings\""), std::string::npos);
  process_result limited =
      json_of(image, {"--text-limit", std::to_string(xml.size() + 300000)});
  ASSERT_EQ(limited.status, 0) << limited.err;
  std::string xmp = xmp_field(limited.out);
  EXPECT_EQ(xmp.find("keyword number 4999\""), std::string::npos);
  EXPECT_NE(xmp.find("\"properties\":[" + KEPT), std::string::npos);
  EXPECT_NE(limited.out.find("\"complete\":true"), std::string::npos);
  EXPECT_NE(limited.out.find("\"warnings\":[\"iTXt: XMP packet 1: more than "),
            std::string::npos);
}

// expat's copy of the packet, handed to it whole, counts against what the text
// limit leaves as well: under a limit that leaves room for the packet's item but
// not for that copy, the packet gives its error and warning and no property, and
// the record is complete, the item in it.
TEST(XmpLimits, TextLimitBoundsTheParsersCopy) {
  std::string xml = many_keywords_packet();
  process_result r = json_of(image_with(png_chunk("iTXt", itxt_data(xml))),
                             {"--text-limit", std::to_string(xml.size() + 100000)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"complete\":true"), std::string::npos);
  const std::string error = "the parser's copy of the packet takes more than the ";
  std::string xmp = xmp_field(r.out);
  EXPECT_TRUE(contains(xmp, ",\"error\":\"" + error)) << xmp.substr(0, 400);
  EXPECT_TRUE(contains(xmp, "\"properties\":[]}]")) << xmp.substr(0, 400);
  EXPECT_TRUE(
      contains(array_member(r.out, "warnings"), "[\"iTXt: XMP packet 1: " + error));
  EXPECT_TRUE(contains(r.out, "<rdf:li>keyword number 4999</rdf:li>"));
}

// A packet of the kept description and count keywords.
std::string keywords_packet(int count) {
  std::string items;
  for (int i = 0; i < count; ++i)
    items += "<rdf:li>keyword number " + std::to_string(i) + "</rdf:li>";
  return packet(KEPT_DESCRIPTION + "<rdf:Description xmlns:dc=\"" + DC_URI +
                "\"><dc:subject><rdf:Bag>" + items +
                "</rdf:Bag></dc:subject></rdf:Description>");
}

// A corpus worker keeps one parser from packet to packet, reset between them: each
// record is still the one the image gets alone, after packets that failed, were
// refused, grew the parser's buffer, were too large to be handed to it, or were
// parsed under a text limit that leaves the parser less than its full bound.
TEST(XmpReuse, EveryRecordIsTheImageAloneWhateverCameBefore) {
  std::string forms = png_chunk("iTXt", itxt_data(FORMS_PACKET));
  std::string profile =
      png_chunk("tEXt", "Raw profile type xmp" + NUL + raw_profile_text(FORMS_PACKET));
  std::string many = keywords_packet(5000);
  struct named_image {
    const char *name;
    std::string chunks;
  };
  std::vector<named_image> images = {
      {"forms", forms},
      {"two-packets", forms + profile},
      {"undeclared-entity",
       png_chunk("iTXt", itxt_data(packet(
                             KEPT_DESCRIPTION + "<rdf:Description xmlns:dc=\"" + DC_URI +
                             "\"><dc:format>&e;</dc:format></rdf:Description>")))},
      {"forms-again", forms},
      {"doctype", png_chunk("iTXt", itxt_data(billion_laughs()))},
      {"near-the-kept-size", png_chunk("iTXt", itxt_data(keywords_packet(1500)))},
      {"forms-after-a-grown-buffer", forms},
      {"truncated", png_chunk("iTXt", itxt_data(FORMS_PACKET.substr(0, 300)))},
      {"beyond-the-kept-size", png_chunk("iTXt", itxt_data(many))},
      {"profile-alone", profile},
      {"forms-last", forms},
  };
  std::vector<std::string> paths;
  for (const named_image &image : images)
    paths.push_back(write_scratch_file(std::string("reuse-") + image.name + ".png",
                                       image_with(image.chunks)));
  // The full bounds, then a limit under which the large packet's parser has less.
  for (const std::string &limit :
       {std::string("64M"), std::to_string(many.size() + 300000)})
    for (const char *jobs : {"1", "4"}) {
      std::string out, err;
      for (const std::string &path : paths) {
        process_result alone =
            run_tavelin({"tavelin", "--json", "--text-limit", limit, path});
        out += alone.out;
        err += alone.err;
      }
      std::vector<std::string> argv = {"tavelin", "--batch", "--json", "--text-limit",
                                       limit,     "--jobs",  jobs};
      argv.insert(argv.end(), paths.begin(), paths.end());
      process_result batch = run_tavelin(argv);
      EXPECT_EQ(batch.out, out) << "--text-limit " << limit << " --jobs " << jobs;
      EXPECT_EQ(batch.err, err) << "--text-limit " << limit << " --jobs " << jobs;
      EXPECT_NE(out.find("\"value\":\"keyword number 1499\""), std::string::npos);
    }
}

// The formats before JSON show a raw profile's text item as they did, and nothing
// of any packet.
TEST(XmpFormats, OlderFormatsShowNoPacket) {
  std::string profile_chunk =
      png_chunk("tEXt", "Raw profile type xmp" + NUL + raw_profile_text(FORMS_PACKET));
  std::string with =
      image_with(png_chunk("iTXt", itxt_data(FORMS_PACKET)) +
                 png_chunk("tEXt", "Title" + NUL + "Leaf") + profile_chunk);
  std::string without =
      image_with(png_chunk("tEXt", "Title" + NUL + "Leaf") + profile_chunk);
  for (std::vector<std::string> options : {std::vector<std::string>{"tavelin", "--all"},
                                           {"tavelin", "--soif"},
                                           {"tavelin", "--html"},
                                           {"tavelin", "--xrdf"}}) {
    process_result a = run_tavelin(options, with);
    process_result b = run_tavelin(options, without);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out) << options[1];
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.out.find("Leaf</rdf:li>"), std::string::npos);
  }
}

} // namespace
