#include "report_writer.h"

#include <cstring>

#include "format_renderings.h"

report_writer make_report_writer(output_buffer *out, output_format format) {
  return report_writer{out, format, nullptr};
}

void output_header(report_writer *writer, const char *input_name, int quiet) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
    break;
  case OUTPUT_HTML:
    html_header(out, input_name);
    break;
  case OUTPUT_XRDF:
    xrdf_header(out);
    break;
  default:
    if (!quiet)
      buffer_printf(out, "%s: PNG metadata for %s:\n", program_name, input_name);
    break;
  }
}

void output_image_start(report_writer *writer, const char *input_name, const char *uri) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
    soif_image_start(out, input_name, uri);
    break;
  case OUTPUT_HTML:
    html_image_start(out, input_name);
    break;
  case OUTPUT_XRDF:
    xrdf_image_start(out, input_name, uri);
    break;
  default:
    break;
  }
}

void output_field(report_writer *writer, const char *key, const char *value) {
  // An empty value leaves no trace in any format, not even in the RDF slot.
  if (value[0] == '\0')
    return;
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
    soif_field(out, key, value);
    break;
  case OUTPUT_HTML:
    html_field(out, key, value);
    break;
  case OUTPUT_XRDF:
    if (const char *held = xrdf_field(out, key, value))
      writer->saved_rdf_block = held;
    break;
  default:
    buffer_puts(out, key);
    buffer_append(out, ": ", 2);
    buffer_puts(out, value);
    buffer_putc(out, '\n');
    break;
  }
}

void output_image_end(report_writer *writer) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_HTML:
    html_image_end(out);
    break;
  case OUTPUT_XRDF:
    xrdf_image_end(out);
    break;
  default:
    break;
  }
}

void output_saved_block(report_writer *writer) {
  switch (writer->format) {
  case OUTPUT_XRDF:
    if (writer->saved_rdf_block != nullptr)
      buffer_puts(writer->out, writer->saved_rdf_block);
    break;
  default:
    break;
  }
}

void output_footer(report_writer *writer) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
    soif_footer(out);
    break;
  case OUTPUT_HTML:
    html_footer(out);
    break;
  case OUTPUT_XRDF:
    xrdf_footer(out);
    break;
  default:
    break;
  }
}

void output_escaped(output_buffer *out, const char *text) {
  // Copy each run of ordinary bytes in one piece, then the entity that ends it.
  for (;;) {
    size_t run = strcspn(text, "&<>");
    buffer_append(out, text, run);
    text += run;
    switch (*text) {
    case '&':
      buffer_append(out, "&amp;", 5);
      break;
    case '<':
      buffer_append(out, "&lt;", 4);
      break;
    case '>':
      buffer_append(out, "&gt;", 4);
      break;
    default:
      return; // the terminating NUL
    }
    ++text;
  }
}
