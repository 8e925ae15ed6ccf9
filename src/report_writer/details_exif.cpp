// The EXIF groups of the details view: each tag's stored value, for people.
// Numbers and rationals are shown exactly as stored, a rational that is no whole
// number with its decimal too (rounded to six places, exact when it has no
// more); units where the standard gives one; enumerations by their name after
// the number; GPS coordinates in degrees, minutes and seconds with their
// hemisphere, then in signed decimal degrees; texts as stored, through the
// terminal view. libexif's own renderings are the JSON record's "value" alone.
#include <charconv>
#include <cmath>
#include <cstring>

#include "../platform/text_encoding.h"
#include "common_texts.h"
#include "details_rendering.h"
#include "exif_values.h"

namespace {

// A value of more components lists this many, then says how many there are.
constexpr uint32_t MAX_SHOWN_COMPONENTS = 64;
// Undefined bytes up to this many are listed in hexadecimal; more are counted.
constexpr uint32_t MAX_SHOWN_BYTES = 16;
constexpr unsigned DECIMAL_PLACES = 6;
constexpr uint64_t DECIMAL_SCALE = 1000000; // 10^DECIMAL_PLACES
constexpr uint64_t CENTISECONDS_PER_DEGREE = 360000;
constexpr uint64_t CENTISECONDS_PER_MINUTE = 6000;
constexpr size_t CHARSET_PREFIX_SIZE = 8;

enum ifd_kind { IFD_IMAGE, IFD_EXIF, IFD_GPS, IFD_INTEROPERABILITY };

ifd_kind kind_of_ifd(const char *ifd) {
  if (strcmp(ifd, "EXIF") == 0)
    return IFD_EXIF;
  if (strcmp(ifd, "GPS") == 0)
    return IFD_GPS;
  if (strcmp(ifd, "Interoperability") == 0)
    return IFD_INTEROPERABILITY;
  return IFD_IMAGE; // IFD 0 and IFD 1 hold the same tags
}

struct rational {
  int64_t numerator, denominator;
};

rational rational_at(const exif_tag &tag, uint32_t index, bool big_endian) {
  const unsigned char *bytes = tag.data + (size_t)index * 8;
  if (tag.type == EXIF_SRATIONAL)
    return {exif_read_signed(bytes, 4, big_endian),
            exif_read_signed(bytes + 4, 4, big_endian)};
  return {(int64_t)exif_read_unsigned(bytes, 4, big_endian),
          (int64_t)exif_read_unsigned(bytes + 4, 4, big_endian)};
}

// The value in millionths, rounded half up; false for a zero denominator.
bool millionths(rational r, bool *negative, uint64_t *scaled) {
  if (r.denominator == 0)
    return false;
  *negative = (r.numerator < 0) != (r.denominator < 0);
  uint64_t n =
      r.numerator < 0 ? (uint64_t)0 - (uint64_t)r.numerator : (uint64_t)r.numerator;
  uint64_t d =
      r.denominator < 0 ? (uint64_t)0 - (uint64_t)r.denominator : (uint64_t)r.denominator;
  // Both below 2^32: neither product passes 2^64.
  uint64_t rest = n % d;
  *scaled = n / d * DECIMAL_SCALE + (rest * DECIMAL_SCALE * 2 + d) / (2 * d);
  return true;
}

// "0.8", "-0.333333", "72": the decimal of a rational with a denominator.
void put_decimal_fraction(output_buffer *out, rational r) {
  bool negative;
  uint64_t scaled;
  if (!millionths(r, &negative, &scaled))
    return;
  if (negative && scaled != 0)
    buffer_putc(out, '-');
  buffer_put_scaled(out, scaled, DECIMAL_PLACES);
}

void put_fraction(output_buffer *out, rational r) {
  buffer_put_signed(out, r.numerator);
  buffer_putc(out, '/');
  buffer_put_signed(out, r.denominator);
}

// A rational as stored, with the unit, and its decimal when it is no whole
// number: "72", "4/5 s (0.8 s)", "1/3 (0.333333)"; "1/0" as it stands.
void put_rational(output_buffer *out, rational r, const char *unit) {
  if (r.denominator != 0 && r.numerator % r.denominator == 0) {
    buffer_put_signed(out, r.numerator / r.denominator);
    buffer_puts(out, unit);
    return;
  }
  put_fraction(out, r);
  buffer_puts(out, unit);
  if (r.denominator == 0)
    return;
  buffer_puts(out, " (");
  put_decimal_fraction(out, r);
  buffer_puts(out, unit);
  buffer_putc(out, ')');
}

// A number shown as a decimal with its unit ("4.25 mm", "f/1.8"), the stored
// fraction after it when the decimal is rounded or the denominator is 0.
void put_measure(output_buffer *out, rational r, const char *prefix, const char *unit) {
  bool negative;
  uint64_t scaled;
  if (!millionths(r, &negative, &scaled)) {
    put_fraction(out, r);
    buffer_puts(out, unit);
    return;
  }
  buffer_puts(out, prefix);
  put_decimal_fraction(out, r);
  buffer_puts(out, unit);
  // Exact when the value times 10^6 is a whole number.
  uint64_t d =
      r.denominator < 0 ? (uint64_t)0 - (uint64_t)r.denominator : (uint64_t)r.denominator;
  uint64_t n =
      r.numerator < 0 ? (uint64_t)0 - (uint64_t)r.numerator : (uint64_t)r.numerator;
  if (n % d * DECIMAL_SCALE % d != 0) {
    buffer_puts(out, " (");
    put_fraction(out, r);
    buffer_putc(out, ')');
  }
}

void put_floating(output_buffer *out, double value) {
  char text[32];
  std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  buffer_append(out, text, (size_t)(end.ptr - text));
}

// One component of a numeric type as stored.
void put_component(output_buffer *out, const exif_tag &tag, uint32_t index,
                   bool big_endian) {
  uint32_t size = exif_component_size(tag.type);
  const unsigned char *bytes = tag.data + (size_t)index * size;
  switch (tag.type) {
  case EXIF_BYTE:
  case EXIF_SHORT:
  case EXIF_LONG:
    buffer_put_decimal(out, exif_read_unsigned(bytes, size, big_endian));
    break;
  case EXIF_SBYTE:
  case EXIF_SSHORT:
  case EXIF_SLONG:
    buffer_put_signed(out, exif_read_signed(bytes, size, big_endian));
    break;
  case EXIF_RATIONAL:
  case EXIF_SRATIONAL:
    put_rational(out, rational_at(tag, index, big_endian), "");
    break;
  default: // EXIF_FLOAT, EXIF_DOUBLE
    put_floating(out, exif_read_floating(bytes, tag.type, big_endian));
    break;
  }
}

void put_components(output_buffer *out, const exif_tag &tag, bool big_endian) {
  uint32_t shown = tag.count < MAX_SHOWN_COMPONENTS ? tag.count : MAX_SHOWN_COMPONENTS;
  bool rational = tag.type == EXIF_RATIONAL || tag.type == EXIF_SRATIONAL;
  for (uint32_t i = 0; i < shown; ++i) {
    if (i > 0)
      buffer_puts(out, rational ? ", " : " ");
    put_component(out, tag, i, big_endian);
  }
  if (shown < tag.count) {
    buffer_puts(out, " ... (");
    buffer_put_decimal(out, tag.count);
    buffer_puts(out, " values)");
  }
}

// The one whole number a tag of an enumeration holds (BYTE, SHORT or LONG, or a
// single undefined byte as FileSource and SceneType store theirs).
bool single_integer(const exif_tag &tag, bool big_endian, uint32_t *value) {
  if (tag.data == nullptr || tag.count != 1)
    return false;
  if (tag.type == EXIF_UNDEFINED && tag.data_size == 1) {
    *value = tag.data[0];
    return true;
  }
  if (!exif_has_components(tag) ||
      (tag.type != EXIF_BYTE && tag.type != EXIF_SHORT && tag.type != EXIF_LONG))
    return false;
  *value =
      (uint32_t)exif_read_unsigned(tag.data, exif_component_size(tag.type), big_endian);
  return true;
}

struct enum_name {
  uint32_t value;
  const char *name;
};

// The names of each enumeration, by the EXIF standard's words.
constexpr enum_name ORIENTATION[] = {{1, "horizontal, normal"},
                                     {2, "mirror horizontal"},
                                     {3, "rotate 180"},
                                     {4, "mirror vertical"},
                                     {5, "mirror horizontal and rotate 270 CW"},
                                     {6, "rotate 90 CW"},
                                     {7, "mirror horizontal and rotate 90 CW"},
                                     {8, "rotate 270 CW"}};
constexpr enum_name RESOLUTION_UNIT[] = {{1, "none"}, {2, "inches"}, {3, "cm"}};
constexpr enum_name COMPRESSION[] = {{1, "uncompressed"}, {6, "JPEG, old-style"}};
constexpr enum_name YCBCR_POSITIONING[] = {{1, "centered"}, {2, "co-sited"}};
constexpr enum_name EXPOSURE_PROGRAM[] = {{0, "not defined"},
                                          {1, "manual"},
                                          {2, "program AE"},
                                          {3, "aperture-priority AE"},
                                          {4, "shutter speed priority AE"},
                                          {5, "creative (slow speed)"},
                                          {6, "action (high speed)"},
                                          {7, "portrait"},
                                          {8, "landscape"},
                                          {9, "bulb"}};
constexpr enum_name METERING_MODE[] = {
    {0, "unknown"}, {1, "average"},    {2, "center-weighted average"},
    {3, "spot"},    {4, "multi-spot"}, {5, "multi-segment"},
    {6, "partial"}, {255, "other"}};
constexpr enum_name LIGHT_SOURCE[] = {{0, "unknown"},
                                      {1, "daylight"},
                                      {2, "fluorescent"},
                                      {3, "tungsten (incandescent)"},
                                      {4, "flash"},
                                      {9, "fine weather"},
                                      {10, "cloudy"},
                                      {11, "shade"},
                                      {12, "daylight fluorescent"},
                                      {13, "day white fluorescent"},
                                      {14, "cool white fluorescent"},
                                      {15, "white fluorescent"},
                                      {16, "warm white fluorescent"},
                                      {17, "standard light A"},
                                      {18, "standard light B"},
                                      {19, "standard light C"},
                                      {20, "D55"},
                                      {21, "D65"},
                                      {22, "D75"},
                                      {23, "D50"},
                                      {24, "ISO studio tungsten"},
                                      {255, "other"}};
constexpr enum_name COLOR_SPACE[] = {
    {1, "sRGB"}, {2, "Adobe RGB"}, {0xffff, "uncalibrated"}};
constexpr enum_name SENSING_METHOD[] = {{1, "not defined"},
                                        {2, "one-chip color area"},
                                        {3, "two-chip color area"},
                                        {4, "three-chip color area"},
                                        {5, "color sequential area"},
                                        {7, "trilinear"},
                                        {8, "color sequential linear"}};
constexpr enum_name FILE_SOURCE[] = {
    {1, "film scanner"}, {2, "reflection print scanner"}, {3, "digital camera"}};
constexpr enum_name SCENE_TYPE[] = {{1, "directly photographed"}};
constexpr enum_name CUSTOM_RENDERED[] = {{0, "normal"}, {1, "custom"}};
constexpr enum_name EXPOSURE_MODE[] = {{0, "auto"}, {1, "manual"}, {2, "auto bracket"}};
constexpr enum_name WHITE_BALANCE[] = {{0, "auto"}, {1, "manual"}};
constexpr enum_name SCENE_CAPTURE_TYPE[] = {
    {0, "standard"}, {1, "landscape"}, {2, "portrait"}, {3, "night"}};
constexpr enum_name GAIN_CONTROL[] = {{0, "none"},
                                      {1, "low gain up"},
                                      {2, "high gain up"},
                                      {3, "low gain down"},
                                      {4, "high gain down"}};
constexpr enum_name CONTRAST[] = {{0, "normal"}, {1, "low"}, {2, "high"}};
constexpr enum_name SHARPNESS[] = {{0, "normal"}, {1, "soft"}, {2, "hard"}};
constexpr enum_name SUBJECT_DISTANCE_RANGE[] = {
    {0, "unknown"}, {1, "macro"}, {2, "close"}, {3, "distant"}};
constexpr enum_name ALTITUDE_REF[] = {{0, "above sea level"}, {1, "below sea level"}};
constexpr enum_name GPS_DIFFERENTIAL[] = {{0, "no correction"},
                                          {1, "differential corrected"}};

struct enumeration {
  const enum_name *names;
  size_t count;
};

template <size_t count> constexpr enumeration names_of(const enum_name (&names)[count]) {
  return {names, count};
}

// The enumeration a tag takes its names from; none for the others.
enumeration enumeration_of(ifd_kind ifd, uint16_t id) {
  switch (ifd) {
  case IFD_IMAGE:
    switch (id) {
    case 0x0103:
      return names_of(COMPRESSION);
    case 0x0112:
      return names_of(ORIENTATION);
    case 0x0128:
      return names_of(RESOLUTION_UNIT);
    case 0x0213:
      return names_of(YCBCR_POSITIONING);
    }
    break;
  case IFD_EXIF:
    switch (id) {
    case 0x8822:
      return names_of(EXPOSURE_PROGRAM);
    case 0x9207:
      return names_of(METERING_MODE);
    case 0x9208:
      return names_of(LIGHT_SOURCE);
    case 0xa001:
      return names_of(COLOR_SPACE);
    case 0xa210:
      return names_of(RESOLUTION_UNIT);
    case 0xa217:
      return names_of(SENSING_METHOD);
    case 0xa300:
      return names_of(FILE_SOURCE);
    case 0xa301:
      return names_of(SCENE_TYPE);
    case 0xa401:
      return names_of(CUSTOM_RENDERED);
    case 0xa402:
      return names_of(EXPOSURE_MODE);
    case 0xa403:
      return names_of(WHITE_BALANCE);
    case 0xa406:
      return names_of(SCENE_CAPTURE_TYPE);
    case 0xa407:
      return names_of(GAIN_CONTROL);
    case 0xa408:
    case 0xa409: // Saturation's words are Contrast's
      return names_of(CONTRAST);
    case 0xa40a:
      return names_of(SHARPNESS);
    case 0xa40c:
      return names_of(SUBJECT_DISTANCE_RANGE);
    }
    break;
  case IFD_GPS:
    if (id == 0x0005)
      return names_of(ALTITUDE_REF);
    if (id == 0x001e)
      return names_of(GPS_DIFFERENTIAL);
    break;
  case IFD_INTEROPERABILITY:
    break;
  }
  return {nullptr, 0};
}

// "6 (rotate 90 CW)", "9 (unknown value)".
void put_enumerated(output_buffer *out, uint32_t value, enumeration e) {
  buffer_put_decimal(out, value);
  buffer_puts(out, " (");
  const char *name = "unknown value";
  for (size_t i = 0; i < e.count; ++i)
    if (e.names[i].value == value)
      name = e.names[i].name;
  buffer_puts(out, name);
  buffer_putc(out, ')');
}

// The Flash tag's bits in words: "25 (auto, fired)", "16 (off, did not fire)".
void put_flash(output_buffer *out, uint32_t value) {
  static const char *const modes[] = {nullptr, "on", "off", "auto"};
  static const char *const returns[] = {nullptr, nullptr, "return not detected",
                                        "return detected"};
  buffer_put_decimal(out, value);
  buffer_puts(out, " (");
  const char *parts[5];
  size_t count = 0;
  if (const char *mode = modes[value >> 3 & 3])
    parts[count++] = mode;
  if (value & 0x20) {
    parts[count++] = "no flash function";
  } else if (value == 0) {
    parts[count++] = "no flash";
  } else {
    parts[count++] = value & 1 ? "fired" : "did not fire";
    if (value & 0x40)
      parts[count++] = "red-eye reduction";
    if (const char *detected = returns[value >> 1 & 3])
      parts[count++] = detected;
  }
  for (size_t i = 0; i < count; ++i) {
    if (i > 0)
      buffer_puts(out, ", ");
    buffer_puts(out, parts[i]);
  }
  buffer_putc(out, ')');
}

// ExifVersion and its kind, stored as four digits: "0232" is 2.32.
bool put_version(output_buffer *out, const exif_tag &tag) {
  const unsigned char *v = tag.data;
  if (v == nullptr || tag.data_size != 4)
    return false;
  for (size_t i = 0; i < 4; ++i)
    if (v[i] < '0' || v[i] > '9')
      return false;
  buffer_put_decimal(out, (uint64_t)(v[0] - '0') * 10 + (v[1] - '0'));
  buffer_putc(out, '.');
  buffer_append(out, v + 2, 2);
  return true;
}

// ComponentsConfiguration: "1 2 3 0 (Y, Cb, Cr, -)".
bool put_components_configuration(output_buffer *out, const exif_tag &tag) {
  static const char *const names[] = {"-", "Y", "Cb", "Cr", "R", "G", "B"};
  if (tag.data == nullptr || tag.data_size != 4)
    return false;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0)
      buffer_putc(out, ' ');
    buffer_put_decimal(out, tag.data[i]);
  }
  buffer_puts(out, " (");
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0)
      buffer_puts(out, ", ");
    buffer_puts(out, tag.data[i] < 7 ? names[tag.data[i]] : "?");
  }
  buffer_putc(out, ')');
  return true;
}

// The three rationals of a coordinate or a time, each with a denominator.
bool three_rationals(const exif_tag &tag, bool big_endian, rational parts[3]) {
  if (tag.type != EXIF_RATIONAL || tag.count != 3 || !exif_has_components(tag))
    return false;
  for (uint32_t i = 0; i < 3; ++i) {
    parts[i] = rational_at(tag, i, big_endian);
    if (parts[i].denominator == 0)
      return false;
  }
  return true;
}

// The hemisphere letter its reference tag gives a coordinate: N, S, E or W.
char hemisphere(const exif_tags &exif, uint16_t reference_id) {
  for (size_t i = 0; i < exif.tag_count; ++i) {
    const exif_tag &tag = exif.tags[i];
    if (tag.id == reference_id && tag.text != nullptr && strcmp(tag.ifd, "GPS") == 0) {
      char letter = tag.text[0];
      if (letter == 'N' || letter == 'S' || letter == 'E' || letter == 'W')
        return letter;
    }
  }
  return '\0';
}

void put_padded_pair(output_buffer *out, uint64_t value) {
  char digits[2] = {(char)('0' + value / 10 % 10), (char)('0' + value % 10)};
  buffer_append(out, digits, 2);
}

// "2 deg 21' 7.92" E (2.352200)": the seconds to hundredths, the decimal degrees
// to millionths, negative to the south and west.
bool put_coordinate(output_buffer *out, const exif_tags &exif, const exif_tag &tag,
                    uint16_t reference_id) {
  rational parts[3];
  if (!three_rationals(tag, exif.big_endian, parts))
    return false;
  double degrees = (double)parts[0].numerator / (double)parts[0].denominator +
                   (double)parts[1].numerator / (double)parts[1].denominator / 60 +
                   (double)parts[2].numerator / (double)parts[2].denominator / 3600;
  auto centiseconds = (uint64_t)llround(degrees * (double)CENTISECONDS_PER_DEGREE);
  buffer_put_decimal(out, centiseconds / CENTISECONDS_PER_DEGREE);
  buffer_puts(out, " deg ");
  buffer_put_decimal(out, centiseconds / CENTISECONDS_PER_MINUTE % 60);
  buffer_puts(out, "' ");
  uint64_t seconds = centiseconds % CENTISECONDS_PER_MINUTE;
  buffer_put_decimal(out, seconds / 100);
  buffer_putc(out, '.');
  put_padded_pair(out, seconds % 100);
  buffer_putc(out, '"');
  char letter = hemisphere(exif, reference_id);
  if (letter != '\0') {
    buffer_putc(out, ' ');
    buffer_putc(out, letter);
  }
  buffer_puts(out, " (");
  auto micro = (uint64_t)llround(degrees * (double)DECIMAL_SCALE);
  if ((letter == 'S' || letter == 'W') && micro != 0)
    buffer_putc(out, '-');
  buffer_put_decimal(out, micro / DECIMAL_SCALE);
  buffer_putc(out, '.');
  char fraction[DECIMAL_PLACES];
  uint64_t rest = micro % DECIMAL_SCALE;
  for (size_t i = DECIMAL_PLACES; i-- > 0; rest /= 10)
    fraction[i] = (char)('0' + rest % 10);
  buffer_append(out, fraction, sizeof fraction);
  buffer_putc(out, ')');
  return true;
}

// GPSTimeStamp, "09:30:05" (UTC), a fraction of a second as stored after it.
bool put_gps_time(output_buffer *out, const exif_tag &tag, bool big_endian) {
  rational parts[3];
  if (!three_rationals(tag, big_endian, parts))
    return false;
  constexpr int64_t TWO_DIGITS = 100;
  for (size_t i = 0; i < 3; ++i)
    if (parts[i].numerator / parts[i].denominator >= TWO_DIGITS)
      return false; // no time of day: the numbers as stored
  for (size_t i = 0; i < 2; ++i) {
    if (parts[i].numerator % parts[i].denominator != 0)
      return false;
    put_padded_pair(out, (uint64_t)(parts[i].numerator / parts[i].denominator));
    buffer_putc(out, ':');
  }
  if (parts[2].numerator / parts[2].denominator < 10)
    buffer_putc(out, '0');
  put_decimal_fraction(out, parts[2]);
  buffer_puts(out, " UTC");
  return true;
}

// An APEX value as stored, then what it means: "49471/7102 (6.965784, 1/125 s)",
// "2 (f/2.0)".
void put_apex(output_buffer *out, rational r, bool shutter) {
  constexpr double LONGEST_APEX = 64; // beyond, 2^v is no camera setting
  bool whole = r.numerator % r.denominator == 0;
  if (whole) {
    buffer_put_signed(out, r.numerator / r.denominator);
  } else {
    put_fraction(out, r);
  }
  double value = (double)r.numerator / (double)r.denominator;
  if (!(std::fabs(value) < LONGEST_APEX)) {
    if (!whole) {
      buffer_puts(out, " (");
      put_decimal_fraction(out, r);
      buffer_putc(out, ')');
    }
    return;
  }
  buffer_puts(out, " (");
  if (!whole) {
    put_decimal_fraction(out, r);
    buffer_puts(out, ", ");
  }
  double seconds = std::pow(2, -value);
  if (!shutter)
    buffer_printf(out, "f/%.1f)", std::pow(2, value / 2));
  else if (seconds < 1)
    buffer_printf(out, "1/%.0f s)", 1 / seconds);
  else if (seconds == std::floor(seconds))
    buffer_printf(out, "%.0f s)", seconds);
  else
    buffer_printf(out, "%.1f s)", seconds);
}

// The single rational of a tag, when it has one.
bool single_rational(const exif_tag &tag, bool big_endian, rational *r) {
  if ((tag.type != EXIF_RATIONAL && tag.type != EXIF_SRATIONAL) || tag.count != 1 ||
      !exif_has_components(tag))
    return false;
  *r = rational_at(tag, 0, big_endian);
  return true;
}

// Whether the bytes are printable ASCII, trailing NULs aside; *length is theirs.
bool printable(const unsigned char *bytes, size_t size, size_t *length) {
  while (size > 0 && bytes[size - 1] == '\0')
    --size;
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] < 0x20 || bytes[i] > 0x7e)
      return false;
  *length = size;
  return size > 0;
}

// Bytes of no number: a text when they read as one, else "01 02 ff (hex)" when
// they are few, or their count.
void put_undefined(const details_output &d, const unsigned char *bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  size_t length;
  if (printable(bytes, size, &length)) {
    buffer_append(d.out, bytes, length); // printable: safe on a terminal
    return;
  }
  if (size == 0 || size > MAX_SHOWN_BYTES) {
    buffer_put_decimal(d.out, size);
    buffer_puts(d.out, " bytes of binary data");
    return;
  }
  for (size_t i = 0; i < size; ++i) {
    char pair[3] = {' ', digits[bytes[i] >> 4], digits[bytes[i] & 0x0f]};
    buffer_append(d.out, i == 0 ? pair + 1 : pair, i == 0 ? 2 : 3);
  }
  buffer_puts(d.out, " (hex)");
}

// The Windows tags (XPTitle to XPSubject): UTF-16, little-endian whatever the
// block's order, in BYTEs; shown as UTF-8 a piece at a time, a surrogate pair
// never split, a lone surrogate as U+FFFD, the NULs that end it left out.
void put_utf16_text(const details_output &d, const exif_tag &tag) {
  constexpr size_t PIECE_UNITS = 128;
  char piece[PIECE_UNITS * MAX_UTF8_SEQUENCE + 1];
  size_t units = tag.data_size / 2;
  while (units > 0 && tag.data[2 * units - 2] == 0 && tag.data[2 * units - 1] == 0)
    --units;
  for (size_t i = 0; i < units;) {
    size_t used = 0;
    for (size_t end = i + PIECE_UNITS; i < units && i < end;) {
      uint32_t code = utf16_code_point(tag.data, units, false, &i);
      if (code == 0)
        code = 0xfffd; // a NUL inside the text would end the piece
      used += encode_utf8(code, piece + used);
    }
    piece[used] = '\0';
    details_value(d, piece, SHOWN_UTF_8);
  }
}

// A text of the block: "ASCII" texts as stored (UTF-8 when they are, else
// Latin-1), a UserComment in UTF-8 from its charset.
void put_text(const details_output &d, const exif_tag &tag) {
  bool converted = tag.charset != nullptr && strcmp(tag.charset, "UNICODE") == 0;
  details_value(d, tag.text, converted ? SHOWN_UTF_8 : SHOWN_PNG_TEXT);
}

// The forms of the tags that have one of their own; false leaves the tag to the
// form of its type.
bool put_tag_form(const details_output &d, const exif_tags &exif, const exif_tag &tag) {
  output_buffer *out = d.out;
  bool big_endian = exif.big_endian;
  ifd_kind ifd = kind_of_ifd(tag.ifd);
  uint32_t number;
  rational r;
  enumeration names = enumeration_of(ifd, tag.id);
  if (names.names != nullptr && single_integer(tag, big_endian, &number)) {
    put_enumerated(out, number, names);
    return true;
  }
  if (ifd == IFD_EXIF) {
    switch (tag.id) {
    case 0x829a: // ExposureTime
      if (!single_rational(tag, big_endian, &r))
        return false;
      put_rational(out, r, " s");
      return true;
    case 0x829d: // FNumber
      if (!single_rational(tag, big_endian, &r))
        return false;
      put_measure(out, r, "f/", "");
      return true;
    case 0x9201: // ShutterSpeedValue, in APEX: 2^-v seconds
    case 0x9202: // ApertureValue, in APEX: f/2^(v/2)
    case 0x9205: // MaxApertureValue
      if (!single_rational(tag, big_endian, &r) || r.denominator == 0)
        return false;
      put_apex(out, r, tag.id == 0x9201);
      return true;
    case 0x9204: // ExposureBiasValue
      if (!single_rational(tag, big_endian, &r))
        return false;
      put_rational(out, r, " EV");
      return true;
    case 0x9206: // SubjectDistance
    case 0x920a: // FocalLength
      if (!single_rational(tag, big_endian, &r))
        return false;
      put_measure(out, r, "", tag.id == 0x920a ? " mm" : " m");
      return true;
    case 0xa405: // FocalLengthIn35mmFilm
      if (!single_integer(tag, big_endian, &number) || tag.type == EXIF_UNDEFINED)
        return false;
      buffer_put_decimal(out, number);
      buffer_puts(out, " mm");
      return true;
    case 0x9209: // Flash
      if (!single_integer(tag, big_endian, &number) || tag.type == EXIF_UNDEFINED)
        return false;
      put_flash(out, number);
      return true;
    case 0x9000: // ExifVersion
    case 0xa000: // FlashpixVersion
      return tag.type == EXIF_UNDEFINED && put_version(out, tag);
    case 0x9101: // ComponentsConfiguration
      return tag.type == EXIF_UNDEFINED && put_components_configuration(out, tag);
    case 0x9286: // UserComment
      if (tag.charset != nullptr && strcmp(tag.charset, "JIS") == 0) {
        buffer_puts(out, "JIS text of ");
        buffer_put_decimal(out, tag.size - CHARSET_PREFIX_SIZE);
        buffer_puts(out, " bytes");
        return true;
      }
      return false;
    }
  } else if (ifd == IFD_GPS) {
    switch (tag.id) {
    case 0x0002: // GPSLatitude, its reference before it
    case 0x0004: // GPSLongitude
    case 0x0014: // GPSDestLatitude
    case 0x0016: // GPSDestLongitude
      return put_coordinate(out, exif, tag, (uint16_t)(tag.id - 1));
    case 0x0006: // GPSAltitude
      if (!single_rational(tag, big_endian, &r))
        return false;
      put_measure(out, r, "", " m");
      return true;
    case 0x0007: // GPSTimeStamp
      return put_gps_time(out, tag, big_endian);
    }
  } else if (ifd == IFD_IMAGE && tag.id >= 0x9c9b && tag.id <= 0x9c9f) { // XPTitle...
    if (tag.type != EXIF_BYTE || tag.data == nullptr || tag.data_size % 2 != 0)
      return false;
    put_utf16_text(d, tag);
    return true;
  } else if (ifd == IFD_INTEROPERABILITY && tag.id == 0x0002) { // its version
    return tag.type == EXIF_UNDEFINED && put_version(out, tag);
  }
  return false;
}

// The value of a tag: its own form, else its text, its numbers or its bytes.
void put_tag_value(const details_output &d, const exif_tags &exif, const exif_tag &tag) {
  if (put_tag_form(d, exif, tag))
    return;
  if (tag.text != nullptr) {
    put_text(d, tag);
  } else if (exif_has_components(tag)) {
    put_components(d.out, tag, exif.big_endian);
  } else if (tag.data != nullptr) {
    put_undefined(d, tag.data, tag.data_size);
  } else {
    buffer_puts(d.out, "left out");
  }
}

// The IFD's group title.
const char *exif_group_title(const char *ifd) {
  switch (kind_of_ifd(ifd)) {
  case IFD_IMAGE:
    return strcmp(ifd, "1") == 0 ? "EXIF: IFD1" : "EXIF: IFD0";
  case IFD_EXIF:
    return "EXIF: EXIF IFD";
  case IFD_GPS:
    return "EXIF: GPS IFD";
  default:
    return "EXIF: Interoperability IFD";
  }
}

} // namespace

void details_exif(const details_output &d, const exif_tags &exif) {
  const char *first_title =
      exif.tag_count > 0 ? exif_group_title(exif.tags[0].ifd) : exif_group_title("0");
  details_group(d, first_title);
  details_key(d, "EXIF Block");
  buffer_put_decimal(d.out, exif.size);
  buffer_puts(d.out, " bytes, ");
  buffer_put_decimal(d.out, exif.tag_count);
  buffer_puts(d.out, " tags");
  if (exif.place.after_image)
    buffer_puts(d.out, " (after the image data)");
  buffer_putc(d.out, '\n');
  if (exif.error[0] != '\0')
    details_text_line(d, "EXIF Error", exif.error);
  const exif_thumbnail &thumbnail = exif.thumbnail;
  if (thumbnail.present) {
    details_key(d, "Thumbnail");
    if (thumbnail.has_size) {
      buffer_put_decimal(d.out, thumbnail.size);
      buffer_puts(d.out, " bytes");
      buffer_puts(d.out, thumbnail.jpeg ? ", JPEG" : "");
      buffer_puts(d.out, thumbnail.has_offset ? "" : ", no offset");
    } else {
      buffer_puts(d.out, "at byte ");
      buffer_put_decimal(d.out, thumbnail.offset);
      buffer_puts(d.out, ", no length");
    }
    buffer_putc(d.out, '\n');
  }
  for (size_t i = 0; i < exif.tag_count; ++i) {
    const exif_tag &tag = exif.tags[i];
    details_group(d, exif_group_title(tag.ifd));
    details_key(d, tag.name);
    if (!d.state->measuring)
      put_tag_value(d, exif, tag);
    if (tag.cut) {
      buffer_puts(d.out, " (cut; ");
      buffer_put_decimal(d.out, tag.size);
      buffer_puts(d.out, " bytes stored)");
    }
    buffer_putc(d.out, '\n');
  }
}
