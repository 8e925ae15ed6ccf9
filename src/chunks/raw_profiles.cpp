/*
 * Finds the EXIF profiles that text items carry as hexadecimal digits and decodes them into the
 * record's EXIF block. The head gives the declared length and the place of the digits, the digits
 * become bytes in a buffer with room for a prefix in front, and the EXIF decoder reads that
 * buffer. The two readers keep no state between calls, so a caller can decode a long profile in
 * pieces.
 */
#include "raw_profiles.h"

#include <cstdlib>
#include <cstring>

#include "../platform/text_encoding.h"

static const char EXIF_PROFILE_KEY[] = "Raw profile type exif";
static const char APP1_PROFILE_KEY[] = "Raw profile type APP1";

bool is_raw_exif_profile(const text_item &item) {
  return item.kind != TEXT_CHUNK_iTXt && (strcmp(item.key, EXIF_PROFILE_KEY) == 0 ||
                                          strcmp(item.key, APP1_PROFILE_KEY) == 0);
}

static bool is_blank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// For "\nexif\n  40\n4949" bytes is 40 and digits starts at the newline after it, a blank that
// decoding skips. *profile is set only on success.
bool read_raw_profile_head(const char *text, size_t length, raw_profile *profile) {
  size_t i = 0;
  while (i < length && is_blank(text[i]))
    ++i;
  while (i < length && !is_blank(text[i])) // the type
    ++i;
  while (i < length && is_blank(text[i]))
    ++i;
  uint64_t bytes = 0;
  size_t digits_at = i;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    bytes = bytes * 10 + (uint64_t)(text[i] - '0');
    // Checked at each digit, so bytes is below 2^32 before every multiplication and the 64-bit
    // value cannot wrap.
    if (bytes > UINT32_MAX)
      return false;
  }
  if (i == digits_at)
    return false;
  *profile = raw_profile{text + i, length - i, bytes};
  return true;
}

size_t decode_raw_profile(const raw_profile &profile, size_t *at, unsigned char *out,
                          size_t room, bool *bad) {
  size_t decoded = 0;
  // The first digit of a pair, or -1 between pairs: '4' then '5' gives 4 << 4 | 5, 0x45. Running
  // out of room ends the loop only after a whole byte, so a next call from *at begins at a new
  // pair.
  int high = -1;
  size_t i = *at;
  for (; i < profile.digits_length && decoded < room; ++i) {
    char c = profile.digits[i];
    if (is_blank(c))
      continue;
    int value = hex_digit_value((unsigned char)c);
    if (value < 0) {
      *bad = true;
      break;
    }
    if (high < 0) {
      high = value;
    } else {
      out[decoded++] = (unsigned char)(high << 4 | value);
      high = -1;
    }
  }
  *at = i;
  return decoded;
}

void take_raw_exif_profile(exif_decoder *decoder, image_record *record, text_store *store,
                           const text_item &item, bool after_image) {
  const unsigned char *type =
      reinterpret_cast<const unsigned char *>(text_chunk_type(item.kind));
  if (record->exif.place.present) {
    add_warning(&record->warnings, type, WARNING_DUPLICATE,
                "%s after an EXIF block ignored", item.key);
    return;
  }
  raw_profile profile;
  // A byte takes two digits, so a length above half the text cannot be true; the test also bounds
  // the allocation below by the text's own size.
  if (!read_raw_profile_head(item.text, item.text_length, &profile) ||
      profile.bytes > item.text_length / 2) {
    add_warning(&record->warnings, type, WARNING_MALFORMED,
                "%s without its length line; not decoded", item.key);
    return;
  }
  // An APP1 payload starts with the marker's "Exif\0\0", which the decoder's own
  // prefix stands for.
  uint64_t declared = profile.bytes;
  size_t wanted = (size_t)declared < EXIF_PREFIX_SIZE + EXIF_DECODE_LIMIT
                      ? (size_t)declared
                      : EXIF_PREFIX_SIZE + EXIF_DECODE_LIMIT;
  auto *bytes = static_cast<unsigned char *>(malloc(EXIF_PREFIX_SIZE + wanted));
  record->exif.profile_kind = item.kind;
  record->exif.profile_key =
      strcmp(item.key, EXIF_PROFILE_KEY) == 0 ? EXIF_PROFILE_KEY : APP1_PROFILE_KEY;
  if (bytes == nullptr) {
    note_unloaded_exif_block(decoder, record, (uint32_t)declared, after_image);
    return;
  }
  size_t at = 0;
  bool bad = false;
  size_t decoded =
      decode_raw_profile(profile, &at, bytes + EXIF_PREFIX_SIZE, wanted, &bad);
  if (bad || decoded < wanted) {
    add_warning(&record->warnings, type, WARNING_MALFORMED,
                "%s is no %llu bytes of hexadecimal digits; not "
                "decoded",
                item.key, (unsigned long long)declared);
    free(bytes);
    return;
  }
  size_t skipped = 0;
  uint64_t size = declared;
  // The payload's own prefix then serves as the one in front of the data, so the buffer is passed
  // on from there and the declared size shrinks by as much.
  if (decoded >= EXIF_PREFIX_SIZE &&
      memcmp(bytes + EXIF_PREFIX_SIZE, "Exif\0\0", EXIF_PREFIX_SIZE) == 0) {
    skipped = EXIF_PREFIX_SIZE;
    size -= EXIF_PREFIX_SIZE;
  }
  size_t read =
      decoded - skipped < EXIF_DECODE_LIMIT ? decoded - skipped : EXIF_DECODE_LIMIT;
  load_exif_block(decoder, record, store, bytes + skipped, read,
                  size < UINT32_MAX ? (uint32_t)size : UINT32_MAX, after_image);
  free(bytes);
}
