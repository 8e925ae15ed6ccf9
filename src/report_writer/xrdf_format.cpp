// XML/RDF: one png:Image description; RDF carried in the image passes through.
#include <cstring>
#include <strings.h>

#include "format_renderings.h"
#include "report_writer.h"

// Fixed for good: documents already written refer to this vocabulary.
#define PNG_NAMESPACE_URI "http://tavelin.org/2000/08/tavelin#"
#define RDF_SYNTAX_NAMESPACE_URI "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
#define DUBLIN_CORE_1_0_NAMESPACE_URI "http://purl.org/dc/elements/1.0/"

// A key holding this text marks an RDF block to be written after the image element.
static const char RDF_BLOCK_KEY_MARK[] = "XMLRDFDATA";

void xrdf_header(FILE *out) {
  fputs("<rdf:RDF xmlns:rdf='" RDF_SYNTAX_NAMESPACE_URI "'\n"
        "         xmlns:png='" PNG_NAMESPACE_URI "'\n"
        "         xmlns:dc='" DUBLIN_CORE_1_0_NAMESPACE_URI "'>\n",
        out);
}

void xrdf_image_start(FILE *out, const char *input_name, const char *uri) {
  fputs("  <png:Image about=\"", out);
  if (uri != nullptr)
    fputs(uri, out); // a URI is passed through as given
  else
    output_escaped(out, input_name);
  fputs("\">\n    <dc:type>image/png</dc:type>\n", out);
}

void xrdf_field(FILE *out, const char *key, const char *value) {
  if (strstr(key, RDF_BLOCK_KEY_MARK) != nullptr) {
    saved_rdf_block = value;
    return;
  }
  fputs("    <png:", out);
  output_escaped(out, key);
  putc('>', out);
  // strncasecmp stops at the NUL, so a value shorter than four bytes never matches.
  if (strncasecmp(value, "<RDF", 4) == 0)
    fputs(value, out);
  else
    output_escaped(out, value);
  fputs("</png:", out);
  output_escaped(out, key);
  fputs(">\n", out);
}

void xrdf_image_end(FILE *out) {
  fputs("  </png:Image>\n", out);
}

void xrdf_footer(FILE *out) {
  fprintf(out, "</rdf:RDF>\n\n<!--Created by %s V%s -->\n", program_name,
          PROGRAM_VERSION);
}
