// Reports of the built binary read by real consumers of their formats: XML/RDF by
// rapper (Raptor's RDF/XML parser), HTML by xmllint. Both tools are installed by
// `make test`; a test fails when its tool is missing.
#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "report_texts.h"
#include "run_process.h"

namespace {

// Runs tavelin in the scratch directory and keeps its report there as a file.
std::string report_file(const std::vector<std::string> &argv, const std::string &input,
                        const std::string &file_name) {
  // Running there lets the cases pass bare names such as "leaf.png", which the reports then show
  // without a directory.
  process_result r = run_tavelin(argv, input, scratch_directory());
  // This check does not stop the function, so a failed run still leaves its output on disk for the
  // consumer to complain about.
  EXPECT_EQ(r.status, 0) << r.err;
  return write_scratch_file(file_name, r.out);
}

// Gives the bytes of one text item without an image around them, so that several can be joined
// with + before png_with builds the file.
std::string text(const std::string &key, const std::string &value) {
  return png_builder().text(key, value).bytes;
}

// ---- XML/RDF through rapper ----

// rapper takes the unprefixed "about" attribute as rdf:about, without a warning,
// and resolves it against this base URI.
const std::string BASE = "http://example.org/images/";
// Each namespace ends in # or /, so a property's full name is plain concatenation: RDF + "_1" is
// the first member of a container. They must match the reports' namespaces character for
// character, since the triples are compared as text.
const std::string RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const std::string PNG = "http://tavelin.org/2000/08/tavelin#";
const std::string DC = "http://purl.org/dc/elements/1.0/";

std::string iri(const std::string &text) {
  return "<" + text + ">";
}
// The predicate is a bare IRI and gets its angle brackets here. Subject and object must come ready
// written, because they can be of different kinds: an iri(), a blank node such as _:b1, or, for
// the object, a literal with its quotes and N-Triples escapes.
std::string triple(const std::string &subject, const std::string &predicate,
                   const std::string &object) {
  return subject + " " + iri(predicate) + " " + object + " .";
}
// The two triples of every image description, then the others.
std::vector<std::string> described(const std::string &subject,
                                   std::vector<std::string> others) {
  // Appending at the end is enough: expected and parsed triples are both sorted before they are
  // compared.
  others.push_back(triple(subject, RDF + "type", iri(PNG + "Image")));
  others.push_back(triple(subject, DC + "type", "\"image/png\""));
  return others;
}
// The properties of the summary items of the 1x1 greyscale images built here.
std::vector<std::string> with_summary(const std::string &subject,
                                      std::vector<std::string> others) {
  const std::pair<const char *, const char *> summary[] = {
      {"image-format", "PNG"},
      {"image-colors", "8"},
      {"image-width", "1"},
      {"image-height", "1"},
      {"image-type", "Grayscale, non-interlaced"}};
  // The numbers are expected as plain string literals, without a datatype.
  for (const auto &item : summary)
    others.push_back(
        triple(subject, PNG + item.first, "\"" + std::string(item.second) + "\""));
  return others;
}

// N-Triples lines, sorted, with blank nodes renamed _:b1, _:b2, ... in the order
// rapper first writes them, so that the sets compare whatever labels it picks.
std::vector<std::string> canonical_triples(const std::string &ntriples) {
  // Pairs of rapper's label and the new name, in order of first sight; the size of the list gives
  // the next number.
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < ntriples.size()) {
    size_t end = ntriples.find('\n', start);
    if (end == std::string::npos)
      end = ntriples.size();
    std::string line = ntriples.substr(start, end - start);
    start = end + 1;
    // Looks for "_:" anywhere in the line, literals included, so the texts in the cases must not
    // contain that pair. A label runs up to the next space, which N-Triples output has after a
    // subject and an object alike.
    for (size_t at = 0; (at = line.find("_:", at)) != std::string::npos;) {
      size_t label_end = line.find(' ', at);
      std::string label = line.substr(at, label_end - at);
      auto known = std::find_if(names.begin(), names.end(),
                                [&](const auto &name) { return name.first == label; });
      // The name is copied out here because emplace_back below may move the list and invalidate
      // the iterator. With one label known, a new one becomes _:b2.
      std::string renamed =
          known != names.end() ? known->second : "_:b" + std::to_string(names.size() + 1);
      if (known == names.end())
        names.emplace_back(label, renamed);
      line.replace(at, label.size(), renamed);
      // Steps past the new name. Otherwise the search would find it again, take it for another
      // unknown label and never finish.
      at += renamed.size();
    }
    lines.push_back(line);
  }
  // Sorting has to come after the renaming, since the numbers depend on the order rapper wrote the
  // lines in.
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RdfConsumerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so an absent tool
    // gives this one message and not a failure for each case.
    ASSERT_TRUE(command_installed("rapper"))
        << "rapper is not installed: it comes with Debian's raptor2-utils, which "
           "`make test` installs through scripts/ensure-deps";
  }
};

struct rdf_case {
  const char *label;
  std::vector<std::string> argv;
  std::string input;
  std::vector<std::string> triples; // blank nodes named as canonical_triples does
};

TEST_F(RdfConsumerTest, TriplesOfWellFormedDocuments) {
  // Images read by file name, so that "about" holds the (escaped) name.
  write_scratch_file(
      "leaf.png",
      png_with(text("Title", "Leaf & stem") +
                   text("XMLRDFDATA", "<rdf:Description dc:title='Leaf'/>\n") +
                   text("Comment", "<rdf:Bag><rdf:li>a</rdf:li></rdf:Bag>"),
               ""));
  write_scratch_file("a&b.png", png_with(text("Title", "x"), ""));

  const std::string leaf = iri(BASE + "leaf.png");
  const std::string urn = iri("urn:x-image:leaf");
  const std::string piped = iri(BASE + "stdin");
  // Blank nodes are numbered in the order of the output: in the first case the Bag inside the
  // image's description is _:b1, and the held-back description, written later, is _:b2. What is
  // not listed is tested too, as the sets must be equal: the text "Empty" yields no triple, and
  // the title "Old" is gone once PageXMLRDFDATA supplies a later block. The lower-case key
  // xmlrdfdata is an ordinary property.
  const rdf_case cases[] = {
      {"a property per item, a passed-through Bag and a held-back description",
       {"tavelin", "--xrdf", "leaf.png"},
       "",
       described(leaf, {triple(leaf, PNG + "Title", "\"Leaf & stem\""),
                        triple(leaf, PNG + "Comment", "_:b1"),
                        triple("_:b1", RDF + "type", iri(RDF + "Bag")),
                        triple("_:b1", RDF + "_1", "\"a\""),
                        triple("_:b2", DC + "title", "\"Leaf\"")})},
      {"summary items and escaped markup under the uri",
       {"ZadIrade.rdfsum", "--all", "--uri", "urn:x-image:leaf"},
       png_with(text("Markup", "a<b>&c \"q\" 'a'") + text("Empty", ""),
                text("Lines", "two\nlines") + text("xmlrdfdata", "ordinary")),
       described(urn, with_summary(
                          urn, {triple(urn, PNG + "Markup", "\"a<b>&c \\\"q\\\" 'a'\""),
                                triple(urn, PNG + "Lines", "\"two\\nlines\""),
                                triple(urn, PNG + "xmlrdfdata", "\"ordinary\"")}))},
      {"the later held-back block wins; values opening with <RDF in any case pass",
       {"tavelin", "--xrdf"},
       png_with(
           text("XMLRDFDATA", "<rdf:Description rdf:about='urn:x-old' dc:title='Old'/>") +
               text("Link", "<rdf:Description rdf:about='urn:x-leaf:stem' "
                            "dc:title='Stem'/>"),
           png_builder()
               .text("Collection",
                     "<RDF:Seq xmlns:RDF='" + RDF + "'><RDF:li>first</RDF:li></RDF:Seq>")
               .ztxt("PageXMLRDFDATA", "<rdf:Description rdf:about='urn:x-page'>\n"
                                       "  <dc:creator>Tavelin sample</dc:creator>\n"
                                       "</rdf:Description>\n")
               .bytes),
       described(piped,
                 {triple(piped, PNG + "Link", iri("urn:x-leaf:stem")),
                  triple(iri("urn:x-leaf:stem"), DC + "title", "\"Stem\""),
                  triple(piped, PNG + "Collection", "_:b1"),
                  triple("_:b1", RDF + "type", iri(RDF + "Seq")),
                  triple("_:b1", RDF + "_1", "\"first\""),
                  triple(iri("urn:x-page"), DC + "creator", "\"Tavelin sample\"")})},
      {"an empty uri makes the document's base the image",
       {"tavelin", "--xrdf", "--uri", ""},
       png_with(text("Title", "x"), ""),
       described(iri(BASE), {triple(iri(BASE), PNG + "Title", "\"x\"")})},
      {"an escaped input name comes back as the name",
       {"tavelin", "--xrdf", "a&b.png"},
       "",
       described(iri(BASE + "a&b.png"),
                 {triple(iri(BASE + "a&b.png"), PNG + "Title", "\"x\"")})},
  };
  for (const rdf_case &c : cases) {
    // Each case overwrites the same file, so it must be parsed before the next case runs.
    std::string document = report_file(c.argv, c.input, "report.rdf");
    process_result parsed =
        run_command({"rapper", "-q", "-i", "rdfxml", "-o", "ntriples", document, BASE});
    EXPECT_EQ(parsed.status, 0) << c.label << "\n" << parsed.err << read_file(document);
    // rapper can warn and still exit with 0, so its error output has to be empty as well.
    EXPECT_EQ(parsed.err, "") << c.label;
    std::vector<std::string> expected = c.triples;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(canonical_triples(parsed.out), expected) << c.label << "\n" << parsed.out;
  }
}

// ---- HTML through xmllint ----

class HtmlConsumerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(command_installed("xmllint"))
        << "xmllint is not installed: it comes with Debian's libxml2-utils, which "
           "`make test` installs through scripts/ensure-deps";
  }
};

// The text of an XPath 1.0 expression's value in the page (xmllint adds a newline).
std::string xpath(const std::string &page, const std::string &expression) {
  // Without --html the page is parsed as XML, so it must be well formed. The unprefixed paths used
  // below match only elements in no namespace; a default xmlns on the page would make them all
  // miss.
  process_result r = run_command({"xmllint", "--nonet", "--xpath", expression, page});
  EXPECT_EQ(r.status, 0) << expression << "\n" << r.err;
  // Takes off one newline at most, so one that ends the value itself survives. The test for empty
  // output comes first because back() needs a character.
  if (!r.out.empty() && r.out.back() == '\n')
    r.out.pop_back();
  return r.out;
}

// The program is the name the run was started under, which the page repeats in its last line;
// shown_name is the input's name as a reader sees it, after entities are decoded.
struct html_case {
  const char *label;
  std::vector<std::string> argv;
  std::string input;
  std::string shown_name;
  std::string program;
  std::vector<std::pair<std::string, std::string>> items; // term and description texts
};

TEST_F(HtmlConsumerTest, PagesAreWellFormedAndShowEveryTextAsText) {
  const std::string script = "<script>alert('x')</script>";
  write_scratch_file("a&b<c>.png",
                     png_with(text("k<&>", script) + text("Empty", ""),
                              text("Quotes", "\"double\" 'single' a & b > c") +
                                  text("XMLRDFDATA", "<rdf:Description/>") +
                                  text("Comment", "<RDF>not special</RDF>")));
  // The first case expects nine items: five of the summary and four texts, with "Empty" left out.
  // XMLRDFDATA and a value opening with <RDF, which are special in RDF reports, are plain text
  // here. The second has no texts and does not ask for a summary, so its list is empty.
  const html_case cases[] = {
      {"escaped input name, keys and values",
       {"ZadIrade.sum", "--html", "--all", "a&b<c>.png"},
       "",
       "a&b<c>.png",
       "ZadIrade.sum",
       {{"image-format", "PNG"},
        {"image-colors", "8"},
        {"image-width", "1"},
        {"image-height", "1"},
        {"image-type", "Grayscale, non-interlaced"},
        {"k<&>", script},
        {"Quotes", "\"double\" 'single' a & b > c"},
        {"XMLRDFDATA", "<rdf:Description/>"},
        {"Comment", "<RDF>not special</RDF>"}}},
      {"an empty list", {"tavelin", "--html"}, png_with("", ""), "stdin", "tavelin", {}},
  };
  for (const html_case &c : cases) {
    std::string page = report_file(c.argv, c.input, "report.html");
    process_result checked = run_command({"xmllint", "--nonet", "--noout", page});
    EXPECT_EQ(checked.status, 0) << c.label << "\n" << checked.err;
    EXPECT_EQ(checked.err, "") << c.label;

    // string() gives the decoded text, so the name is compared unescaped: a name escaped twice
    // would show up here as &amp; and fail.
    EXPECT_EQ(xpath(page, "string(/html/head/title)"), "Metadata for " + c.shown_name)
        << c.label;
    EXPECT_EQ(xpath(page, "string(/html/body/h1)"), "Metadata for " + c.shown_name)
        << c.label;
    // Markup in the texts must not have become elements.
    EXPECT_EQ(xpath(page, "count(//script | //RDF | //*[local-name() = 'Description'])"),
              "0")
        << c.label;
    // The star counts children of any kind, so a stray element fails as well as a lost one: nine
    // items give 18, the empty list 0.
    EXPECT_EQ(xpath(page, "count(/html/body/dl/*)"), std::to_string(2 * c.items.size()))
        << c.label;
    // The br within each term has no text, so it leaves the term's string equal to the key.
    EXPECT_EQ(xpath(page, "count(/html/body/dl/dt/br)"), std::to_string(c.items.size()))
        << c.label;
    for (size_t i = 0; i < c.items.size(); ++i) {
      // XPath counts positions from 1. The comparison is exact, so white space added around a term
      // or description would fail it.
      std::string n = std::to_string(i + 1);
      EXPECT_EQ(xpath(page, "string(/html/body/dl/dt[" + n + "])"), c.items[i].first)
          << c.label << " term " << n;
      EXPECT_EQ(xpath(page, "string(/html/body/dl/dd[" + n + "])"), c.items[i].second)
          << c.label << " description " << n;
    }
    EXPECT_EQ(xpath(page, "string(/html/body/small)"),
              "Created by " + c.program + " V" + VERSION_TEXT)
        << c.label;
  }
}

} // namespace
