/*
 * Reads and writes UTF-8 without allocating or keeping state, and takes code points from UTF-16.
 * is_utf8_text and display_cells walk a text by the count utf8_sequence returns, which is at least
 * 1, so they advance even over invalid bytes. utf8_sequence takes no length and stops at the first
 * byte that cannot continue, so its input must end in such a byte. utf8_cut instead looks
 * backwards from the cut and reads nothing at or after it.
 */
#include "text_encoding.h"

size_t utf8_sequence(const unsigned char *text, bool *valid) {
  unsigned char lead = text[0];
  size_t length;
  unsigned char second_low = 0x80, second_high = 0xBF; // no overlong forms or surrogates
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    second_low = lead == 0xE0 ? 0xA0 : 0x80;
    second_high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 8F BF BF would spell U+FFFF in four bytes where three do, and F4 90 80 80 would be
    // U+110000, past the last code point.
    second_low = lead == 0xF0 ? 0x90 : 0x80;
    second_high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    *valid = false;
    return 1;
  }
  // For E2 82 41 the loop stops with taken at 2 and the sequence is invalid; 41 is not consumed,
  // so the caller reads it afresh as a letter.
  size_t taken = 1;
  for (; taken < length; ++taken) {
    unsigned char low = taken == 1 ? second_low : 0x80;
    unsigned char high = taken == 1 ? second_high : 0xBF;
    if (text[taken] < low || text[taken] > high)
      break;
  }
  *valid = taken == length;
  return taken;
}

bool is_utf8_text(const char *text, bool *above_ascii) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  bool above = false;
  bool valid = true;
  while (*bytes != 0 && valid) {
    if (*bytes < 0x80) {
      ++bytes;
      continue;
    }
    above = true;
    bytes += utf8_sequence(bytes, &valid);
  }
  if (above_ascii != nullptr)
    *above_ascii = above;
  return valid;
}

size_t utf8_cut(const char *text, size_t length) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  size_t at = length;
  // Back over the continuation bytes before the cut, to the lead byte they follow.
  while (at > 0 && length - at < MAX_UTF8_SEQUENCE - 1 && (bytes[at - 1] & 0xC0) == 0x80)
    --at;
  // An empty text, or nothing but continuation bytes back to the start: there is no lead byte to
  // protect.
  if (at == 0)
    return length;
  // With 61 E2 82 AC and length 3, at has moved back to 2 and the lead is E2; 1 + 3 exceeds 3, so
  // the cut falls at 1.
  unsigned char lead = bytes[at - 1];
  size_t sequence = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead >= 0xC2 && lead <= 0xF4 && (at - 1) + sequence > length)
    return at - 1; // the sequence would run past the cut: it goes whole
  return length;
}

size_t encode_utf8(uint32_t code, char *out) {
  if (code < 0x80) {
    out[0] = (char)code;
    return 1;
  }
  if (code < 0x800) {
    out[0] = (char)(0xc0 | code >> 6);
    out[1] = (char)(0x80 | (code & 0x3f));
    return 2;
  }
  if (code < 0x10000) {
    // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
    out[0] = (char)(0xe0 | code >> 12);
    out[1] = (char)(0x80 | (code >> 6 & 0x3f));
    out[2] = (char)(0x80 | (code & 0x3f));
    return 3;
  }
  out[0] = (char)(0xf0 | code >> 18);
  out[1] = (char)(0x80 | (code >> 12 & 0x3f));
  out[2] = (char)(0x80 | (code >> 6 & 0x3f));
  out[3] = (char)(0x80 | (code & 0x3f));
  return 4;
}

uint32_t utf16_code_point(const unsigned char *bytes, size_t units, bool big_endian,
                          size_t *at) {
  auto unit_at = [&](size_t i) {
    const unsigned char *pair = bytes + 2 * i;
    return (uint32_t)(big_endian ? pair[0] << 8 | pair[1] : pair[1] << 8 | pair[0]);
  };
  // The caller must ensure *at < units, as this first unit is read unchecked. D83D DE00 gives
  // 0x10000 + 0xF400 + 0x200 = U+1F600.
  uint32_t code = unit_at((*at)++);
  if (code >= 0xd800 && code < 0xdc00 && *at < units && unit_at(*at) >= 0xdc00 &&
      unit_at(*at) < 0xe000)
    return 0x10000 + ((code - 0xd800) << 10) + (unit_at((*at)++) - 0xdc00);
  // Only one unit was consumed here, so whatever follows a lone high surrogate is decoded on its
  // own next time.
  return code >= 0xd800 && code < 0xe000 ? 0xfffd : code;
}

namespace {

// The code point of the valid sequence at text, of length bytes.
uint32_t code_point_of(const unsigned char *text, size_t length) {
  if (length == 1)
    return text[0];
  // The mask drops the lead's length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  uint32_t code = text[0] & (0x7F >> length);
  for (size_t i = 1; i < length; ++i)
    code = code << 6 | (text[i] & 0x3F);
  return code;
}

// The wide and fullwidth blocks: Hangul Jamo, CJK and its symbols and
// punctuation, Hiragana to Yi, Hangul syllables, CJK compatibility, vertical and
// small forms, fullwidth forms, and the supplementary ideographic planes.
bool is_wide(uint32_t code) {
  static const uint32_t WIDE_RANGES[][2] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  for (const auto &range : WIDE_RANGES)
    if (code >= range[0] && code <= range[1])
      return true;
  return false;
}

} // namespace

size_t display_cells(const unsigned char *text, size_t length) {
  size_t cells = 0;
  for (size_t i = 0; i < length;) {
    if (text[i] < 0x80) {
      ++cells;
      ++i;
      continue;
    }
    // The zeros after the copied bytes stop utf8_sequence when the text ends inside a sequence; on
    // the text itself it could read past length.
    unsigned char sequence[MAX_UTF8_SEQUENCE + 1] = {};
    size_t left = length - i < MAX_UTF8_SEQUENCE ? length - i : MAX_UTF8_SEQUENCE;
    for (size_t j = 0; j < left; ++j)
      sequence[j] = text[i + j];
    bool valid;
    size_t taken = utf8_sequence(sequence, &valid);
    // A truncated start such as E2 82 counts one cell as a whole, and code_point_of runs only on
    // valid sequences.
    cells += valid && is_wide(code_point_of(sequence, taken)) ? 2 : 1;
    i += taken;
  }
  return cells;
}

int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
