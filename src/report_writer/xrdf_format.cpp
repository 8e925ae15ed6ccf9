// XML/RDF: one png:Image description; RDF carried in the image passes through.
#include <cstring>
#include <strings.h>

#include "../platform/program_identity.h"
#include "format_renderings.h"
#include "markup.h"

// Fixed for good: documents already written refer to this vocabulary.
#define PNG_NAMESPACE_URI "http://tavelin.org/2000/08/tavelin#"
#define RDF_SYNTAX_NAMESPACE_URI "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
#define DUBLIN_CORE_1_0_NAMESPACE_URI "http://purl.org/dc/elements/1.0/"

// A key holding this text marks an RDF block to be written after the image element.
static const char RDF_BLOCK_KEY_MARK[] = "XMLRDFDATA";

void xrdf_document_start(output_buffer *out) {
  buffer_puts(out, "<rdf:RDF xmlns:rdf='" RDF_SYNTAX_NAMESPACE_URI "'\n"
                   "         xmlns:png='" PNG_NAMESPACE_URI "'\n"
                   "         xmlns:dc='" DUBLIN_CORE_1_0_NAMESPACE_URI "'>\n");
}

void xrdf_image_start(output_buffer *out, const char *input_name, const char *uri) {
  buffer_puts(out, "  <png:Image about=\"");
  if (uri != nullptr)
    buffer_puts(out, uri); // a URI is passed through as given
  else
    output_escaped(out, input_name);
  buffer_puts(out, "\">\n    <dc:type>image/png</dc:type>\n");
}

const char *xrdf_field(output_buffer *out, const char *key, const char *value) {
  if (strstr(key, RDF_BLOCK_KEY_MARK) != nullptr)
    return value;
  buffer_puts(out, "    <png:");
  output_escaped(out, key);
  buffer_putc(out, '>');
  // strncasecmp stops at the NUL, so a value shorter than four bytes never matches.
  if (strncasecmp(value, "<RDF", 4) == 0)
    buffer_puts(out, value);
  else
    output_escaped(out, value);
  buffer_puts(out, "</png:");
  output_escaped(out, key);
  buffer_puts(out, ">\n");
  return nullptr;
}

void xrdf_image_end(output_buffer *out) {
  buffer_puts(out, "  </png:Image>\n");
}

void xrdf_document_end(output_buffer *out) {
  buffer_printf(out, "</rdf:RDF>\n\n<!--Created by %s V%s -->\n", program_name,
                PROGRAM_VERSION);
}
