// UTF-8, once for the whole program: the validator that finds one sequence (or
// the maximal subpart that stands for one replacement character) and the encoder
// of a code point. The decoders, the JSON writer and the terminal view all call
// these.
#ifndef TAVELIN_TEXT_ENCODING_H
#define TAVELIN_TEXT_ENCODING_H

#include <cstddef>
#include <cstdint>

constexpr size_t MAX_UTF8_SEQUENCE = 4;
constexpr uint32_t REPLACEMENT_CODE_POINT = 0xFFFD;

// The bytes at text that form one UTF-8 sequence, or the longest start of one
// (its maximal subpart, replaced as one U+FFFD as decoders by the Unicode
// standard's practice do); *valid tells which. The NUL at the end stops a
// sequence like any other byte that cannot continue it.
size_t utf8_sequence(const unsigned char *text, bool *valid);

// The code point as UTF-8 into out (room for MAX_UTF8_SEQUENCE bytes); returns
// the bytes written. A Latin-1 byte is its own code point.
size_t encode_utf8(uint32_t code, char *out);

// The code point of the UTF-16 text of units 16-bit units in bytes that starts
// at unit *at, and *at past it: a surrogate pair joined, a lone surrogate U+FFFD.
uint32_t utf16_code_point(const unsigned char *bytes, size_t units, bool big_endian,
                          size_t *at);

// Eight bytes at a time: a word as loaded, each byte's high bit its mark.
constexpr uint64_t BYTE_ONES = 0x0101010101010101, BYTE_HIGH_BITS = 0x8080808080808080;

// The bytes of word that are zero: the high bit of such a byte survives word - 1
// and ~word together (a borrow may mark a byte after the first zero byte, never
// one before it).
constexpr uint64_t zero_bytes(uint64_t word) {
  return (word - BYTE_ONES) & ~word & BYTE_HIGH_BITS;
}

// The bytes of word that a JSON string does not hold as they are: below 0x20,
// from 0x80 (UTF-8 to look at), a quote or a backslash. The lowest mark is exact,
// so on a little-endian machine it is the first such byte.
constexpr uint64_t json_special_bytes(uint64_t word) {
  return ((((word - 0x20 * BYTE_ONES) & ~word) | word) & BYTE_HIGH_BITS) |
         zero_bytes(word ^ ('"' * BYTE_ONES)) | zero_bytes(word ^ ('\\' * BYTE_ONES));
}

// Whether a JSON string holds the byte as it is: no control byte, no quote or
// backslash, nothing of a multibyte sequence.
constexpr bool json_plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// How many of the length bytes at text a JSON string holds as they are, from the
// start: eight at a time while there are eight, since texts are mostly such runs.
inline size_t json_plain_run(const unsigned char *text, size_t length) {
  size_t at = 0;
  for (uint64_t word; at + sizeof word <= length; at += sizeof word) {
    __builtin_memcpy(&word, text + at, sizeof word);
    if (uint64_t special = json_special_bytes(word)) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      return at + (size_t)__builtin_ctzll(special) / 8; // the lowest mark is exact
#else
      break;
#endif
    }
  }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The last bytes in one word too: the text's last eight, the bytes before `at`
  // (plain, so they lend no borrow) shifted out; or a short text alone, the
  // zeros after it (whose borrows only reach higher bytes) masked off. Where two
  // loads overlap, a byte is or'ed with itself.
  if (at < length) {
    uint64_t word = 0, special;
    if (length >= sizeof word) {
      __builtin_memcpy(&word, text + length - sizeof word, sizeof word);
      special = json_special_bytes(word) >> (8 * (sizeof word - (length - at)));
    } else { // loads of fixed size, that overlap: a copy of `length` bytes into
             // the word would be read back before it is done, which stalls
      if (length >= 4) {
        uint32_t first, last;
        __builtin_memcpy(&first, text, 4);
        __builtin_memcpy(&last, text + length - 4, 4);
        word = first | (uint64_t)last << (8 * (length - 4));
      } else {
        word = text[0] | (uint64_t)text[length / 2] << (8 * (length / 2)) |
               (uint64_t)text[length - 1] << (8 * (length - 1));
      }
      special = json_special_bytes(word) & ((uint64_t{1} << (8 * length)) - 1);
    }
    return special != 0 ? at + (size_t)__builtin_ctzll(special) / 8 : length;
  }
#endif
  while (at < length && json_plain_byte(text[at]))
    ++at;
  return at;
}

// The columns a terminal gives the UTF-8 text of length bytes: two for the East
// Asian wide and fullwidth characters, none for continuation bytes, one for every
// other byte (an invalid one is shown escaped elsewhere; here it counts one).
size_t display_cells(const unsigned char *text, size_t length);
// Whether the NUL-terminated text is valid UTF-8; *above_ascii tells whether it
// has a byte above 0x7F (may be null).
bool is_utf8_text(const char *text, bool *above_ascii);

// Where to cut length bytes of text at most so that no UTF-8 sequence that the
// bytes from length on would continue is split: length, or the start of the
// sequence that it would split. Bytes of no valid sequence are cut anywhere.
size_t utf8_cut(const char *text, size_t length);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hex_digit_value(unsigned char c);

#endif
