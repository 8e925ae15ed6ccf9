// SOIF: one @FILE record; every value carries its byte count and is written as it
// is. A reader finds the record's structure only in the record start line, in each
// key up to its "{" and in the record end, so none of these may be forged by what
// an image or a file name holds: a key byte that no PNG keyword may hold is
// written as "_", and a control byte in the record's URL as %XX. Keys and names
// that a valid PNG and an ordinary file name give pass unchanged.
#include <cstring>

#include "format_renderings.h"

// A byte that a PNG keyword may hold (printable Latin-1), other than the "{" that
// ends a key in the record.
static bool is_plain_key_byte(unsigned char c) {
  return ((c >= 0x20 && c <= 0x7e) || c >= 0xa1) && c != '{';
}

static bool is_control_byte(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Copies the key with "_" for each byte that is no plain key byte.
static void write_key(output_buffer *out, const char *key) {
  const char *run = key;
  for (const char *at = key; *at != '\0'; ++at) {
    if (is_plain_key_byte((unsigned char)*at))
      continue;
    buffer_append(out, run, (size_t)(at - run));
    buffer_putc(out, '_');
    run = at + 1;
  }
  buffer_puts(out, run);
}

// Copies the URL with each control byte percent-encoded, as in a URL ("%0A").
static void write_url(output_buffer *out, const char *url) {
  const char *run = url;
  for (const char *at = url; *at != '\0'; ++at) {
    auto c = (unsigned char)*at;
    if (!is_control_byte(c))
      continue;
    buffer_append(out, run, (size_t)(at - run));
    buffer_printf(out, "%%%02X", c);
    run = at + 1;
  }
  buffer_puts(out, run);
}

void soif_image_start(output_buffer *out, const char *input_name, const char *uri) {
  buffer_puts(out, "@FILE { ");
  write_url(out, uri != nullptr ? uri : input_name);
  buffer_putc(out, '\n');
}

void soif_field(output_buffer *out, const char *key, const char *value) {
  // The count and the written bytes come from the same string, so they agree.
  size_t length = strlen(value);
  write_key(out, key);
  buffer_putc(out, '{');
  buffer_put_decimal(out, length);
  buffer_append(out, "}:\t", 3);
  buffer_append(out, value, length);
  buffer_putc(out, '\n');
}

void soif_document_end(output_buffer *out) {
  buffer_puts(out, "}\n");
}
