// The JSON record's fields for what the chunks beside the texts carry. Every field
// is there only when its chunk is; every value is a number, string or boolean of
// the same type in every record. Scaled values are written exactly, as decimals:
// a stored 45455 times 1/100,000 is 0.45455.
#include <cstring>

#include "../chunks/icc_profiles.h"
#include "../png_reading/png_input.h"
#include "common_texts.h"
#include "json_rendering.h"

namespace {

constexpr unsigned FIVE_DECIMALS = 5; // values stored times 100,000
constexpr unsigned FOUR_DECIMALS = 4; // values stored times 10,000
// mDCV stores chromaticities times 50,000: twice the value has five decimals.
constexpr uint64_t MDCV_TO_FIVE_DECIMALS = 2;
// Dots per inch from pixels per metre: times 0.0254, that is 254 with 4 decimals.
constexpr uint64_t METRE_TO_INCH_TIMES_10000 = 254;

// The fields are appended piece by piece: printf would set up a stream for each.

// ,"key":
void write_key(output_buffer *out, const char *key) {
  // The comma comes first, so this may only follow a member already written in the same object.
  // Inside the objects write_place opens, its after_image is that member. The key is written
  // without escaping and must need none.
  buffer_puts(out, ",\"");
  buffer_puts(out, key);
  buffer_puts(out, "\":");
}

// ,"key":value
void write_number_field(output_buffer *out, const char *key, uint64_t value) {
  write_key(out, key);
  buffer_put_decimal(out, value);
}

void write_signed_field(output_buffer *out, const char *key, int64_t value) {
  write_key(out, key);
  buffer_put_signed(out, value);
}

// ,"key":"name" for a name of our own, which needs no escape.
void write_name_field(output_buffer *out, const char *key, const char *name) {
  write_key(out, key);
  buffer_putc(out, '"');
  buffer_puts(out, name);
  buffer_putc(out, '"');
}

// ,"key":"text" for a text the file stored, escaped as JSON has it.
void write_text_field(output_buffer *out, const char *key, const char *text) {
  write_key(out, key);
  json_string(out, text, JSON_LATIN_1);
}

// Opens the object and leaves it open: the caller adds its fields and then the closing brace. No
// comma is written before it either, because that depends on where the object stands: next_member
// decides inside "colour" and "hdr", while fields of the record itself put one first.
void write_place(output_buffer *out, const char *key, const chunk_place &place) {
  buffer_putc(out, '"');
  buffer_puts(out, key);
  buffer_puts(out, place.after_image ? "\":{\"after_image\":true"
                                     : "\":{\"after_image\":false");
}

// ,"key":value with a stored value of the given decimals.
void write_decimal_field(output_buffer *out, const char *key, uint64_t value,
                         unsigned decimals) {
  write_key(out, key);
  // The stored integer goes out as a decimal without passing through floating point, so no digit
  // is rounded.
  buffer_put_scaled(out, value, decimals);
}

// ,"name":[x,y] for each of the four named points, stored x, y after each other,
// scaled to five decimals.
template <typename stored>
void write_points(output_buffer *out, const char *const names[4], const stored *points,
                  uint64_t scale) {
  // Point i takes the stored values 2 * i and 2 * i + 1, so the names must be in the order the
  // chunk stores its points. The scale is 64 bits wide, which makes the product so too, whatever
  // the stored type. A stored 34000 with scale 2 becomes 68000, written as 0.68.
  for (size_t i = 0; i < 4; ++i) {
    write_key(out, names[i]);
    buffer_putc(out, '[');
    buffer_put_scaled(out, scale * points[2 * i], FIVE_DECIMALS);
    buffer_putc(out, ',');
    buffer_put_scaled(out, scale * points[2 * i + 1], FIVE_DECIMALS);
    buffer_putc(out, ']');
  }
}

// Separates the objects of one field: nothing before the first.
void next_member(output_buffer *out, bool *first) {
  // The caller sets the flag to true once for each enclosing object and passes the same one to
  // every member, so the commas are right whichever members are present.
  if (!*first)
    buffer_putc(out, ',');
  *first = false;
}

// The decoded profile of an iCCP chunk, or why it is not.
void write_icc_profile(output_buffer *out, const icc_profile_facts &p) {
  // Nothing of the profile is written unless it was decoded. The reason takes its place when there
  // is one; without a reason the iCCP object just ends after its own fields.
  if (!p.decoded) {
    if (p.error[0] != '\0') {
      write_text_field(out, "profile_error", p.error);
    }
    return;
  }
  buffer_puts(out, ",\"profile\":{\"size\":");
  buffer_put_decimal(out, p.size);
  buffer_puts(out, ",\"version\":\"");
  // The three parts make one string, such as "4.3.0", since a version with two dots is no JSON
  // number.
  buffer_put_decimal(out, p.version_major);
  buffer_putc(out, '.');
  buffer_put_decimal(out, p.version_minor);
  buffer_putc(out, '.');
  buffer_put_decimal(out, p.version_bugfix);
  buffer_puts(out, "\",\"class\":");
  json_string(out, p.profile_class, JSON_LATIN_1);
  write_text_field(out, "class_name", icc_class_name(p.profile_class));
  write_text_field(out, "colour_space", p.colour_space);
  write_text_field(out, "connection_space", p.connection_space);
  write_number_field(out, "rendering_intent", p.intent);
  write_name_field(out, "intent_name",
                   srgb_intent_name(p.intent > 3 ? 4 : (uint8_t)p.intent));
  if (p.description[0] != '\0') {
    buffer_puts(out, ",\"description\":");
    json_string(out, p.description, JSON_UTF_8);
  }
  if (p.copyright[0] != '\0') {
    buffer_puts(out, ",\"copyright\":");
    json_string(out, p.copyright, JSON_UTF_8);
  }
  if (p.well_known != nullptr)
    write_name_field(out, "well_known", p.well_known);
  // Written only when true, so a reader has to take a missing texts_cut as false.
  if (p.texts_cut)
    buffer_puts(out, ",\"texts_cut\":true");
  buffer_putc(out, '}');
}

// sBIT, bKGD and tRNS by the colour type: the channels the type has.
void write_channels(output_buffer *out, const stored_bytes_values &v, int colour_type,
                    bool sixteen_bits) {
  size_t count = 0;
  const char *const *names = channel_names(colour_type, sixteen_bits, &count);
  // bKGD and tRNS store each channel in two bytes, high byte first, whatever the image's bit
  // depth, and sBIT stores one byte. The third channel is therefore read from bytes 4 and 5 in the
  // first case and from byte 2 in the second.
  for (size_t i = 0; i < count; ++i)
    write_number_field(out, names[i],
                       sixteen_bits ? read_be16(v.data + 2 * i) : v.data[i]);
}

// Continues the "colour" object that write_colour_members began, so it takes that function's flag
// instead of starting one of its own.
void write_pixel_members(output_buffer *out, const chunk_values &m, bool *first) {
  if (m.colour_type < 0)
    return; // read by the header, which a failed read may not have
  if (m.sbit.place.present) {
    next_member(out, first);
    write_place(out, "significant_bits", m.sbit.place);
    write_channels(out, m.sbit, m.colour_type, false);
    buffer_putc(out, '}');
  }
  if (m.bkgd.place.present) {
    next_member(out, first);
    write_place(out, "background", m.bkgd.place);
    // For a palette image bKGD holds a single byte, the index of a palette entry, and not channel
    // values.
    if (m.colour_type == 3)
      write_number_field(out, "palette_index", m.bkgd.data[0]);
    else
      write_channels(out, m.bkgd, m.colour_type, true);
    buffer_putc(out, '}');
  }
  if (m.trns.place.present) {
    next_member(out, first);
    write_place(out, "transparency", m.trns.place);
    // For a palette image tRNS holds one alpha byte for each palette entry from the first on, so
    // its length is the number of alphas. The alphas themselves are not written.
    if (m.colour_type == 3)
      write_number_field(out, "palette_alphas", m.trns.length);
    else
      write_channels(out, m.trns, m.colour_type, true);
    buffer_putc(out, '}');
  }
  if (m.hist.place.present) {
    next_member(out, first);
    write_place(out, "histogram", m.hist.place);
    write_number_field(out, "entries", m.hist.entries);
    buffer_putc(out, '}');
  }
  if (m.splt.count > 0) {
    next_member(out, first);
    buffer_puts(out, "\"suggested_palettes\":[");
    // Only the first MAX_SUGGESTED_PALETTES are listed, though count may be higher; the record
    // does not mention the rest.
    size_t kept =
        m.splt.count < MAX_SUGGESTED_PALETTES ? m.splt.count : MAX_SUGGESTED_PALETTES;
    for (size_t i = 0; i < kept; ++i) {
      const suggested_palette &palette = m.splt.palettes[i];
      if (i > 0)
        buffer_putc(out, ',');
      // An sPLT chunk may occur several times, so each palette says for itself which side of the
      // image data it was on, and the array as a whole has no after_image.
      buffer_puts(out, palette.after_image ? "{\"after_image\":true,\"name\":"
                                           : "{\"after_image\":false,\"name\":");
      json_string(out, palette.name, JSON_LATIN_1);
      write_number_field(out, "depth", palette.depth);
      write_number_field(out, "entries", palette.entries);
      buffer_putc(out, '}');
    }
    buffer_putc(out, ']');
  }
}

bool has_pixel_members(const chunk_values &m) {
  // Must stay true for exactly the cases in which write_pixel_members writes something. A member
  // added there but not here would be lost when no other colour chunk is present, and one tested
  // only here would leave an empty "colour" object.
  return m.colour_type >= 0 &&
         (m.sbit.place.present || m.bkgd.place.present || m.trns.place.present ||
          m.hist.place.present || m.splt.count > 0);
}

void write_colour_members(output_buffer *out, const chunk_values &m) {
  bool first = true;
  if (m.cicp.place.present) {
    next_member(out, &first);
    write_place(out, "cicp", m.cicp.place);
    write_number_field(out, "colour_primaries", m.cicp.colour_primaries);
    write_number_field(out, "transfer_function", m.cicp.transfer_function);
    write_number_field(out, "matrix_coefficients", m.cicp.matrix_coefficients);
    write_number_field(out, "full_range", m.cicp.full_range);
    buffer_putc(out, '}');
  }
  if (m.srgb.place.present) {
    next_member(out, &first);
    write_place(out, "srgb", m.srgb.place);
    write_number_field(out, "intent", m.srgb.intent);
    write_name_field(out, "intent_name", srgb_intent_name(m.srgb.intent));
    buffer_putc(out, '}');
  }
  if (m.gamma.place.present) {
    next_member(out, &first);
    write_place(out, "gamma", m.gamma.place);
    write_decimal_field(out, "value", m.gamma.gamma, FIVE_DECIMALS);
    buffer_putc(out, '}');
  }
  if (m.iccp.place.present) {
    next_member(out, &first);
    write_place(out, "icc_profile", m.iccp.place);
    write_text_field(out, "name", m.iccp.name);
    write_number_field(out, "compression_method", m.iccp.method);
    write_number_field(out, "compressed_size", m.iccp.compressed_size);
    write_icc_profile(out, m.iccp.profile);
    buffer_putc(out, '}');
  }
  if (m.chrm.place.present) {
    // The order in which cHRM stores its points, white first. mDCV stores white last, so the two
    // lists of names cannot be shared.
    static const char *const names[] = {"white", "red", "green", "blue"};
    next_member(out, &first);
    write_place(out, "chromaticities", m.chrm.place);
    write_points(out, names, m.chrm.points, 1);
    buffer_putc(out, '}');
  }
  write_pixel_members(out, m, &first);
}

// oFFs, sCAL, pCAL, sTER, gIFg and gIFx, each a field of its own.
void write_other_members(output_buffer *out, const chunk_values &m) {
  // These are fields of the record itself, following others already written, so each starts with a
  // plain comma and needs no flag.
  if (m.offs.place.present) {
    buffer_putc(out, ',');
    write_place(out, "page_offset", m.offs.place);
    write_signed_field(out, "x", m.offs.x);
    write_signed_field(out, "y", m.offs.y);
    // The stored number is not written, so all undefined units look the same here: 2 and 200 both
    // give "invalid".
    write_name_field(out, "unit",
                     m.offs.unit == 0   ? "pixel"
                     : m.offs.unit == 1 ? "micrometre"
                                        : "invalid");
    buffer_putc(out, '}');
  }
  if (m.scal.place.present) {
    buffer_putc(out, ',');
    write_place(out, "pixel_scale", m.scal.place);
    // Unlike in oFFs, 0 is no defined unit for sCAL; the numbers start at 1.
    write_name_field(out, "unit",
                     m.scal.unit == 1   ? "metre"
                     : m.scal.unit == 2 ? "radian"
                                        : "invalid");
    // sCAL stores its sizes as text, and they stay strings here, so the digits and any exponent
    // are kept as stored.
    write_text_field(out, "width", m.scal.width);
    write_text_field(out, "height", m.scal.height);
    buffer_putc(out, '}');
  }
  if (m.pcal.place.present) {
    static const char *const equations[] = {"linear", "exponential",
                                            "arbitrary-base exponential", "hyperbolic"};
    buffer_putc(out, ',');
    write_place(out, "calibration", m.pcal.place);
    write_text_field(out, "name", m.pcal.name);
    write_signed_field(out, "x0", m.pcal.x0);
    write_signed_field(out, "x1", m.pcal.x1);
    write_number_field(out, "equation", m.pcal.equation);
    // The test keeps the index inside the four names. A higher number is still written as
    // "equation", with "unknown" as its name.
    write_name_field(out, "equation_name",
                     m.pcal.equation <= 3 ? equations[m.pcal.equation] : "unknown");
    write_text_field(out, "unit", m.pcal.unit);
    // The number of parameters the calibration has; the array below lists only parameters_kept of
    // them and can be shorter.
    write_number_field(out, "parameter_count", m.pcal.parameter_count);
    buffer_puts(out, ",\"parameters\":[");
    for (size_t i = 0; i < m.pcal.parameters_kept; ++i) {
      if (i > 0)
        buffer_putc(out, ',');
      json_string(out, m.pcal.parameters[i], JSON_LATIN_1);
    }
    // Closes the array of parameters and the calibration object together.
    buffer_puts(out, "]}");
  }
  if (m.ster.place.present) {
    buffer_putc(out, ',');
    write_place(out, "stereo", m.ster.place);
    write_number_field(out, "mode", m.ster.mode);
    write_name_field(out, "mode_name",
                     m.ster.mode == 0   ? "cross-fuse"
                     : m.ster.mode == 1 ? "diverging-fuse"
                                        : "unknown");
    buffer_putc(out, '}');
  }
  if (m.gifg.place.present || m.gifx.place.present) {
    // One object for both GIF chunks, each optional. Its first member has no comma, and the one
    // between them is written only when both are there.
    buffer_puts(out, ",\"gif\":{");
    if (m.gifg.place.present) {
      write_place(out, "control", m.gifg.place);
      write_number_field(out, "count", m.gifg.count);
      write_number_field(out, "disposal", m.gifg.disposal);
      write_number_field(out, "user_input", m.gifg.user_input);
      buffer_puts(out, ",\"delay\":");
      // A stored 25 is written as 0.25.
      buffer_put_scaled(out, m.gifg.delay, 2); // hundredths of a second
      buffer_putc(out, '}');
    }
    if (m.gifx.place.present) {
      static const char digits[] = "0123456789abcdef";
      if (m.gifg.place.present)
        buffer_putc(out, ',');
      write_place(out, "extension", m.gifx.place);
      write_number_field(out, "count", m.gifx.count);
      write_text_field(out, "application", m.gifx.application);
      // Two hex digits for each of the three bytes, high half first, and a terminator: 0x32 0x2e
      // 0x30 becomes "322e30". The bytes need not be printable, and hex digits need no escape,
      // which write_name_field requires.
      char code[7];
      for (size_t i = 0; i < 3; ++i) {
        code[2 * i] = digits[m.gifx.authentication[i] >> 4];
        code[2 * i + 1] = digits[m.gifx.authentication[i] & 0x0f];
      }
      code[6] = '\0';
      write_name_field(out, "authentication", code);
      write_number_field(out, "data_size", m.gifx.data_size);
      buffer_putc(out, '}');
    }
    buffer_putc(out, '}');
  }
}

void write_hdr_members(output_buffer *out, const chunk_values &m) {
  bool first = true;
  if (m.mdcv.place.present) {
    // The order in which mDCV stores its points, with white last.
    static const char *const names[] = {"red", "green", "blue", "white"};
    next_member(out, &first);
    write_place(out, "mastering_display", m.mdcv.place);
    write_points(out, names, m.mdcv.points, MDCV_TO_FIVE_DECIMALS);
    // A stored 10000000 is 1000 cd/m2. Luminances have four decimals, where the points above have
    // five.
    write_decimal_field(out, "max_luminance", m.mdcv.max_luminance, FOUR_DECIMALS);
    write_decimal_field(out, "min_luminance", m.mdcv.min_luminance, FOUR_DECIMALS);
    buffer_putc(out, '}');
  }
  if (m.clli.place.present) {
    next_member(out, &first);
    write_place(out, "content_light_level", m.clli.place);
    write_decimal_field(out, "max_content", m.clli.max_content, FOUR_DECIMALS);
    write_decimal_field(out, "max_frame_average", m.clli.max_frame_average,
                        FOUR_DECIMALS);
    buffer_putc(out, '}');
  }
}

void write_physical(output_buffer *out, const phys_values &phys) {
  buffer_putc(out, ',');
  write_place(out, "physical", phys.place);
  const char *unit = phys.unit == 0 ? "unknown" : phys.unit == 1 ? "metre" : "invalid";
  write_number_field(out, "x_pixels_per_unit", phys.x);
  write_number_field(out, "y_pixels_per_unit", phys.y);
  write_name_field(out, "unit", unit);
  // A density in dots per inch makes sense only when the unit is the metre; for an unknown unit
  // the two numbers give just the shape of a pixel. 2835 pixels per metre times 254 is 720090,
  // which with four decimals is 72.009 dpi. The factor is 64 bits wide, so a large stored value
  // does not overflow.
  if (phys.unit == 1) {
    write_decimal_field(out, "x_dpi", METRE_TO_INCH_TIMES_10000 * phys.x, FOUR_DECIMALS);
    write_decimal_field(out, "y_dpi", METRE_TO_INCH_TIMES_10000 * phys.y, FOUR_DECIMALS);
  }
  buffer_putc(out, '}');
}

} // namespace

void json_chunk_values(json_state *json, output_buffer *out, const chunk_values &m) {
  // Has to come first: the fields below belong to the record, not to the list of text items.
  json_close_items(json, out);
  // Names every chunk write_colour_members can write, so that "colour" is never an empty object. A
  // chunk added to that function must be added here too, or it is lost when it stands alone.
  if (m.cicp.place.present || m.srgb.place.present || m.gamma.place.present ||
      m.iccp.place.present || m.chrm.place.present || has_pixel_members(m)) {
    buffer_puts(out, ",\"colour\":{");
    write_colour_members(out, m);
    buffer_putc(out, '}');
  }
  if (m.mdcv.place.present || m.clli.place.present) {
    buffer_puts(out, ",\"hdr\":{");
    write_hdr_members(out, m);
    buffer_putc(out, '}');
  }
  if (m.actl.place.present) {
    buffer_putc(out, ',');
    write_place(out, "animation", m.actl.place);
    write_number_field(out, "frames", m.actl.frames);
    write_number_field(out, "plays", m.actl.plays);
    // Comes with the acTL fields only: fcTL chunks in a file without an acTL do not give an
    // "animation" field.
    write_number_field(out, "frame_controls", m.frame_controls);
    buffer_putc(out, '}');
  }
  if (m.phys.place.present)
    write_physical(out, m.phys);
  write_other_members(out, m);
  // However many caBX chunks there are, they give one object, with their number and their total
  // size.
  if (m.cabx.place.present) {
    buffer_putc(out, ',');
    write_place(out, "credentials", m.cabx.place);
    write_number_field(out, "count", m.cabx.count);
    write_number_field(out, "size", m.cabx.size);
    buffer_putc(out, '}');
  }
}

// The texts as they always were, then the same warnings with their chunk, offset
// and code, one object each in the same order (the count of the others aside).
void json_warnings(output_buffer *out, const record_warnings &warnings) {
  // Without warnings neither field is written, not even as an empty array.
  if (warnings.count == 0)
    return;
  size_t order[MAX_WARNINGS];
  // Fills order with the positions of the kept warnings. Both arrays below go through the same
  // list, so entry i of one belongs to entry i of the other.
  size_t kept = kept_warnings(warnings, order);
  buffer_puts(out, ",\"warnings\":[");
  for (size_t i = 0; i < kept; ++i) {
    if (i > 0)
      buffer_putc(out, ',');
    json_string(out, warnings.texts[order[i]], JSON_LATIN_1);
  }
  // With 11 warnings and 8 kept, the last text is "3 more warnings". It has no counterpart in
  // warning_details, which is then one entry shorter.
  if (warnings.count > kept)
    buffer_printf(out, ",\"%lu more warnings\"", (unsigned long)(warnings.count - kept));
  buffer_puts(out, "],\"warning_details\":[");
  for (size_t i = 0; i < kept; ++i) {
    size_t at = order[i];
    if (i > 0)
      buffer_putc(out, ',');
    // The stored type is four bytes without a terminator. The fifth byte stays zero and ends the
    // string.
    char type[5] = {};
    memcpy(type, warnings.types[at], 4);
    buffer_puts(out, "{\"chunk\":");
    json_string(out, type, JSON_LATIN_1);
    // A warning that has no position in the file gets no "offset" at all, so that the marker value
    // is not taken for a real one.
    if (warnings.offsets[at] != NO_CHUNK_OFFSET) {
      buffer_puts(out, ",\"offset\":");
      buffer_put_decimal(out, warnings.offsets[at]);
    }
    write_name_field(out, "code", warning_code_name(warnings.codes[at]));
    buffer_putc(out, '}');
  }
  buffer_putc(out, ']');
}
