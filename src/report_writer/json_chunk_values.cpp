// The JSON record's fields for what the chunks beside the texts carry. Every field
// is there only when its chunk is; every value is a number, string or boolean of
// the same type in every record. Scaled values are written exactly, as decimals:
// a stored 45455 times 1/100,000 is 0.45455.
#include <cinttypes>
#include <cstring>

#include "common_texts.h"
#include "json_rendering.h"

namespace {

constexpr unsigned FIVE_DECIMALS = 5; // values stored times 100,000
constexpr unsigned FOUR_DECIMALS = 4; // values stored times 10,000
// mDCV stores chromaticities times 50,000: twice the value has five decimals.
constexpr uint64_t MDCV_TO_FIVE_DECIMALS = 2;
// Dots per inch from pixels per metre: times 0.0254, that is 254 with 4 decimals.
constexpr uint64_t METRE_TO_INCH_TIMES_10000 = 254;

void write_place(output_buffer *out, const char *key, const chunk_place &place) {
  buffer_printf(out, "\"%s\":{\"after_image\":%s", key,
                place.after_image ? "true" : "false");
}

// ,"key":value with a stored value of the given decimals.
void write_decimal_field(output_buffer *out, const char *key, uint64_t value,
                         unsigned decimals) {
  buffer_printf(out, ",\"%s\":", key);
  buffer_put_scaled(out, value, decimals);
}

// ,"name":[x,y] for each of the four named points, stored x, y after each other,
// scaled to five decimals.
template <typename stored>
void write_points(output_buffer *out, const char *const names[4], const stored *points,
                  uint64_t scale) {
  for (size_t i = 0; i < 4; ++i) {
    buffer_printf(out, ",\"%s\":[", names[i]);
    buffer_put_scaled(out, scale * points[2 * i], FIVE_DECIMALS);
    buffer_putc(out, ',');
    buffer_put_scaled(out, scale * points[2 * i + 1], FIVE_DECIMALS);
    buffer_putc(out, ']');
  }
}

// Separates the objects of one field: nothing before the first.
void next_member(output_buffer *out, bool *first) {
  if (!*first)
    buffer_putc(out, ',');
  *first = false;
}

void write_colour_members(output_buffer *out, const chunk_values &m) {
  bool first = true;
  if (m.cicp.place.present) {
    next_member(out, &first);
    write_place(out, "cicp", m.cicp.place);
    buffer_printf(out,
                  ",\"colour_primaries\":%u,\"transfer_function\":%u,"
                  "\"matrix_coefficients\":%u,\"full_range\":%u}",
                  m.cicp.colour_primaries, m.cicp.transfer_function,
                  m.cicp.matrix_coefficients, m.cicp.full_range);
  }
  if (m.srgb.place.present) {
    next_member(out, &first);
    write_place(out, "srgb", m.srgb.place);
    buffer_printf(out, ",\"intent\":%u,\"intent_name\":\"%s\"}", m.srgb.intent,
                  srgb_intent_name(m.srgb.intent));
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
    buffer_puts(out, ",\"name\":");
    json_string(out, m.iccp.name, JSON_LATIN_1);
    buffer_printf(out, ",\"compression_method\":%u,\"compressed_size\":%lu}",
                  m.iccp.method, (unsigned long)m.iccp.compressed_size);
  }
  if (m.chrm.place.present) {
    static const char *const names[] = {"white", "red", "green", "blue"};
    next_member(out, &first);
    write_place(out, "chromaticities", m.chrm.place);
    write_points(out, names, m.chrm.points, 1);
    buffer_putc(out, '}');
  }
}

void write_hdr_members(output_buffer *out, const chunk_values &m) {
  bool first = true;
  if (m.mdcv.place.present) {
    static const char *const names[] = {"red", "green", "blue", "white"};
    next_member(out, &first);
    write_place(out, "mastering_display", m.mdcv.place);
    write_points(out, names, m.mdcv.points, MDCV_TO_FIVE_DECIMALS);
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
  buffer_printf(out,
                ",\"x_pixels_per_unit\":%lu,\"y_pixels_per_unit\":%lu,\"unit\":\"%s\"",
                (unsigned long)phys.x, (unsigned long)phys.y, unit);
  if (phys.unit == 1) {
    write_decimal_field(out, "x_dpi", METRE_TO_INCH_TIMES_10000 * phys.x, FOUR_DECIMALS);
    write_decimal_field(out, "y_dpi", METRE_TO_INCH_TIMES_10000 * phys.y, FOUR_DECIMALS);
  }
  buffer_putc(out, '}');
}

} // namespace

void json_chunk_values(json_state *json, output_buffer *out, const chunk_values &m) {
  json_close_items(json, out);
  if (m.cicp.place.present || m.srgb.place.present || m.gamma.place.present ||
      m.iccp.place.present || m.chrm.place.present) {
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
    buffer_printf(out, ",\"frames\":%lu,\"plays\":%lu,\"frame_controls\":%lu}",
                  (unsigned long)m.actl.frames, (unsigned long)m.actl.plays,
                  (unsigned long)m.frame_controls);
  }
  if (m.phys.place.present)
    write_physical(out, m.phys);
  if (m.cabx.place.present) {
    buffer_putc(out, ',');
    write_place(out, "credentials", m.cabx.place);
    buffer_printf(out, ",\"count\":%lu,\"size\":%" PRIu64 "}",
                  (unsigned long)m.cabx.count, m.cabx.size);
  }
}

// The texts as they always were, then the same warnings with their chunk, offset
// and code, one object each in the same order (the count of the others aside).
void json_warnings(output_buffer *out, const record_warnings &warnings) {
  if (warnings.count == 0)
    return;
  size_t order[MAX_WARNINGS];
  size_t kept = kept_warnings(warnings, order);
  buffer_puts(out, ",\"warnings\":[");
  for (size_t i = 0; i < kept; ++i) {
    if (i > 0)
      buffer_putc(out, ',');
    json_string(out, warnings.texts[order[i]], JSON_LATIN_1);
  }
  if (warnings.count > kept)
    buffer_printf(out, ",\"%lu more warnings\"", (unsigned long)(warnings.count - kept));
  buffer_puts(out, "],\"warning_details\":[");
  for (size_t i = 0; i < kept; ++i) {
    size_t at = order[i];
    if (i > 0)
      buffer_putc(out, ',');
    char type[5] = {};
    memcpy(type, warnings.types[at], 4);
    buffer_puts(out, "{\"chunk\":");
    json_string(out, type, JSON_LATIN_1);
    if (warnings.offsets[at] != NO_CHUNK_OFFSET) {
      buffer_puts(out, ",\"offset\":");
      buffer_put_decimal(out, warnings.offsets[at]);
    }
    buffer_printf(out, ",\"code\":\"%s\"}", warning_code_name(warnings.codes[at]));
  }
  buffer_putc(out, ']');
}
