/*
 * Turns stored numbers and codes into the wording shared by the report formats: names looked up by
 * code, a formatted time and exact decimals. The functions keep no state between calls and do not
 * depend on one another. Text goes to the caller's array or output buffer, or comes back as a
 * pointer to a constant string, except for the source type code, which points into the caller's
 * URI.
 */
#include "common_texts.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "../record/image_record.h"

const char *color_type_name(int color_type) {
  static const char *const names[] = {
      "Grayscale",      "Undefined type", "RGB", "Palette", "Grayscale with Alpha",
      "Undefined type", "RGB with Alpha",
  };
  constexpr unsigned UNDEFINED_COLOR_TYPE = 1;
  // The cast makes a negative type a huge unsigned number, so one comparison rejects both ends of
  // the range.
  return names[(unsigned)color_type <= 6 ? (unsigned)color_type : UNDEFINED_COLOR_TYPE];
}

void format_time_text(char text[TIME_TEXT_SIZE], const chunk_time &time) {
  static const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Month 0 wraps round to "Dec" like every other out-of-range month. Written by
  // hand: snprintf would set up a stream for each image with a time.
  char *at = text;
  auto put_decimal = [&at](unsigned value) {
    char digits[MAX_DECIMAL_DIGITS];
    char *end = digits + sizeof digits;
    char *start = decimal_digits_before(end, value);
    memcpy(at, start, (size_t)(end - start));
    at += end - start;
  };
  auto put_two_digits = [&at](unsigned value) { // below 100
    *at++ = (char)('0' + value / 10);
    *at++ = (char)('0' + value % 10);
  };
  put_decimal(time.day % 32u);
  *at++ = ' ';
  // Month 1 gives index 0, "Jan". Only the three letters are copied, without their NUL.
  memcpy(at, month_names[(time.month + 11) % 12], 3);
  at += 3;
  *at++ = ' ';
  put_decimal(time.year);
  *at++ = ' ';
  put_two_digits(time.hour % 24u);
  *at++ = ':';
  put_two_digits(time.minute % 60u);
  *at++ = ':';
  // Modulo 61 keeps a leap second, 60, as it is.
  put_two_digits(time.second % 61u);
  // The sizeof counts the NUL, which is the only terminator the text gets.
  memcpy(at, " +0000", sizeof " +0000");
}

void buffer_put_scaled(output_buffer *out, uint64_t value, unsigned decimals) {
  uint64_t scale = 1;
  // The scale fits 64 bits up to 19 decimals.
  for (unsigned i = 0; i < decimals; ++i)
    scale *= 10;
  uint64_t fraction = value % scale;
  buffer_printf(out, "%" PRIu64, value / scale);
  // A zero fraction must leave here, since the loop below would never end on it.
  if (fraction == 0)
    return;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --decimals;
  }
  // The width restores leading zeros: 1050000 with 6 decimals leaves fraction 5 and decimals 2,
  // giving "1.05".
  buffer_printf(out, ".%0*" PRIu64, (int)decimals, fraction);
}

const char *srgb_intent_name(uint8_t intent) {
  static const char *const names[] = {"perceptual", "relative colorimetric", "saturation",
                                      "absolute colorimetric"};
  return intent < sizeof names / sizeof names[0] ? names[intent] : "unknown";
}

const char *credential_state_name(credential_state state) {
  switch (state) {
  case CREDENTIALS_MALFORMED:
    return "malformed";
  case CREDENTIALS_INVALID:
    return "invalid";
  case CREDENTIALS_UNCHECKED:
    return "unchecked";
  case CREDENTIALS_VALID:
    return "valid";
  case CREDENTIALS_TRUSTED:
    return "trusted";
  default:
    return "none";
  }
}

// The IPTC digital source types are URIs; their last segment is the code name.
const char *digital_source_type_code(const char *uri) {
  for (const char *prefix : {"http://cv.iptc.org/newscodes/digitalsourcetype/",
                             "https://cv.iptc.org/newscodes/digitalsourcetype/"})
    if (strncmp(uri, prefix, strlen(prefix)) == 0)
      return uri + strlen(prefix);
  // Null means neither prefix matched; a URI that is just the prefix gives an empty string
  // instead.
  return nullptr;
}

const char *const *channel_names(int colour_type, bool sixteen_bits, size_t *count) {
  static const char *const grey[] = {"grey"};
  static const char *const grey_alpha[] = {"grey", "alpha"};
  static const char *const rgb[] = {"red", "green", "blue"};
  static const char *const rgba[] = {"red", "green", "blue", "alpha"};
  if (colour_type == 0) {
    *count = 1;
    return grey;
  }
  if (colour_type == 4) {
    *count = sixteen_bits ? 1 : 2;
    return sixteen_bits ? grey : grey_alpha;
  }
  if (colour_type == 6) {
    *count = sixteen_bits ? 3 : 4;
    return sixteen_bits ? rgb : rgba;
  }
  *count = 3;
  // Types 2 and 3 both end here, a palette's colours being RGB too, as does any unknown type.
  return rgb;
}
