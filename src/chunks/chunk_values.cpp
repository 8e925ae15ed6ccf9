#include "chunk_values.h"

#include <cstdio>
#include <cstring>

#include "../png_reading/chunk_types.h"
#include "../png_reading/png_input.h"

namespace {

// The largest value of a PNG four-byte unsigned integer.
constexpr uint32_t MAX_PNG_INTEGER = 0x7fffffff;
// Chromaticities of cHRM are stored times 100,000, those of mDCV times 50,000.
constexpr uint32_t CHRM_ONE = 100000;
constexpr uint16_t MDCV_ONE = 50000;
constexpr uint8_t MAX_SRGB_INTENT = 3;
constexpr uint8_t PHYS_UNIT_METRE = 1;
// A compressed profile has at least a zlib header and its check value.
constexpr uint32_t ICCP_MIN_LENGTH = 3;

uint16_t read_be16(const unsigned char *bytes) {
  return (uint16_t)(bytes[0] << 8 | bytes[1]);
}

void check_png_integer(record_warnings *warnings, const unsigned char type_bytes[4],
                       uint32_t value, const char *what) {
  if (value > MAX_PNG_INTEGER)
    add_warning(warnings, type_bytes, WARNING_OUT_OF_RANGE, "%s %lu above 2^31-1", what, (unsigned long)value);
}

bool decode_cicp(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  cicp_values &cicp = record->values.cicp;
  cicp.colour_primaries = data[0];
  cicp.transfer_function = data[1];
  cicp.matrix_coefficients = data[2];
  cicp.full_range = data[3];
  if (cicp.matrix_coefficients != 0)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "matrix coefficients %u, 0 expected (RGB)",
                cicp.matrix_coefficients);
  if (cicp.full_range > 1)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "full range flag %u, 0 or 1 expected",
                cicp.full_range);
  return true;
}

bool decode_srgb(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  record->values.srgb.intent = data[0];
  if (data[0] > MAX_SRGB_INTENT)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "rendering intent %u out of range",
                data[0]);
  return true;
}

bool decode_gamma(image_record *record, const unsigned char *data, uint32_t,
                  const unsigned char type_bytes[4]) {
  record->values.gamma.gamma = read_be32(data);
  if (record->values.gamma.gamma == 0)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "gamma 0");
  check_png_integer(&record->warnings, type_bytes, record->values.gamma.gamma, "gamma");
  return true;
}

// The name ends at its NUL within the first 80 bytes; a method byte follows it.
bool decode_iccp(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char type_bytes[4]) {
  size_t looked_at = length < VALUE_READ_SIZE ? length : VALUE_READ_SIZE;
  const void *end = memchr(
      data, '\0', looked_at < MAX_PROFILE_NAME + 1 ? looked_at : MAX_PROFILE_NAME + 1);
  size_t name_length = end ? (size_t)(static_cast<const unsigned char *>(end) - data) : 0;
  if (end == nullptr || name_length == 0 || name_length + ICCP_MIN_LENGTH > length) {
    add_warning(&record->warnings, type_bytes, WARNING_BAD_KEYWORD,
                "no profile name of 1 to 79 bytes and profile after it; ignored");
    return false;
  }
  iccp_values &iccp = record->values.iccp;
  memcpy(iccp.name, data, name_length + 1);
  iccp.method = data[name_length + 1];
  iccp.compressed_size = length - (uint32_t)name_length - 2;
  if (iccp.method != 0)
    add_warning(&record->warnings, type_bytes, WARNING_UNKNOWN_COMPRESSION,
                "compression method %u, 0 expected",
                iccp.method);
  return true;
}

bool decode_chrm(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  bool above_one = false;
  for (size_t i = 0; i < 8; ++i) {
    record->values.chrm.points[i] = read_be32(data + 4 * i);
    above_one = above_one || record->values.chrm.points[i] > CHRM_ONE;
  }
  if (above_one)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "chromaticity above 1");
  return true;
}

bool decode_mdcv(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  mdcv_values &mdcv = record->values.mdcv;
  bool above_one = false;
  for (size_t i = 0; i < 8; ++i) {
    mdcv.points[i] = read_be16(data + 2 * i);
    above_one = above_one || mdcv.points[i] > MDCV_ONE;
  }
  mdcv.max_luminance = read_be32(data + 16);
  mdcv.min_luminance = read_be32(data + 20);
  if (above_one)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "chromaticity above 1");
  if (mdcv.min_luminance >= mdcv.max_luminance)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "minimum luminance not below the maximum luminance");
  check_png_integer(&record->warnings, type_bytes, mdcv.max_luminance,
                    "maximum luminance");
  return true;
}

bool decode_clli(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  clli_values &clli = record->values.clli;
  clli.max_content = read_be32(data);
  clli.max_frame_average = read_be32(data + 4);
  if (clli.max_frame_average > clli.max_content)
    add_warning(
        &record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
        "maximum frame-average light level above the maximum content light level");
  check_png_integer(&record->warnings, type_bytes, clli.max_content,
                    "maximum content light level");
  return true;
}

bool decode_actl(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  record->values.actl.frames = read_be32(data);
  record->values.actl.plays = read_be32(data + 4);
  if (record->values.actl.frames == 0)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "0 frames");
  check_png_integer(&record->warnings, type_bytes, record->values.actl.frames, "frames");
  check_png_integer(&record->warnings, type_bytes, record->values.actl.plays, "plays");
  return true;
}

bool decode_phys(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  phys_values &phys = record->values.phys;
  phys.x = read_be32(data);
  phys.y = read_be32(data + 4);
  phys.unit = data[8];
  if (phys.unit > PHYS_UNIT_METRE)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "unit %u out of range", phys.unit);
  if (phys.x == 0 || phys.y == 0)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "0 pixels per unit");
  check_png_integer(&record->warnings, type_bytes, phys.x, "pixels per unit, X axis,");
  check_png_integer(&record->warnings, type_bytes, phys.y, "pixels per unit, Y axis,");
  return true;
}

// How the PNG standard has a chunk type, and how the record takes it.
struct chunk_rule {
  uint32_t type;
  uint32_t length; // 0: any
  bool before_image_data;
  // Where the type's one chunk is recorded; null for the types that may repeat.
  chunk_place *(*place)(chunk_values *values);
  // Decodes the data of a chunk of a fixed length (iCCP: its first bytes); false
  // when it is left out. Null for the types that are only counted.
  bool (*decode)(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char type_bytes[4]);
};

const chunk_rule RULES[] = {
    {CHUNK_cICP, 4, true, [](chunk_values *m) { return &m->cicp.place; }, decode_cicp},
    {CHUNK_sRGB, 1, true, [](chunk_values *m) { return &m->srgb.place; }, decode_srgb},
    {CHUNK_gAMA, 4, true, [](chunk_values *m) { return &m->gamma.place; }, decode_gamma},
    {CHUNK_iCCP, 0, true, [](chunk_values *m) { return &m->iccp.place; }, decode_iccp},
    {CHUNK_cHRM, 32, true, [](chunk_values *m) { return &m->chrm.place; }, decode_chrm},
    {CHUNK_mDCV, 24, true, [](chunk_values *m) { return &m->mdcv.place; }, decode_mdcv},
    {CHUNK_cLLI, 8, true, [](chunk_values *m) { return &m->clli.place; }, decode_clli},
    {CHUNK_acTL, 8, true, [](chunk_values *m) { return &m->actl.place; }, decode_actl},
    {CHUNK_fcTL, 26, false, nullptr, nullptr},
    {CHUNK_pHYs, 9, true, [](chunk_values *m) { return &m->phys.place; }, decode_phys},
    {CHUNK_caBX, 0, false, nullptr, nullptr},
    {CHUNK_eXIf, 0, false, nullptr, nullptr}, // read by the EXIF block
};

const chunk_rule *rule_for(uint32_t type) {
  for (const chunk_rule &rule : RULES)
    if (rule.type == type)
      return &rule;
  return nullptr;
}

// The chunks that may repeat: fcTL is counted, caBX counted and measured.
void count_chunk(chunk_values &found, uint32_t type, uint32_t length, bool after_image) {
  if (type == CHUNK_fcTL) {
    ++found.frame_controls;
    return;
  }
  cabx_values &cabx = found.cabx;
  if (!cabx.place.present)
    cabx.place = chunk_place{true, after_image};
  ++cabx.count;
  cabx.size += length;
}

} // namespace

bool is_value_chunk(uint32_t type) {
  return rule_for(type) != nullptr;
}

size_t value_read_length(uint32_t type) {
  if (type == CHUNK_iCCP)
    return VALUE_READ_SIZE;
  const chunk_rule *rule = rule_for(type);
  return rule != nullptr && rule->type != CHUNK_fcTL ? rule->length : 0;
}

void store_chunk_value(image_record *record, const unsigned char type_bytes[4],
                       const unsigned char *data, uint32_t length, bool after_image) {
  uint32_t type = read_be32(type_bytes);
  const chunk_rule *rule = rule_for(type);
  record_warnings *warnings = &record->warnings;
  chunk_place *place = rule->place != nullptr ? rule->place(&record->values) : nullptr;
  if (place != nullptr && place->present) {
    add_warning(warnings, type_bytes, WARNING_DUPLICATE, "second chunk ignored");
    return;
  }
  if (rule->length != 0 && length != rule->length) {
    add_warning(warnings, type_bytes, WARNING_BAD_LENGTH, "length %lu, %lu expected; ignored",
                (unsigned long)length, (unsigned long)rule->length);
    return;
  }
  if (after_image && rule->before_image_data)
    add_warning(warnings, type_bytes, WARNING_MISPLACED, "after the image data");
  if (place == nullptr)
    count_chunk(record->values, type, length, after_image);
  else if (rule->decode(record, data, length, type_bytes))
    *place = chunk_place{true, after_image};
}

// What only the whole file shows: the frames acTL announces against the fcTL
// chunks found.
void finish_chunk_values(image_record *record) {
  static const unsigned char fctl[4] = {'f', 'c', 'T', 'L'};
  static const unsigned char actl[4] = {'a', 'c', 'T', 'L'};
  const chunk_values &values = record->values;
  if (!values.actl.place.present && values.frame_controls > 0)
    add_warning(&record->warnings, fctl, WARNING_INCONSISTENT, "%lu chunks without acTL",
                (unsigned long)values.frame_controls);
  else if (values.actl.place.present && values.actl.frames != values.frame_controls)
    add_warning(&record->warnings, actl, WARNING_INCONSISTENT, "%lu frames, %lu fcTL chunks",
                (unsigned long)values.actl.frames, (unsigned long)values.frame_controls);
}
