// SOIF: one @FILE record; every value carries its byte count and nothing is escaped.
#include <cstring>

#include "format_renderings.h"

void soif_image_start(FILE *out, const char *input_name, const char *uri) {
  fprintf(out, "@FILE { %s\n", uri != nullptr ? uri : input_name);
}

void soif_field(FILE *out, const char *key, const char *value) {
  // The count and the written bytes come from the same string, so they agree.
  size_t length = strlen(value);
  fprintf(out, "%s{%zu}:\t", key, length);
  fwrite(value, 1, length, out);
  putc('\n', out);
}

void soif_footer(FILE *out) {
  fputs("}\n", out);
}
