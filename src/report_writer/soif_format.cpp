// SOIF: one @FILE record; every value carries its byte count and nothing is escaped.
#include <cstring>

#include "format_renderings.h"

void soif_image_start(output_buffer *out, const char *input_name, const char *uri) {
  buffer_puts(out, "@FILE { ");
  buffer_puts(out, uri != nullptr ? uri : input_name);
  buffer_putc(out, '\n');
}

void soif_field(output_buffer *out, const char *key, const char *value) {
  // The count and the written bytes come from the same string, so they agree.
  size_t length = strlen(value);
  buffer_puts(out, key);
  buffer_printf(out, "{%zu}:\t", length);
  buffer_append(out, value, length);
  buffer_putc(out, '\n');
}

void soif_footer(output_buffer *out) {
  buffer_puts(out, "}\n");
}
