// HTML: one XHTML page with a definition list of the items.
#include "../platform/program_identity.h"
#include "format_renderings.h"
#include "markup.h"

// Names, keys and values go through output_escaped so that markup characters in them cannot break
// the page; only the fixed markup is written directly.
void html_document_start(output_buffer *out, const char *input_name) {
  buffer_puts(out,
              "<!DOCTYPE html PUBLIC '-//W3C//DTD XHTML 1.0 Transitional//EN' 'blah'>\n"
              "<html>\n<head>\n<title>Metadata for ");
  output_escaped(out, input_name);
  buffer_puts(out, "</title>\n</head>\n<body>\n\n");
}

// Leaves the definition list open: the fields must follow as its entries, and html_image_end
// closes it.
void html_image_start(output_buffer *out, const char *input_name) {
  buffer_puts(out, "<h1>Metadata for ");
  output_escaped(out, input_name);
  buffer_puts(out, "</h1>\n<dl>\n");
}

void html_field(output_buffer *out, const char *key, const char *value) {
  buffer_puts(out, "  <dt>");
  output_escaped(out, key);
  buffer_puts(out, "<br /></dt>\n  <dd>");
  output_escaped(out, value);
  buffer_puts(out, "</dd>\n\n");
}

void html_image_end(output_buffer *out) {
  buffer_puts(out, "</dl>\n\n");
}

// Closes the body and html elements that html_document_start opened, so it must come last, after
// the last image's list is closed.
void html_document_end(output_buffer *out) {
  buffer_printf(out, "<hr /><small>Created by %s V%s</small>\n\n</body>\n</html>\n",
                program_name, PROGRAM_VERSION);
}
