#include "terminal_text.h"
#include "../platform/text_encoding.h"

#include <cstring>

#include "json_rendering.h"

namespace {

bool is_control_byte(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

void put_escaped(output_buffer *out, const char *prefix, unsigned char c) {
  static const char hex_digits[] = "0123456789ABCDEF";
  buffer_puts(out, prefix);
  char digits[2] = {hex_digits[c >> 4], hex_digits[c & 0x0F]};
  buffer_append(out, digits, sizeof digits);
}

// The run of bytes from text that go out as they are: printable ASCII, tab and
// newline.
size_t plain_run(const unsigned char *bytes, size_t length) {
  size_t run = 0;
  while (run < length && bytes[run] < 0x80 && !is_control_byte(bytes[run]))
    ++run;
  return run;
}

// A byte at or above 0x80 of single-byte text: C1 escaped, the rest transcoded
// from Latin-1 for a UTF-8 terminal or written as it is.
void put_high_byte(output_buffer *out, unsigned char c, bool transcode) {
  if (c < 0xA0) {
    put_escaped(out, "\\x", c);
  } else if (transcode) {
    char encoded[MAX_UTF8_SEQUENCE];
    buffer_append(out, encoded, encode_utf8(c, encoded));
  } else {
    buffer_putc(out, (char)c);
  }
}

// A sequence of UTF-8 text at bytes, of at most length bytes; returns the bytes
// it took.
size_t put_utf8_sequence(output_buffer *out, const unsigned char *bytes, size_t length) {
  // utf8_sequence stops at a NUL, which ends every stored text; a sequence cut by
  // the end of a piece is copied so that it ends with one too.
  unsigned char sequence[5] = {};
  memcpy(sequence, bytes, length < 4 ? length : 4);
  bool valid;
  size_t taken = utf8_sequence(sequence, &valid);
  if (!valid) {
    put_escaped(out, "\\x", bytes[0]);
    return 1;
  }
  if (taken == 2 && bytes[0] == 0xC2 && bytes[1] < 0xA0) // U+0080 to U+009F
    put_escaped(out, "\\u00", bytes[1]);
  else
    buffer_append(out, bytes, taken);
  return taken;
}

bool holds_valid_multibyte_utf8(const unsigned char *bytes) {
  bool multibyte = false;
  while (*bytes != '\0') {
    if (*bytes < 0x80) {
      ++bytes;
      continue;
    }
    bool valid;
    bytes += utf8_sequence(bytes, &valid);
    if (!valid)
      return false;
    multibyte = true;
  }
  return multibyte;
}

} // namespace

shown_encoding resolve_shown_encoding(const char *text, shown_encoding encoding) {
  if (encoding != SHOWN_PNG_TEXT)
    return encoding;
  return holds_valid_multibyte_utf8(reinterpret_cast<const unsigned char *>(text))
             ? SHOWN_UTF_8
             : SHOWN_LATIN_1;
}

void put_shown(output_buffer *out, const char *text, size_t length,
               shown_encoding encoding, terminal_view view) {
  if (!view.escapes) {
    buffer_append(out, text, length);
    return;
  }
  // A terminal of another charset gets single bytes: nothing is transcoded, and
  // 0x80-0x9F, its C1 controls, are escaped whatever the text's encoding.
  bool as_utf8 = view.utf8 && encoding == SHOWN_UTF_8;
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  size_t at = 0;
  while (at < length) {
    size_t run = plain_run(bytes + at, length - at);
    buffer_append(out, bytes + at, run);
    at += run;
    if (at == length)
      break;
    unsigned char c = bytes[at];
    if (c < 0x80) {
      put_escaped(out, "\\x", c);
      ++at;
    } else if (as_utf8) {
      at += put_utf8_sequence(out, bytes + at, length - at);
    } else {
      put_high_byte(out, c, view.utf8);
      ++at;
    }
  }
}

void put_shown_text(output_buffer *out, const char *text, shown_encoding encoding,
                    terminal_view view) {
  if (!view.escapes) { // the bytes as they are, without a look at the encoding
    buffer_puts(out, text);
    return;
  }
  put_shown(out, text, strlen(text), resolve_shown_encoding(text, encoding), view);
}
