// JSON strings in valid UTF-8 whatever the bytes: Latin-1 text is transcoded, UTF-8
// text checked, each byte of no valid sequence replaced by U+FFFD as one; and the
// close of the record's item list, which every field after it needs.
#include <cstdint>
#include <cstring>

#include "../platform/text_encoding.h"
#include "json_rendering.h"

namespace {

const char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

// The letter of the short escape of a quote, a backslash or a control character
// that has one, or null.
const char *short_escape(unsigned char c) {
  switch (c) { // a packet's raw text has these by the hundred
  case '"':
    return "\"";
  case '\\':
    return "\\";
  case '\n':
    return "n";
  case '\r':
    return "r";
  case '\t':
    return "t";
  default:
    return nullptr;
  }
}

// A quote, a backslash or a control character, escaped as JSON has it.
void escape_control(output_buffer *out, unsigned char c) {
  static const char hex_digits[] = "0123456789abcdef";
  const char *letter = short_escape(c);
  if (letter != nullptr) {
    char escaped[2] = {'\\', *letter};
    buffer_append(out, escaped, sizeof escaped);
    return;
  }
  char escaped[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0x0f]};
  buffer_append(out, escaped, sizeof escaped);
}

// Whether a Latin-1 text reads as UTF-8 too (valid, with a byte above 0x7F), found
// on the pass that writes or sizes it: each byte above 0x7F that starts a
// sequence is checked as the start of one.
struct utf8_reading {
  const unsigned char *checked_to; // the end of the last sequence checked
  bool valid, above_ascii;
};

void read_as_utf8(utf8_reading *reading, const unsigned char *at) {
  if (!reading->valid || at < reading->checked_to)
    return;
  reading->above_ascii = true;
  reading->checked_to = at + utf8_sequence(at, &reading->valid);
}

// json_string, and for Latin-1 text with reading given, whether it reads as UTF-8.
bool write_json_string(output_buffer *out, const char *text, size_t length,
                       json_encoding encoding, utf8_reading *reading) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  size_t left = length;
  size_t run = json_plain_run(bytes, left);
  // Most strings are plain throughout: they go in with their quotes at once.
  if (run == left && !out->out_of_memory && out->capacity - out->length >= left + 2) {
    char *at = out->bytes + out->length;
    at[0] = '"';
    memcpy(at + 1, bytes, left);
    at[left + 1] = '"';
    out->length += left + 2;
    return true;
  }
  bool whole = true;
  buffer_putc(out, '"');
  for (;;) {
    buffer_append(out, bytes, run);
    bytes += run;
    left -= run;
    if (left == 0)
      break;
    unsigned char c = *bytes;
    size_t taken = 1;
    if (c < 0x80) {
      escape_control(out, c);
    } else if (encoding == JSON_LATIN_1) {
      char encoded[MAX_UTF8_SEQUENCE];
      buffer_append(out, encoded, encode_utf8(c, encoded));
      if (reading != nullptr)
        read_as_utf8(reading, bytes);
    } else {
      bool valid;
      taken = utf8_sequence(bytes, &valid);
      if (valid) {
        buffer_append(out, bytes, taken);
      } else {
        buffer_append(out, REPLACEMENT_CHARACTER, 3);
        whole = false;
      }
    }
    bytes += taken;
    left -= taken;
    run = json_plain_run(bytes, left);
  }
  buffer_putc(out, '"');
  return whole;
}

uint64_t json_size_of(const char *text, json_encoding encoding, utf8_reading *reading) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  uint64_t size = 2; // the quotes
  while (unsigned char c = *bytes) {
    if (c < 0x80) {
      size += json_plain_byte(c) ? 1 : short_escape(c) != nullptr ? 2 : 6;
      ++bytes;
    } else if (encoding == JSON_LATIN_1) {
      size += 2;
      if (reading != nullptr)
        read_as_utf8(reading, bytes);
      ++bytes;
    } else {
      bool valid;
      size_t length = utf8_sequence(bytes, &valid);
      size += valid ? length : 3;
      bytes += length;
    }
  }
  return size;
}

} // namespace

bool json_string(output_buffer *out, const char *text, json_encoding encoding) {
  return write_json_string(out, text, strlen(text), encoding, nullptr);
}

bool json_string_of_length(output_buffer *out, const char *text, size_t length,
                           json_encoding encoding) {
  return write_json_string(out, text, length, encoding, nullptr);
}

void json_latin1_string(output_buffer *out, const char *text, bool *reads_as_utf8) {
  utf8_reading reading{nullptr, true, false};
  write_json_string(out, text, strlen(text), JSON_LATIN_1, &reading);
  *reads_as_utf8 = reading.valid && reading.above_ascii;
}

uint64_t json_string_size(const char *text, json_encoding encoding) {
  return json_size_of(text, encoding, nullptr);
}

uint64_t json_latin1_string_size(const char *text, bool *reads_as_utf8) {
  utf8_reading reading{nullptr, true, false};
  uint64_t size = json_size_of(text, JSON_LATIN_1, &reading);
  *reads_as_utf8 = reading.valid && reading.above_ascii;
  return size;
}

void json_close_items(json_state *json, output_buffer *out) {
  if (json->item_list == json_state::ITEMS_NOT_STARTED)
    buffer_puts(out, ",\"items\":[]");
  else if (json->item_list == json_state::ITEMS_OPEN)
    buffer_putc(out, ']');
  json->item_list = json_state::ITEMS_CLOSED;
}
