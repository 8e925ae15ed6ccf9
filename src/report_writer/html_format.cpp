// HTML: one XHTML page with a definition list of the items.
#include "format_renderings.h"
#include "report_writer.h"

void html_header(FILE *out, const char *input_name) {
  fputs("<!DOCTYPE html PUBLIC '-//W3C//DTD XHTML 1.0 Transitional//EN' 'blah'>\n"
        "<html>\n<head>\n<title>Metadata for ",
        out);
  output_escaped(out, input_name);
  fputs("</title>\n</head>\n<body>\n\n", out);
}

void html_image_start(FILE *out, const char *input_name) {
  fputs("<h1>Metadata for ", out);
  output_escaped(out, input_name);
  fputs("</h1>\n<dl>\n", out);
}

void html_field(FILE *out, const char *key, const char *value) {
  fputs("  <dt>", out);
  output_escaped(out, key);
  fputs("<br /></dt>\n  <dd>", out);
  output_escaped(out, value);
  fputs("</dd>\n\n", out);
}

void html_image_end(FILE *out) {
  fputs("</dl>\n\n", out);
}

void html_footer(FILE *out) {
  fprintf(out, "<hr /><small>Created by %s V%s</small>\n\n</body>\n</html>\n",
          program_name, PROGRAM_VERSION);
}
