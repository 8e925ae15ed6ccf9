#include "report_writer.h"

#include <cstring>

#include "format_renderings.h"

const char *saved_rdf_block = nullptr;

void output_header(FILE *out, output_format format, const char *input_name,
                   const char *uri, int quiet) {
  (void)uri; // no rendering of the document opening names the URI
  switch (format) {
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
      fprintf(out, "%s: PNG metadata for %s:\n", program_name, input_name);
    break;
  }
}

void output_image_start(FILE *out, output_format format, const char *input_name,
                        const char *uri) {
  switch (format) {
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

void output_field(FILE *out, output_format format, const char *key, const char *value) {
  // An empty value leaves no trace in any format, not even in the RDF slot.
  if (value[0] == '\0')
    return;
  switch (format) {
  case OUTPUT_SOIF:
    soif_field(out, key, value);
    break;
  case OUTPUT_HTML:
    html_field(out, key, value);
    break;
  case OUTPUT_XRDF:
    xrdf_field(out, key, value);
    break;
  default:
    fputs(key, out);
    fputs(": ", out);
    fputs(value, out);
    putc('\n', out);
    break;
  }
}

void output_image_end(FILE *out, output_format format) {
  switch (format) {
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

void output_saved_block(FILE *out, output_format format) {
  switch (format) {
  case OUTPUT_XRDF:
    if (saved_rdf_block != nullptr)
      fputs(saved_rdf_block, out);
    break;
  default:
    break;
  }
}

void output_footer(FILE *out, output_format format) {
  switch (format) {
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

void output_escaped(FILE *out, const char *text) {
  // Copy each run of ordinary bytes in one write, then the entity that ends it.
  for (;;) {
    size_t run = strcspn(text, "&<>");
    if (run > 0)
      fwrite(text, 1, run, out);
    text += run;
    switch (*text) {
    case '&':
      fputs("&amp;", out);
      break;
    case '<':
      fputs("&lt;", out);
      break;
    case '>':
      fputs("&gt;", out);
      break;
    default:
      return; // the terminating NUL
    }
    ++text;
  }
}
