/*
 * Checks and decodes the ancillary PNG chunks that describe an image's colour, density, animation
 * and profile, and gathers warnings about them. A caller asks whether a type belongs here and how
 * many data bytes to supply, then hands those over to be tested against a rule table and either
 * decoded into the store or counted. An odd value is kept and warned about, while a duplicate or a
 * chunk of the wrong length is left out. Writing comes after the last chunk, since the EXIF tags
 * and the frame count can still add warnings, and the store is released after that.
 */
#include "metadata_chunks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "chunk_types.h"
#include "png_input.h"

namespace {

// How the PNG standard has a chunk type: its data length (0: any), whether one is
// allowed at most, and whether it belongs before the image data.
struct chunk_rule {
  uint32_t type;
  uint32_t length;
  bool once;
  bool before_image_data;
};

// A length other than 0 is compared exactly before decoding, which is what lets the decoders read
// at fixed offsets: cHRM's 32 bytes are eight values of four bytes, mDCV's 24 are eight of two and
// two of four.
const chunk_rule RULES[] = {
    {CHUNK_cICP, 4, true, true},    {CHUNK_sRGB, 1, true, true},
    {CHUNK_gAMA, 4, true, true},    {CHUNK_iCCP, 0, true, true},
    {CHUNK_cHRM, 32, true, true},   {CHUNK_mDCV, 24, true, true},
    {CHUNK_cLLI, 8, true, true},    {CHUNK_acTL, 8, true, true},
    {CHUNK_fcTL, 26, false, false}, {CHUNK_pHYs, 9, true, true},
    {CHUNK_caBX, 0, false, false},  {CHUNK_eXIf, 0, true, false},
};

const chunk_rule *rule_for(uint32_t type) {
  for (const chunk_rule &rule : RULES)
    if (rule.type == type)
      return &rule;
  return nullptr;
}

// The largest value of a PNG four-byte unsigned integer.
constexpr uint32_t MAX_PNG_INTEGER = 0x7fffffff;
// Chromaticities of cHRM are stored times 100,000, those of mDCV times 50,000.
constexpr uint32_t CHRM_ONE = 100000;
constexpr uint16_t MDCV_ONE = 50000;
constexpr uint8_t MAX_SRGB_INTENT = 3;
constexpr uint8_t PHYS_UNIT_METRE = 1;
// A compressed profile has at least a zlib header and its check value.
constexpr uint32_t ICCP_MIN_LENGTH = 3;

// High byte first: 0x7a 0x12 gives 31250, which as an mDCV chromaticity is 31250 / 50000 = 0.625.
// The shift works on int, hence the cast back.
uint16_t read_be16(const unsigned char *bytes) {
  return (uint16_t)(bytes[0] << 8 | bytes[1]);
}

// Warns without changing the value: 0x7fffffff passes, while 0x80000000 is reported as 2147483648
// and stays in the store as read.
void check_png_integer(metadata_warnings *warnings, const unsigned char type_bytes[4],
                       uint32_t value, const char *what) {
  if (value > MAX_PNG_INTEGER)
    add_warning(warnings, type_bytes, "%s %lu above 2^31-1", what, (unsigned long)value);
}

void decode_cicp(image_metadata *found, const unsigned char *data,
                 const unsigned char type_bytes[4]) {
  cicp_values &cicp = found->cicp;
  cicp.colour_primaries = data[0];
  cicp.transfer_function = data[1];
  cicp.matrix_coefficients = data[2];
  cicp.full_range = data[3];
  if (cicp.matrix_coefficients != 0)
    add_warning(&found->warnings, type_bytes, "matrix coefficients %u, 0 expected (RGB)",
                cicp.matrix_coefficients);
  if (cicp.full_range > 1)
    add_warning(&found->warnings, type_bytes, "full range flag %u, 0 or 1 expected",
                cicp.full_range);
}

void decode_srgb(image_metadata *found, const unsigned char *data,
                 const unsigned char type_bytes[4]) {
  found->srgb.intent = data[0];
  if (data[0] > MAX_SRGB_INTENT)
    add_warning(&found->warnings, type_bytes, "rendering intent %u out of range",
                data[0]);
}

void decode_gamma(image_metadata *found, const unsigned char *data,
                  const unsigned char type_bytes[4]) {
  found->gamma.gamma = read_be32(data);
  // Zero is inside the range check_png_integer accepts, so it needs a test of its own.
  if (found->gamma.gamma == 0)
    add_warning(&found->warnings, type_bytes, "gamma 0");
  check_png_integer(&found->warnings, type_bytes, found->gamma.gamma, "gamma");
}

// The name ends at its NUL within the first 80 bytes; a method byte follows it.
bool decode_iccp(image_metadata *found, const unsigned char *data, uint32_t length,
                 const unsigned char type_bytes[4]) {
  // The data holds no more than METADATA_READ_SIZE bytes even when the chunk is longer, so the
  // search for the NUL is bounded by the bytes read as well as by the longest name.
  size_t looked_at = length < METADATA_READ_SIZE ? length : METADATA_READ_SIZE;
  const void *end = memchr(
      data, '\0', looked_at < MAX_PROFILE_NAME + 1 ? looked_at : MAX_PROFILE_NAME + 1);
  size_t name_length = end ? (size_t)(static_cast<const unsigned char *>(end) - data) : 0;
  // The 3 bytes beyond the name are its NUL, the method and at least one byte of profile. A 4-byte
  // name thus needs a length of 7 or more, which also keeps the subtraction for compressed_size
  // from wrapping.
  if (end == nullptr || name_length == 0 || name_length + ICCP_MIN_LENGTH > length) {
    add_warning(&found->warnings, type_bytes,
                "no profile name of 1 to 79 bytes and profile after it; ignored");
    // False leaves the place unmarked, so a later iCCP chunk can still be taken.
    return false;
  }
  iccp_values &iccp = found->iccp;
  memcpy(iccp.name, data, name_length + 1);
  iccp.method = data[name_length + 1];
  // Worked out from the chunk's full length, not from the bytes read: a length of 3000 with a
  // 4-byte name gives 3000 - 4 - 2 = 2994.
  iccp.compressed_size = length - (uint32_t)name_length - 2;
  if (iccp.method != 0)
    add_warning(&found->warnings, type_bytes, "compression method %u, 0 expected",
                iccp.method);
  return true;
}

void decode_chrm(image_metadata *found, const unsigned char *data,
                 const unsigned char type_bytes[4]) {
  // Gathered over all eight values so that a chunk gets one warning however many are too large. A
  // value of exactly 100000, which is 1.0, passes.
  bool above_one = false;
  for (size_t i = 0; i < 8; ++i) {
    found->chrm.points[i] = read_be32(data + 4 * i);
    above_one = above_one || found->chrm.points[i] > CHRM_ONE;
  }
  if (above_one)
    add_warning(&found->warnings, type_bytes, "chromaticity above 1");
}

void decode_mdcv(image_metadata *found, const unsigned char *data,
                 const unsigned char type_bytes[4]) {
  mdcv_values &mdcv = found->mdcv;
  bool above_one = false;
  for (size_t i = 0; i < 8; ++i) {
    mdcv.points[i] = read_be16(data + 2 * i);
    above_one = above_one || mdcv.points[i] > MDCV_ONE;
  }
  // The eight 2-byte chromaticities fill bytes 0 to 15, so the luminances start at 16 and 20.
  mdcv.max_luminance = read_be32(data + 16);
  mdcv.min_luminance = read_be32(data + 20);
  if (above_one)
    add_warning(&found->warnings, type_bytes, "chromaticity above 1");
  if (mdcv.min_luminance >= mdcv.max_luminance)
    add_warning(&found->warnings, type_bytes,
                "minimum luminance not below the maximum luminance");
  // The minimum needs no check of its own: either it is below the maximum, whose check then covers
  // it, or the warning above has already been given.
  check_png_integer(&found->warnings, type_bytes, mdcv.max_luminance,
                    "maximum luminance");
}

void decode_clli(image_metadata *found, const unsigned char *data,
                 const unsigned char type_bytes[4]) {
  clli_values &clli = found->clli;
  clli.max_content = read_be32(data);
  clli.max_frame_average = read_be32(data + 4);
  // Equal levels are accepted. As the average is otherwise expected below the content level,
  // checking the latter against the integer limit is enough.
  if (clli.max_frame_average > clli.max_content)
    add_warning(
        &found->warnings, type_bytes,
        "maximum frame-average light level above the maximum content light level");
  check_png_integer(&found->warnings, type_bytes, clli.max_content,
                    "maximum content light level");
}

void decode_actl(image_metadata *found, const unsigned char *data,
                 const unsigned char type_bytes[4]) {
  found->actl.frames = read_be32(data);
  found->actl.plays = read_be32(data + 4);
  // Only the frame count is questioned when it is 0; 0 plays is taken without a warning. The count
  // is compared with the fcTL chunks once the file has been read.
  if (found->actl.frames == 0)
    add_warning(&found->warnings, type_bytes, "0 frames");
  check_png_integer(&found->warnings, type_bytes, found->actl.frames, "frames");
  check_png_integer(&found->warnings, type_bytes, found->actl.plays, "plays");
}

void decode_phys(image_metadata *found, const unsigned char *data,
                 const unsigned char type_bytes[4]) {
  phys_values &phys = found->phys;
  phys.x = read_be32(data);
  phys.y = read_be32(data + 4);
  phys.unit = data[8];
  // Units 0 and 1 are accepted; a larger one is kept as read and reported.
  if (phys.unit > PHYS_UNIT_METRE)
    add_warning(&found->warnings, type_bytes, "unit %u out of range", phys.unit);
  if (phys.x == 0 || phys.y == 0)
    add_warning(&found->warnings, type_bytes, "0 pixels per unit");
  check_png_integer(&found->warnings, type_bytes, phys.x, "pixels per unit, X axis,");
  check_png_integer(&found->warnings, type_bytes, phys.y, "pixels per unit, Y axis,");
}

// Where the type's one chunk is recorded; null for the types that may repeat.
chunk_place *place_of(image_metadata *found, uint32_t type) {
  switch (type) {
  case CHUNK_cICP:
    return &found->cicp.place;
  case CHUNK_sRGB:
    return &found->srgb.place;
  case CHUNK_gAMA:
    return &found->gamma.place;
  case CHUNK_iCCP:
    return &found->iccp.place;
  case CHUNK_cHRM:
    return &found->chrm.place;
  case CHUNK_mDCV:
    return &found->mdcv.place;
  case CHUNK_cLLI:
    return &found->clli.place;
  case CHUNK_acTL:
    return &found->actl.place;
  case CHUNK_pHYs:
    return &found->phys.place;
  default:
    return nullptr;
  }
}

// Decodes a chunk of fixed length; false when it is left out.
bool decode_chunk(image_metadata *found, uint32_t type, const unsigned char *data,
                  uint32_t length, const unsigned char type_bytes[4]) {
  // The types here must match those in place_of: one that has a place but no case would return
  // false and never be marked as present.
  switch (type) {
  case CHUNK_cICP:
    decode_cicp(found, data, type_bytes);
    return true;
  case CHUNK_sRGB:
    decode_srgb(found, data, type_bytes);
    return true;
  case CHUNK_gAMA:
    decode_gamma(found, data, type_bytes);
    return true;
  case CHUNK_iCCP:
    return decode_iccp(found, data, length, type_bytes);
  case CHUNK_cHRM:
    decode_chrm(found, data, type_bytes);
    return true;
  case CHUNK_mDCV:
    decode_mdcv(found, data, type_bytes);
    return true;
  case CHUNK_cLLI:
    decode_clli(found, data, type_bytes);
    return true;
  case CHUNK_acTL:
    decode_actl(found, data, type_bytes);
    return true;
  case CHUNK_pHYs:
    decode_phys(found, data, type_bytes);
    return true;
  default:
    return false;
  }
}

// The chunks that may repeat: fcTL is counted, caBX counted and measured.
void count_chunk(image_metadata &found, uint32_t type, uint32_t length,
                 bool after_image) {
  // Whatever is not fcTL is added to the caBX totals, so another repeating type would need its own
  // branch.
  if (type == CHUNK_fcTL) {
    ++found.frame_controls;
    return;
  }
  cabx_values &cabx = found.cabx;
  // The place stays that of the first caBX chunk, while later ones add to the totals: lengths of
  // 100 and 50 give a count of 2 and a size of 150.
  if (!cabx.place.present)
    cabx.place = chunk_place{true, after_image};
  ++cabx.count;
  cabx.size += length;
}

} // namespace

bool is_metadata_chunk(uint32_t type) {
  return rule_for(type) != nullptr;
}

// An iCCP chunk has no fixed length, so a bounded start is read, enough for its name and method.
// An fcTL chunk is only counted and needs no data; caBX gets 0 from its rule.
size_t metadata_read_length(uint32_t type) {
  if (type == CHUNK_iCCP)
    return METADATA_READ_SIZE;
  const chunk_rule *rule = rule_for(type);
  return rule != nullptr && rule->type != CHUNK_fcTL ? rule->length : 0;
}

// The type must be one that is_metadata_chunk accepts, because the rule is used without a null
// test, and data must hold the bytes that metadata_read_length asks for.
void store_metadata_chunk(metadata_store &store, const unsigned char type_bytes[4],
                          const unsigned char *data, uint32_t length, bool after_image) {
  uint32_t type = read_be32(type_bytes);
  const chunk_rule *rule = rule_for(type);
  image_metadata *found = &store.found;
  chunk_place *place = place_of(found, type);
  // Only a chunk that was decoded sets present, so one dropped for its length does not block a
  // later one of the same type. The first decoded chunk wins.
  if (place != nullptr && place->present) {
    add_warning(&found->warnings, type_bytes, "second chunk ignored");
    return;
  }
  // This has to come before decoding, which trusts the length. An fcTL chunk of the wrong length
  // is dropped here too and so is missing from the frame count.
  if (rule->length != 0 && length != rule->length) {
    add_warning(&found->warnings, type_bytes, "length %lu, %lu expected; ignored",
                (unsigned long)length, (unsigned long)rule->length);
    return;
  }
  if (after_image && rule->before_image_data)
    add_warning(&found->warnings, type_bytes, "after the image data");
  if (place == nullptr)
    count_chunk(*found, type, length, after_image);
  else if (decode_chunk(found, type, data, length, type_bytes))
    *place = chunk_place{true, after_image};
}

void add_warning(metadata_warnings *warnings, const unsigned char type_bytes[4],
                 const char *format, ...) {
  // The count goes on rising past MAX_WARNINGS though no more texts are stored, so it can exceed
  // the number of texts and must not be used alone as a bound on them.
  size_t index = warnings->count++;
  if (index >= MAX_WARNINGS)
    return;
  char *text = warnings->texts[index];
  // The type has no terminating NUL; the precision stops the read after 4 bytes. A four-letter
  // type makes a prefix of 6 characters, and a message too long for the rest is cut short.
  int prefix = snprintf(text, WARNING_SIZE, "%.4s: ", (const char *)type_bytes);
  if (prefix < 0)
    return;
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text + prefix, WARNING_SIZE - (size_t)prefix, format, arguments);
  va_end(arguments);
}

// What only the whole file shows: the frames acTL announces against the fcTL
// chunks found.
static void check_whole_file(image_metadata *found) {
  // With 3 frames announced and 2 fcTL chunks counted, the warning reads "3 frames, 2 fcTL
  // chunks". The two cases exclude each other, so at most one warning is added.
  static const unsigned char fctl[4] = {'f', 'c', 'T', 'L'};
  static const unsigned char actl[4] = {'a', 'c', 'T', 'L'};
  if (!found->actl.place.present && found->frame_controls > 0)
    add_warning(&found->warnings, fctl, "%lu chunks without acTL",
                (unsigned long)found->frame_controls);
  else if (found->actl.place.present && found->actl.frames != found->frame_controls)
    add_warning(&found->warnings, actl, "%lu frames, %lu fcTL chunks",
                (unsigned long)found->actl.frames, (unsigned long)found->frame_controls);
}

void write_image_metadata(report_writer *writer, metadata_store *store) {
  // Rendering the tags can add a warning, as can the whole-file check, so both come before
  // output_metadata is given the results. A second call would add those warnings again.
  write_exif_block(writer, &store->exif, &store->found.warnings);
  check_whole_file(&store->found);
  output_metadata(writer, store->found);
}

// Call it after write_image_metadata, which still renders the tags from the EXIF data freed here.
void release_metadata_store(metadata_store *store) {
  release_exif_block(&store->exif);
}
