/*
 * Turns the data of PNG's metadata chunks into fields of an image record and warns about data that
 * is malformed, out of range, repeated or misplaced. A chunk enters through store_chunk_value,
 * which finds its row in RULES by type, checks repetition and fixed length, and hands the data to
 * a decoder; the chunk's place is marked present only if the decoder accepts it. Decoders get the
 * chunk's full length but perhaps only its first bytes, as value_read_length asks. sBIT, bKGD and
 * tRNS stay raw until finish_stored_values knows the colour type, and finish_chunk_values compares
 * frame counts after the last chunk.
 */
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
// Also the largest unit that passes without a warning: 0 and 1 are accepted, 2 is reported.
constexpr uint8_t PHYS_UNIT_METRE = 1;
// A compressed profile has at least a zlib header and its check value.
constexpr uint32_t ICCP_MIN_LENGTH = 3;

// Only warns: the value stays in the record as stored. 0x7fffffff passes, 0x80000000 is reported.
// The text in what opens the message, so it has to read well before a number.
void check_png_integer(record_warnings *warnings, const unsigned char type_bytes[4],
                       uint32_t value, const char *what) {
  if (value > MAX_PNG_INTEGER)
    add_warning(warnings, type_bytes, WARNING_OUT_OF_RANGE, "%s %lu above 2^31-1", what,
                (unsigned long)value);
}

// Reads four bytes without looking at the length, whose parameter is left unnamed:
// store_chunk_value has turned away any cICP chunk that is not 4 bytes long. The other decoders
// with a fixed length in RULES rely on the same check.
bool decode_cicp(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  cicp_values &cicp = record->values.cicp;
  cicp.colour_primaries = data[0];
  cicp.transfer_function = data[1];
  cicp.matrix_coefficients = data[2];
  cicp.full_range = data[3];
  // A value out of range is reported but kept, and the chunk still counts as present; returning
  // false is for data that cannot be taken apart.
  if (cicp.matrix_coefficients != 0)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "matrix coefficients %u, 0 expected (RGB)", cicp.matrix_coefficients);
  if (cicp.full_range > 1)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "full range flag %u, 0 or 1 expected", cicp.full_range);
  return true;
}

bool decode_srgb(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  record->values.srgb.intent = data[0];
  if (data[0] > MAX_SRGB_INTENT)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "rendering intent %u out of range", data[0]);
  return true;
}

bool decode_gamma(image_record *record, const unsigned char *data, uint32_t,
                  const unsigned char type_bytes[4]) {
  record->values.gamma.gamma = read_be32(data);
  if (record->values.gamma.gamma == 0)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "gamma 0");
  // Cannot add a second warning to the one for 0, since no value is both 0 and above the limit.
  check_png_integer(&record->warnings, type_bytes, record->values.gamma.gamma, "gamma");
  return true;
}

// The name ends at its NUL within the first 80 bytes; a method byte follows it.
bool decode_iccp(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char type_bytes[4]) {
  // length is what the chunk declares and may be far more than the bytes in data, so the search
  // for the NUL is bounded by what can have been read.
  size_t looked_at = length < VALUE_READ_SIZE ? length : VALUE_READ_SIZE;
  const void *end = memchr(
      data, '\0', looked_at < MAX_PROFILE_NAME + 1 ? looked_at : MAX_PROFILE_NAME + 1);
  size_t name_length = end ? (size_t)(static_cast<const unsigned char *>(end) - data) : 0;
  // After the name come its NUL, the method byte and at least one byte of profile. A 5-byte name
  // needs a length of 8 or more: name at 0 to 4, NUL at 5, method at 6, profile from 7. This also
  // keeps the subtraction for compressed_size below from wrapping.
  if (end == nullptr || name_length == 0 || name_length + ICCP_MIN_LENGTH > length) {
    add_warning(&record->warnings, type_bytes, WARNING_BAD_KEYWORD,
                "no profile name of 1 to 79 bytes and profile after it; ignored");
    return false;
  }
  iccp_values &iccp = record->values.iccp;
  // The extra byte is the NUL found above, so the copy is already a terminated string.
  memcpy(iccp.name, data, name_length + 1);
  iccp.method = data[name_length + 1];
  // Taken from the full length, less the name, its NUL and the method byte: a chunk of 100 bytes
  // with a 5-byte name has 93 bytes of compressed profile.
  iccp.compressed_size = length - (uint32_t)name_length - 2;
  if (iccp.method != 0)
    add_warning(&record->warnings, type_bytes, WARNING_UNKNOWN_COMPRESSION,
                "compression method %u, 0 expected", iccp.method);
  return true;
}

bool decode_chrm(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  // Gathered over the loop so that eight bad coordinates give one warning, not eight. A coordinate
  // of exactly 100,000 is 1.0 and passes.
  bool above_one = false;
  for (size_t i = 0; i < 8; ++i) {
    record->values.chrm.points[i] = read_be32(data + 4 * i);
    above_one = above_one || record->values.chrm.points[i] > CHRM_ONE;
  }
  if (above_one)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "chromaticity above 1");
  return true;
}

bool decode_mdcv(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  // The 24 bytes are eight two-byte coordinates at 0 to 15, then the maximum luminance at 16 and
  // the minimum at 20, four bytes each.
  mdcv_values &mdcv = record->values.mdcv;
  bool above_one = false;
  for (size_t i = 0; i < 8; ++i) {
    mdcv.points[i] = read_be16(data + 2 * i);
    above_one = above_one || mdcv.points[i] > MDCV_ONE;
  }
  mdcv.max_luminance = read_be32(data + 16);
  mdcv.min_luminance = read_be32(data + 20);
  if (above_one)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "chromaticity above 1");
  // Equal luminances are reported too, so a chunk with both at 0 gets this warning.
  if (mdcv.min_luminance >= mdcv.max_luminance)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "minimum luminance not below the maximum luminance");
  // The minimum needs no check of its own: one above 2^31-1 is either not below the maximum, which
  // the test before reports, or below a maximum that is itself too large and reported here.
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
  // As with mDCV, checking the larger value is enough: a frame average above 2^31-1 either exceeds
  // the content level, reported above, or comes with a content level that fails here.
  check_png_integer(&record->warnings, type_bytes, clli.max_content,
                    "maximum content light level");
  return true;
}

bool decode_actl(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  // finish_chunk_values later holds this number against the fcTL chunks counted. A plays value of
  // 0 draws no warning, unlike 0 frames.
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
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "unit %u out of range", phys.unit);
  // One warning covers both axes, whichever of them is 0.
  if (phys.x == 0 || phys.y == 0)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE, "0 pixels per unit");
  check_png_integer(&record->warnings, type_bytes, phys.x, "pixels per unit, X axis,");
  check_png_integer(&record->warnings, type_bytes, phys.y, "pixels per unit, Y axis,");
  return true;
}

// sBIT, bKGD and tRNS are read by the colour type, once the header is known: here
// they are kept as stored.
bool keep_stored_bytes(image_record *record, stored_bytes_values *values,
                       const unsigned char *data, uint32_t length) {
  // The chunk's full length, which may be more than the bytes copied below. check_stored_lengths
  // judges the chunk by it, so it must not be cut to the size of the array.
  values->length = length;
  // The length is judged only later, when the warnings' current offset may belong to another
  // chunk; the offset saved here lets that warning point back to this one.
  values->offset = record->warnings.chunk_offset;
  memcpy(values->data, data, length < sizeof values->data ? length : sizeof values->data);
  return true;
}

bool decode_sbit(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char *) {
  return keep_stored_bytes(record, &record->values.sbit, data, length);
}

bool decode_bkgd(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char *) {
  return keep_stored_bytes(record, &record->values.bkgd, data, length);
}

bool decode_trns(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char *) {
  return keep_stored_bytes(record, &record->values.trns, data, length);
}

bool decode_hist(image_record *record, const unsigned char *, uint32_t length,
                 const unsigned char type_bytes[4]) {
  // The data parameter is unnamed because value_read_length asks for no bytes of hIST: the number
  // of entries follows from the length alone, 512 bytes giving 256 entries.
  if (length % 2 != 0 || length == 0) {
    add_warning(&record->warnings, type_bytes, WARNING_BAD_LENGTH,
                "length %lu, a multiple of 2 expected; ignored", (unsigned long)length);
    return false;
  }
  record->values.hist.entries = length / 2;
  return true;
}

// The length of a keyword that ends at a NUL within the first 80 bytes, or 0.
size_t keyword_length(const unsigned char *data, size_t looked_at) {
  // An empty name and a missing NUL both give 0, so callers reject the two with one test. The
  // result is at most 79, which leaves room for the NUL in an 80-byte copy.
  const void *end = memchr(
      data, '\0', looked_at < MAX_PROFILE_NAME + 1 ? looked_at : MAX_PROFILE_NAME + 1);
  return end != nullptr ? (size_t)(static_cast<const unsigned char *>(end) - data) : 0;
}

// sPLT: name, NUL, sample depth (8 or 16), entries of 6 or 10 bytes.
void decode_splt(image_record *record, const unsigned char *data, uint32_t length,
                 bool after_image, const unsigned char type_bytes[4]) {
  size_t looked_at = length < VALUE_READ_SIZE ? length : VALUE_READ_SIZE;
  size_t name_length = keyword_length(data, looked_at);
  // The NUL and the depth byte must lie inside the chunk, which also keeps entry_bytes from
  // wrapping below. A chunk that ends right after the depth passes, as a palette of 0 entries.
  if (name_length == 0 || name_length + 2 > length) {
    add_warning(&record->warnings, type_bytes, WARNING_BAD_KEYWORD,
                "no palette name of 1 to 79 bytes and depth after it; ignored");
    return;
  }
  uint8_t depth = data[name_length + 1];
  // Any depth but 8 gets 10 here, including invalid ones: the next test turns those away, and the
  // remainder is never taken by 0.
  uint32_t entry_size = depth == 8 ? 6 : 10;
  uint32_t entry_bytes = length - (uint32_t)name_length - 2;
  // At depth 8, 12 bytes make two entries, while 13 leave a remainder of 1 and the whole palette
  // is ignored.
  if ((depth != 8 && depth != 16) || entry_bytes % entry_size != 0) {
    add_warning(&record->warnings, type_bytes, WARNING_MALFORMED,
                "depth %u with %lu bytes of entries; ignored", depth,
                (unsigned long)entry_bytes);
    return;
  }
  // count goes on rising past the array, so code that walks palettes must stop at
  // MAX_SUGGESTED_PALETTES as well as at count.
  splt_values &splt = record->values.splt;
  if (splt.count < MAX_SUGGESTED_PALETTES) {
    suggested_palette &palette = splt.palettes[splt.count];
    palette.after_image = after_image;
    memcpy(palette.name, data, name_length + 1);
    palette.depth = depth;
    palette.entries = entry_bytes / entry_size;
  } else if (splt.count == MAX_SUGGESTED_PALETTES) {
    // Reached once for an image, when count equals the limit: the increment below then carries
    // count past it, and further palettes are counted silently.
    add_warning(&record->warnings, type_bytes, WARNING_LIMIT_REACHED,
                "palettes past %zu counted only", MAX_SUGGESTED_PALETTES);
  }
  ++splt.count;
}

// PNG stores these as two's complement, so the bits are taken over unchanged: 0xffffffff becomes
// -1.
int32_t read_signed_be32(const unsigned char *bytes) {
  return (int32_t)read_be32(bytes);
}

bool decode_offs(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  offs_values &offs = record->values.offs;
  offs.x = read_signed_be32(data);
  offs.y = read_signed_be32(data + 4);
  offs.unit = data[8];
  if (offs.unit > 1)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "unit %u out of range", offs.unit);
  return true;
}

// A NUL-terminated text of the chunk from *at, copied into out (cut to its size,
// which *cut says); *at moves past its NUL, or to the end.
void take_text_field(const unsigned char *data, size_t end, size_t *at, char *out,
                     size_t size, bool *cut) {
  // *at must not be past end. When it equals end, the search covers no bytes and the field comes
  // out as an empty string, with *at left where it is.
  size_t start = *at;
  const void *nul = memchr(data + start, '\0', end - start);
  size_t length = nul != nullptr
                      ? (size_t)(static_cast<const unsigned char *>(nul) - data) - start
                      : end - start;
  // size includes the terminator. With a size of 8, a text of 10 bytes keeps 7 and sets *cut, yet
  // *at moves past all 10 and the NUL, so the next field still starts in the right spot. *cut is
  // only ever set here, not cleared, so one flag can serve several fields.
  size_t kept = length < size - 1 ? length : size - 1;
  *cut = *cut || kept < length;
  memcpy(out, data + start, kept);
  out[kept] = '\0';
  *at = start + length + (nul != nullptr ? 1 : 0);
}

// sCAL: unit byte, then width, NUL, height, as ASCII decimals.
bool decode_scal(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char type_bytes[4]) {
  size_t looked_at = length < VALUE_READ_SIZE ? length : VALUE_READ_SIZE;
  // The search starts after the unit byte. The test of length comes first because looked_at - 1
  // would wrap for an empty chunk.
  const void *separator = length > 1 ? memchr(data + 1, '\0', looked_at - 1) : nullptr;
  if (separator == nullptr || looked_at < 4) {
    add_warning(&record->warnings, type_bytes, WARNING_MALFORMED,
                "no width and height; ignored");
    return false;
  }
  scal_values &scal = record->values.scal;
  scal.unit = data[0];
  size_t at = 1;
  // Starts out true when the chunk is longer than the bytes examined, since the end of the height
  // may then lie outside them.
  bool cut = looked_at < length;
  take_text_field(data, looked_at, &at, scal.width, sizeof scal.width, &cut);
  take_text_field(data, looked_at, &at, scal.height, sizeof scal.height, &cut);
  if (scal.unit != 1 && scal.unit != 2)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "unit %u out of range", scal.unit);
  if (cut)
    add_warning(&record->warnings, type_bytes, WARNING_TEXT_CUT,
                "width and height cut at %zu bytes", MAX_SCALE_TEXT - 1);
  return true;
}

// pCAL: name, NUL, X0, X1, equation type, parameter count, unit, NUL, then the
// parameters, each ended by a NUL but the last.
bool decode_pcal(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char type_bytes[4]) {
  size_t looked_at = length < VALUE_READ_SIZE ? length : VALUE_READ_SIZE;
  size_t name_length = keyword_length(data, looked_at);
  // The 11 bytes are the NUL, two four-byte integers, the equation type and the parameter count.
  // The bound is looked_at and not length because these fields are read from data right below.
  // With a 5-byte name the fields lie at 6 to 15 and the unit starts at 16.
  if (name_length == 0 || name_length + 11 > looked_at) {
    add_warning(&record->warnings, type_bytes, WARNING_BAD_KEYWORD,
                "no calibration name of 1 to 79 bytes and fields after it; ignored");
    return false;
  }
  pcal_values &pcal = record->values.pcal;
  memcpy(pcal.name, data, name_length + 1);
  const unsigned char *fields = data + name_length + 1;
  pcal.x0 = read_signed_be32(fields);
  pcal.x1 = read_signed_be32(fields + 4);
  pcal.equation = fields[8];
  pcal.parameter_count = fields[9];
  size_t at = name_length + 11;
  bool cut = looked_at < length;
  take_text_field(data, looked_at, &at, pcal.unit, sizeof pcal.unit, &cut);
  // The loop stops at the end of the data, at the room in the record or at the declared count,
  // whichever comes first. parameters_kept can therefore be lower than parameter_count, and
  // readers of the parameters must go by parameters_kept.
  pcal.parameters_kept = 0;
  while (at < looked_at && pcal.parameters_kept < MAX_CALIBRATION_PARAMETERS &&
         pcal.parameters_kept < pcal.parameter_count)
    take_text_field(data, looked_at, &at, pcal.parameters[pcal.parameters_kept++],
                    MAX_CALIBRATION_TEXT, &cut);
  // Indexed by equation type, and only in the second branch below, once the first has ruled out
  // types above 3. The declared count is compared, not the number kept: type 1 with 2 parameters
  // is reported as 3 expected.
  static const uint8_t parameters_of[] = {2, 3, 3, 4};
  if (pcal.equation > 3)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "equation type %u out of range", pcal.equation);
  else if (pcal.parameter_count != parameters_of[pcal.equation])
    add_warning(&record->warnings, type_bytes, WARNING_INCONSISTENT,
                "%u parameters, %u expected for equation type %u", pcal.parameter_count,
                parameters_of[pcal.equation], pcal.equation);
  if (cut)
    add_warning(&record->warnings, type_bytes, WARNING_TEXT_CUT,
                "unit or parameters cut at %zu bytes", MAX_CALIBRATION_TEXT - 1);
  return true;
}

bool decode_ster(image_record *record, const unsigned char *data, uint32_t,
                 const unsigned char type_bytes[4]) {
  record->values.ster.mode = data[0];
  if (data[0] > 1)
    add_warning(&record->warnings, type_bytes, WARNING_OUT_OF_RANGE,
                "mode %u out of range", data[0]);
  return true;
}

// gIFg and gIFx repeat: the first one is kept, the rest counted.
void decode_gifg(image_record *record, const unsigned char *data, uint32_t length,
                 bool after_image, const unsigned char type_bytes[4]) {
  gifg_values &gifg = record->values.gifg;
  // RULES leaves the length of gIFg open, so it is checked here. A chunk of the wrong length is
  // not counted, and a later good one can still become the first.
  if (length != 4) {
    add_warning(&record->warnings, type_bytes, WARNING_BAD_LENGTH,
                "length %lu, 4 expected; ignored", (unsigned long)length);
    return;
  }
  // The count before the increment decides: 0 lets the first chunk through to be stored, and later
  // ones only raise the count, with no duplicate warning.
  if (gifg.count++ > 0)
    return;
  gifg.place = chunk_place{true, after_image};
  gifg.disposal = data[0];
  gifg.user_input = data[1];
  gifg.delay = read_be16(data + 2);
}

void decode_gifx(image_record *record, const unsigned char *data, uint32_t length,
                 bool after_image, const unsigned char type_bytes[4]) {
  gifx_values &gifx = record->values.gifx;
  // Eight bytes of application identifier and three of authentication code must be there; a chunk
  // of exactly 11 is accepted with a data size of 0.
  if (length < 11) {
    add_warning(&record->warnings, type_bytes, WARNING_BAD_LENGTH,
                "length %lu, at least 11 expected; ignored", (unsigned long)length);
    return;
  }
  if (gifx.count++ > 0)
    return;
  gifx.place = chunk_place{true, after_image};
  memcpy(gifx.application, data, 8);
  // The identifier gets a terminator, but the authentication code below does not: it is to be read
  // as exactly three bytes.
  gifx.application[8] = '\0';
  memcpy(gifx.authentication, data + 8, 3);
  gifx.data_size = length - 11;
}

// How the PNG standard has a chunk type, and how the record takes it.
struct chunk_rule {
  // The four letters of the type as one big-endian number, comparable with read_be32 of the bytes
  // in the file.
  uint32_t type;
  uint32_t length; // 0: any
  // Breaking this order only brings a warning; the chunk is still decoded and kept.
  bool before_image_data;
  // Where the type's one chunk is recorded; null for the types that may repeat.
  chunk_place *(*place)(chunk_values *values);
  // Decodes the data of a chunk of a fixed length (iCCP: its first bytes); false
  // when it is left out. Null for the types that are only counted.
  bool (*decode)(image_record *record, const unsigned char *data, uint32_t length,
                 const unsigned char type_bytes[4]);
};

// A row that has a place needs a decoder too, because store_chunk_value calls it without a test. A
// row with neither needs a branch of its own there, or goes to count_chunk. The lambdas pick the
// place out of whichever record is passed in, so one constant table serves every image. The order
// of the rows does not matter, each type having one row.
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
    {CHUNK_sBIT, 0, true, [](chunk_values *m) { return &m->sbit.place; }, decode_sbit},
    {CHUNK_bKGD, 0, true, [](chunk_values *m) { return &m->bkgd.place; }, decode_bkgd},
    {CHUNK_tRNS, 0, true, [](chunk_values *m) { return &m->trns.place; }, decode_trns},
    {CHUNK_hIST, 0, true, [](chunk_values *m) { return &m->hist.place; }, decode_hist},
    {CHUNK_sPLT, 0, true, nullptr, nullptr},
    {CHUNK_oFFs, 9, true, [](chunk_values *m) { return &m->offs.place; }, decode_offs},
    {CHUNK_pCAL, 0, true, [](chunk_values *m) { return &m->pcal.place; }, decode_pcal},
    {CHUNK_sCAL, 0, true, [](chunk_values *m) { return &m->scal.place; }, decode_scal},
    {CHUNK_sTER, 1, true, [](chunk_values *m) { return &m->ster.place; }, decode_ster},
    {CHUNK_gIFg, 0, false, nullptr, nullptr},
    {CHUNK_gIFx, 0, false, nullptr, nullptr},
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
  // The place is that of the first caBX chunk, while count and size add up over all of them.
  cabx_values &cabx = found.cabx;
  if (!cabx.place.present)
    cabx.place = chunk_place{true, after_image};
  ++cabx.count;
  cabx.size += length;
}

} // namespace

// The gate for store_chunk_value, which uses the row it looks up without testing for null.
bool is_value_chunk(uint32_t type) {
  return rule_for(type) != nullptr;
}

// How many bytes from the start of a chunk its decoder may look at; the chunk itself can be
// shorter. A type whose length is 0 in RULES needs a case here if its decoder reads data, because
// the fallback would ask for 0 bytes.
size_t value_read_length(uint32_t type) {
  switch (type) {
  case CHUNK_iCCP: // the name; the profile is read by its own decoder
    // The longest name, 79 bytes, puts its NUL at index 79 and the method byte at index 80, so 81
    // bytes are needed.
    return MAX_PROFILE_NAME + 2;
  case CHUNK_sBIT:
  case CHUNK_bKGD:
  case CHUNK_tRNS:
    return sizeof(stored_bytes_values::data);
  case CHUNK_sPLT:
  case CHUNK_pCAL:
  case CHUNK_sCAL:
  case CHUNK_gIFx:
    return VALUE_READ_SIZE;
  case CHUNK_gIFg:
    return 4;
  case CHUNK_hIST:
    return 0;
  default:
    break;
  }
  const chunk_rule *rule = rule_for(type);
  // fcTL has a fixed length to be checked, but its chunks are only counted, so none of their data
  // is wanted.
  return rule != nullptr && rule->type != CHUNK_fcTL ? rule->length : 0;
}

// The type must be one that is_value_chunk accepts. data must hold the first value_read_length
// bytes of the chunk, or all of it when shorter, while length is always the full length.
void store_chunk_value(image_record *record, const unsigned char type_bytes[4],
                       const unsigned char *data, uint32_t length, bool after_image) {
  uint32_t type = read_be32(type_bytes);
  const chunk_rule *rule = rule_for(type);
  record_warnings *warnings = &record->warnings;
  chunk_place *place = rule->place != nullptr ? rule->place(&record->values) : nullptr;
  // Only an accepted chunk blocks later ones. After a gAMA of 3 bytes, ignored for its length, a
  // gAMA of 4 bytes is stored without a duplicate warning.
  if (place != nullptr && place->present) {
    add_warning(warnings, type_bytes, WARNING_DUPLICATE, "second chunk ignored");
    return;
  }
  if (rule->length != 0 && length != rule->length) {
    add_warning(warnings, type_bytes, WARNING_BAD_LENGTH,
                "length %lu, %lu expected; ignored", (unsigned long)length,
                (unsigned long)rule->length);
    return;
  }
  if (after_image && rule->before_image_data)
    add_warning(warnings, type_bytes, WARNING_MISPLACED, "after the image data");
  // The repeating types keep their own counts and places, so they come before the general path. On
  // that path the place is marked after decoding succeeds; the decoders that can return false do
  // so before writing a field, so a refused chunk leaves the record's values as they were.
  if (type == CHUNK_sPLT)
    decode_splt(record, data, length, after_image, type_bytes);
  else if (type == CHUNK_gIFg)
    decode_gifg(record, data, length, after_image, type_bytes);
  else if (type == CHUNK_gIFx)
    decode_gifx(record, data, length, after_image, type_bytes);
  else if (place == nullptr)
    count_chunk(record->values, type, length, after_image);
  else if (rule->decode(record, data, length, type_bytes))
    *place = chunk_place{true, after_image};
}

// What only the whole file shows: the frames acTL announces against the fcTL
// chunks found.
// The lengths of sBIT, bKGD and tRNS by colour type (0 grey, 2 RGB, 3 palette,
// 4 grey and alpha, 6 RGB and alpha); 0 where the type allows none; tRNS of a
// palette image takes 1 to 256 bytes.
static uint32_t expected_length(uint32_t type, int colour_type) {
  // Indexed by colour type; 1 and 5 do not exist and hold 0. An RGB background, for instance,
  // takes 6 bytes, two for each sample. The 0 for tRNS at type 3 is a placeholder, as
  // check_stored_lengths tests palette images by range.
  static const uint8_t sbit[7] = {1, 0, 3, 3, 2, 0, 4};
  static const uint8_t bkgd[7] = {2, 0, 6, 1, 2, 0, 6};
  static const uint8_t trns[7] = {2, 0, 6, 0, 0, 0, 0};
  if (colour_type < 0 || colour_type > 6)
    return 0;
  return type == CHUNK_sBIT   ? sbit[colour_type]
         : type == CHUNK_bKGD ? bkgd[colour_type]
                              : trns[colour_type];
}

// Those kept as stored are checked against the colour type; one of the wrong
// length for it is left out.
static void check_stored_lengths(image_record *record) {
  chunk_values &values = record->values;
  struct {
    stored_bytes_values *values;
    uint32_t type;
    unsigned char type_bytes[4];
  } kept[] = {{&values.sbit, CHUNK_sBIT, {'s', 'B', 'I', 'T'}},
              {&values.bkgd, CHUNK_bKGD, {'b', 'K', 'G', 'D'}},
              {&values.trns, CHUNK_tRNS, {'t', 'R', 'N', 'S'}}};
  for (auto &chunk : kept) {
    // A negative colour type means there is nothing to judge by, and the chunk stays as it is.
    if (!chunk.values->place.present || values.colour_type < 0)
      continue;
    uint32_t length = chunk.values->length;
    bool palette_alphas = chunk.type == CHUNK_tRNS && values.colour_type == 3;
    uint32_t wanted = expected_length(chunk.type, values.colour_type);
    // For a palette image a tRNS of 4 bytes fits and one of 300 does not; for RGB it must be
    // exactly 6.
    bool fits = palette_alphas ? length >= 1 && length <= 256 : length == wanted;
    if (fits)
      continue;
    // Withdraws the chunk: the bytes stay in the record, but it no longer counts as present.
    chunk.values->place.present = false;
    // The warnings take their position from chunk_offset, so it is lent to the stored chunk for
    // this one warning and put back afterwards; otherwise later warnings would point to the wrong
    // chunk.
    uint64_t offset = record->warnings.chunk_offset;
    record->warnings.chunk_offset = chunk.values->offset;
    // wanted is also 0 for tRNS in a palette image, where the chunk is allowed, hence the second
    // condition.
    if (wanted == 0 && !palette_alphas)
      add_warning(&record->warnings, chunk.type_bytes, WARNING_MALFORMED,
                  "not allowed for colour type %d; ignored", values.colour_type);
    else
      add_warning(&record->warnings, chunk.type_bytes, WARNING_BAD_LENGTH,
                  "length %lu for colour type %d; ignored", (unsigned long)length,
                  values.colour_type);
    record->warnings.chunk_offset = offset;
  }
}

// Has an effect only once values.colour_type is set. A second call adds nothing, as chunks dropped
// by the first are no longer present.
void finish_stored_values(image_record *record) {
  check_stored_lengths(record);
}

// To be called after the last chunk, since an fcTL still to come would change the count.
void finish_chunk_values(image_record *record) {
  static const unsigned char fctl[4] = {'f', 'c', 'T', 'L'};
  static const unsigned char actl[4] = {'a', 'c', 'T', 'L'};
  const chunk_values &values = record->values;
  // An acTL that was ignored for its length counts as absent here. With acTL present, 3 frames
  // against 2 fcTL chunks give the second warning; an image with neither chunk gets none.
  if (!values.actl.place.present && values.frame_controls > 0)
    add_warning(&record->warnings, fctl, WARNING_INCONSISTENT, "%lu chunks without acTL",
                (unsigned long)values.frame_controls);
  else if (values.actl.place.present && values.actl.frames != values.frame_controls)
    add_warning(&record->warnings, actl, WARNING_INCONSISTENT,
                "%lu frames, %lu fcTL chunks", (unsigned long)values.actl.frames,
                (unsigned long)values.frame_controls);
}
