// SOIF: one @FILE record; every value carries its byte count and is written as it
// is. A reader finds the record's structure only in the record start line, in each
// key up to its "{" and in the record end, so none of these may be forged by what
// an image or a file name holds: a key byte that no PNG keyword may hold is
// written as "_", and a control byte in the record's URL as %XX. Keys and names
// that a valid PNG and an ordinary file name give pass unchanged.
#include <cstdint>
#include <cstring>

#include "format_renderings.h"

// A byte that a PNG keyword may hold (printable Latin-1), other than the "{" that
// ends a key in the record.
static constexpr bool is_plain_key_byte(unsigned char c) {
  return ((c >= 0x20 && c <= 0x7e) || c >= 0xa1) && c != '{';
}

static constexpr bool is_control_byte(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

namespace {

// What each byte is, looked up once per byte: a report writes the URL and a key
// per field, and most of them pass unchanged.
struct byte_classes {
  bool plain_key[256];
  bool control[256];
};

constexpr byte_classes make_byte_classes() {
  byte_classes classes{};
  for (unsigned c = 0; c < 256; ++c) {
    classes.plain_key[c] = is_plain_key_byte((unsigned char)c);
    classes.control[c] = is_control_byte((unsigned char)c);
  }
  return classes;
}

constexpr byte_classes BYTE_CLASSES = make_byte_classes();

} // namespace

// The length of the run of plain key bytes at the start of text.
static size_t plain_key_run(const char *text) {
  size_t length = 0;
  while (text[length] != '\0' && BYTE_CLASSES.plain_key[(unsigned char)text[length]])
    ++length;
  return length;
}

// Whether any of the eight bytes in word is a control byte: below 0x20 (the high
// bit of a byte below n survives word - n and ~word together only then), or 0x7f.
static bool holds_control_byte(uint64_t word) {
  constexpr uint64_t ONES = 0x0101010101010101, HIGH_BITS = 0x8080808080808080;
  uint64_t delete_bytes = word ^ (0x7f * ONES);
  return (((word - 0x20 * ONES) & ~word) | ((delete_bytes - ONES) & ~delete_bytes)) &
         HIGH_BITS;
}

// The length of the run of bytes other than control bytes at the start of the
// length bytes of text: eight at a time, since a URL or a path is long.
static size_t uncontrolled_run(const char *text, size_t length) {
  size_t at = 0;
  for (uint64_t word; at + sizeof word <= length; at += sizeof word) {
    memcpy(&word, text + at, sizeof word);
    if (holds_control_byte(word))
      break;
  }
  while (at < length && !BYTE_CLASSES.control[(unsigned char)text[at]])
    ++at;
  return at;
}

// Copies the key with "_" for each byte that is no plain key byte.
static void write_key(output_buffer *out, const char *key) {
  for (;;) {
    size_t run = plain_key_run(key);
    buffer_append(out, key, run);
    if (key[run] == '\0')
      return;
    buffer_putc(out, '_');
    key += run + 1;
  }
}

// Copies the URL with each control byte percent-encoded, as in a URL ("%0A").
static void write_url(output_buffer *out, const char *url) {
  size_t length = strlen(url);
  for (;;) {
    size_t run = uncontrolled_run(url, length);
    buffer_append(out, url, run);
    if (run == length)
      return;
    buffer_printf(out, "%%%02X", (unsigned char)url[run]);
    url += run + 1;
    length -= run + 1;
  }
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
  // "{COUNT}:<tab>" in one piece.
  char count[32];
  size_t at = sizeof count;
  count[--at] = '\t';
  count[--at] = ':';
  count[--at] = '}';
  size_t rest = length;
  do {
    count[--at] = (char)('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  count[--at] = '{';
  buffer_append(out, count + at, sizeof count - at);
  buffer_append(out, value, length);
  buffer_putc(out, '\n');
}

void soif_document_end(output_buffer *out) {
  buffer_puts(out, "}\n");
}
