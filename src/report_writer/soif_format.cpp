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

constexpr uint64_t ONES = 0x0101010101010101, HIGH_BITS = 0x8080808080808080;

// Whether all eight bytes in word are printable ASCII up to "z", as keys are: the
// high bit of a byte below 0x20 survives word - 0x20 and ~word together only
// then, and that of a byte above 0x7a survives word + 5 or word itself. ("{"
// is above; "|", "}" and "~" are plain but above too, and are left to the table.)
static bool all_plain_ascii(uint64_t word) {
  uint64_t below = (word - 0x20 * ONES) & ~word;
  uint64_t above = (word + (0x7f - 0x7a) * ONES) | word;
  return ((below | above) & HIGH_BITS) == 0;
}

// The length of the run of plain key bytes at the start of the length bytes of
// text.
static size_t plain_key_run(const char *text, size_t length) {
  size_t at = 0;
  for (uint64_t word; at + sizeof word <= length; at += sizeof word) {
    memcpy(&word, text + at, sizeof word);
    if (!all_plain_ascii(word))
      break;
  }
  while (at < length && BYTE_CLASSES.plain_key[(unsigned char)text[at]])
    ++at;
  return at;
}

// Whether any of the eight bytes in word is a control byte: below 0x20 (the high
// bit of a byte below n survives word - n and ~word together only then), or 0x7f.
static bool holds_control_byte(uint64_t word) {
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
static void write_key(output_buffer *out, const char *key, size_t length) {
  for (;;) {
    size_t run = plain_key_run(key, length);
    buffer_append(out, key, run);
    if (run == length)
      return;
    buffer_putc(out, '_');
    key += run + 1;
    length -= run + 1;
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

// A field that fits this is gathered on the stack and added in one piece.
constexpr size_t SMALL_FIELD_SIZE = 256;

void soif_field(output_buffer *out, const char *key, const char *value) {
  // The count and the written bytes come from the same string, so they agree.
  size_t length = strlen(value);
  size_t key_length = strlen(key);
  // "{COUNT}:<tab>"
  char count[32];
  size_t at = sizeof count;
  count[--at] = '\t';
  count[--at] = ':';
  count[--at] = '}';
  at = (size_t)(decimal_digits_before(count + at, length) - count);
  count[--at] = '{';
  size_t count_length = sizeof count - at;
  size_t total = key_length + count_length + length + 1;
  if (total <= SMALL_FIELD_SIZE && plain_key_run(key, key_length) == key_length) {
    char field[SMALL_FIELD_SIZE];
    memcpy(field, key, key_length);
    memcpy(field + key_length, count + at, count_length);
    memcpy(field + key_length + count_length, value, length);
    field[total - 1] = '\n';
    buffer_append(out, field, total);
    return;
  }
  write_key(out, key, key_length);
  buffer_append(out, count + at, count_length);
  buffer_append(out, value, length);
  buffer_putc(out, '\n');
}

// Appends KEY{COUNT}:<tab>VALUE and the newline at *at.
template <size_t key_size>
static void put_field(char **at, const char (&key)[key_size], const char *value,
                      size_t length) {
  memcpy(*at, key, key_size - 1);
  *at += key_size - 1;
  *(*at)++ = '{';
  char digits[MAX_DECIMAL_DIGITS];
  char *end = digits + sizeof digits;
  char *start = decimal_digits_before(end, length);
  memcpy(*at, start, (size_t)(end - start));
  *at += end - start;
  memcpy(*at, "}:\t", 3);
  *at += 3;
  memcpy(*at, value, length);
  *at += length;
  *(*at)++ = '\n';
}

template <size_t key_size>
static void put_number_field(char **at, const char (&key)[key_size], uint64_t value) {
  char digits[MAX_DECIMAL_DIGITS];
  char *end = digits + sizeof digits;
  char *start = decimal_digits_before(end, value);
  put_field(at, key, start, (size_t)(end - start));
}

void soif_summary(output_buffer *out, unsigned bit_depth, uint32_t width, uint32_t height,
                  const char *type) {
  // The keys, five counts and numbers, and the type, which is one of ours.
  constexpr size_t MAX_TYPE_LENGTH = 64;
  char fields[5 * (16 + 2 * MAX_DECIMAL_DIGITS + 4) + MAX_TYPE_LENGTH];
  size_t type_length = strnlen(type, MAX_TYPE_LENGTH);
  char *at = fields;
  put_field(&at, "image-format", "PNG", 3);
  put_number_field(&at, "image-colors", bit_depth);
  put_number_field(&at, "image-width", width);
  put_number_field(&at, "image-height", height);
  put_field(&at, "image-type", type, type_length);
  buffer_append(out, fields, (size_t)(at - fields));
}

void soif_document_end(output_buffer *out) {
  buffer_puts(out, "}\n");
}
