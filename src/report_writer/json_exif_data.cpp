// The stored values of EXIF tags in the JSON record: exact, as the block holds
// them, beside libexif's text for people.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "exif_values.h"
#include "json_rendering.h"

namespace {

// The EXIF type names, by type number (none for 0).
constexpr std::string_view TYPE_NAMES[] = {
    "",          "BYTE",   "ASCII", "SHORT",     "LONG",  "RATIONAL", "SBYTE",
    "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE"};

// Whole numbers below this have no shorter form than their digits, so their
// digits are what the shortest form of the double is.
constexpr double DIGITS_ARE_SHORTEST = 100000;

// A camera's rationals are mostly decimals of a few places (0.008, 2.8). Such a
// value v between these bounds, not whole, is m / 10^p for the fewest places p
// at which the nearest whole m of v * 10^p divides back to v: the numbers that
// read back as v span less than 1 at p places, so m is the one candidate there,
// and no shorter decimal reads back (its m would have been found at fewer
// places). Between the bounds the plain form is as short as the exponent form
// or shorter, which is the one the shortest conversion then writes.
constexpr double SHORT_DECIMAL_LEAST = 1e-3;
constexpr int SHORT_DECIMAL_PLACES = 6;
constexpr double POWERS_OF_TEN[SHORT_DECIMAL_PLACES + 1] = {1,   10,  100, 1e3,
                                                            1e4, 1e5, 1e6};

// Writes value as such a decimal; false when it is none.
bool write_short_decimal(output_buffer *out, double value) {
  double magnitude = std::fabs(value);
  if (!(magnitude >= SHORT_DECIMAL_LEAST && magnitude < DIGITS_ARE_SHORTEST))
    return false;
  for (int places = 1; places <= SHORT_DECIMAL_PLACES; ++places) {
    double whole = std::nearbyint(magnitude * POWERS_OF_TEN[places]);
    if (whole / POWERS_OF_TEN[places] != magnitude)
      continue;
    uint64_t digits = (uint64_t)whole;
    auto scale = (uint64_t)POWERS_OF_TEN[places];
    char text[MAX_DECIMAL_DIGITS + SHORT_DECIMAL_PLACES + 2];
    char *end = text + sizeof text;
    char *start = end;
    uint64_t fraction = digits % scale; // its places digits, leading zeros too
    for (int i = 0; i < places; ++i, fraction /= 10)
      *--start = (char)('0' + fraction % 10);
    *--start = '.';
    start = decimal_digits_before(start, digits / scale);
    if (value < 0)
      *--start = '-';
    buffer_append(out, start, (size_t)(end - start));
    return true;
  }
  return false;
}

// A double as the shortest decimal that reads back as the same double; null when
// it is no finite number, which JSON cannot hold.
void write_double(output_buffer *out, double value) {
  if (!std::isfinite(value)) {
    buffer_puts(out, "null");
    return;
  }
  if (std::fabs(value) < DIGITS_ARE_SHORTEST && value == std::trunc(value) &&
      !(value == 0 && std::signbit(value))) {
    buffer_put_signed(out, (int64_t)value);
    return;
  }
  if (write_short_decimal(out, value))
    return;
  char text[32];
  std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  buffer_append(out, text, (size_t)(end.ptr - text));
}

void write_component(output_buffer *out, uint16_t type, const unsigned char *bytes,
                     bool big_endian) {
  switch (type) {
  case EXIF_BYTE:
  case EXIF_SHORT:
  case EXIF_LONG:
    buffer_put_decimal(out,
                       exif_read_unsigned(bytes, exif_component_size(type), big_endian));
    break;
  case EXIF_SBYTE:
  case EXIF_SSHORT:
  case EXIF_SLONG:
    buffer_put_signed(out,
                      exif_read_signed(bytes, exif_component_size(type), big_endian));
    break;
  case EXIF_RATIONAL:
  case EXIF_SRATIONAL: {
    bool is_signed = type == EXIF_SRATIONAL;
    int64_t numerator = is_signed ? exif_read_signed(bytes, 4, big_endian)
                                  : (int64_t)exif_read_unsigned(bytes, 4, big_endian);
    int64_t denominator = is_signed
                              ? exif_read_signed(bytes + 4, 4, big_endian)
                              : (int64_t)exif_read_unsigned(bytes + 4, 4, big_endian);
    buffer_puts(out, "{\"numerator\":");
    buffer_put_signed(out, numerator);
    buffer_puts(out, ",\"denominator\":");
    buffer_put_signed(out, denominator);
    buffer_puts(out, ",\"decimal\":");
    if (denominator == 0)
      buffer_puts(out, "null");
    else
      write_double(out, (double)numerator / (double)denominator);
    buffer_putc(out, '}');
    break;
  }
  default: // EXIF_FLOAT, EXIF_DOUBLE
    write_double(out, exif_read_floating(bytes, type, big_endian));
    break;
  }
}

void write_hex(output_buffer *out, const unsigned char *bytes, uint32_t size) {
  static const char digits[] = "0123456789abcdef";
  buffer_putc(out, '"');
  for (uint32_t i = 0; i < size; ++i) {
    char pair[2] = {digits[bytes[i] >> 4], digits[bytes[i] & 0x0f]};
    buffer_append(out, pair, sizeof pair);
  }
  buffer_putc(out, '"');
}

// The stored value under a key of its kind, so that every key keeps one JSON type:
// "text" (a string), "numbers" and "rationals" (arrays, one member a component),
// or "hex" (a string of hexadecimal digits) for the rest.
void write_data(output_buffer *out, const exif_tag &tag, bool big_endian) {
  if (tag.text != nullptr) {
    buffer_puts(out, ",\"text\":");
    // Text that is no UTF-8 (Latin-1, say) keeps its bytes beside it.
    bool utf8 = json_string_of_length(out, tag.text, tag.text_length, JSON_UTF_8);
    if (tag.data != nullptr && !utf8) {
      buffer_puts(out, ",\"hex\":");
      write_hex(out, tag.data, tag.data_size);
    }
    return;
  }
  uint32_t size = exif_component_size(tag.type);
  bool components = size != 0 && tag.type != EXIF_ASCII && tag.type != EXIF_UNDEFINED &&
                    (uint64_t)size * tag.count == tag.data_size;
  if (!components) {
    buffer_puts(out, ",\"hex\":");
    write_hex(out, tag.data, tag.data_size);
    return;
  }
  bool rational = tag.type == EXIF_RATIONAL || tag.type == EXIF_SRATIONAL;
  buffer_puts(out, rational ? ",\"rationals\":[" : ",\"numbers\":[");
  for (uint32_t i = 0; i < tag.count; ++i) {
    if (i > 0)
      buffer_putc(out, ',');
    write_component(out, tag.type, tag.data + (size_t)i * size, big_endian);
  }
  buffer_putc(out, ']');
}

} // namespace

void json_exif_data(output_buffer *out, const exif_tag &tag, bool big_endian) {
  if (tag.type != 0 && tag.type < sizeof TYPE_NAMES / sizeof TYPE_NAMES[0]) {
    std::string_view name = TYPE_NAMES[tag.type];
    buffer_puts(out, ",\"type\":\"");
    buffer_append(out, name.data(), name.size());
    buffer_putc(out, '"');
  } else {
    buffer_puts(out, ",\"type\":");
    buffer_put_decimal(out, tag.type);
  }
  buffer_puts(out, ",\"count\":");
  buffer_put_decimal(out, tag.count);
  if (tag.charset != nullptr) {
    buffer_puts(out, ",\"charset\":\"");
    buffer_puts(out, tag.charset);
    buffer_putc(out, '"');
  }
  if (tag.cut) // a limit cut it: how much there is
    buffer_printf(out, ",\"cut\":true,\"size\":%lu", (unsigned long)tag.size);
  if (tag.text == nullptr && tag.data == nullptr)
    return; // a limit left the data out: the type and count alone
  write_data(out, tag, big_endian);
}
