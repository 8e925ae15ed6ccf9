// The details view. Keys and values go through the terminal view, so that on a
// terminal no text of the image can drive it; a value of several lines carries
// on under the value column.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "../chunks/icc_profiles.h"
#include "../chunks/xmp_packets.h"
#include "../platform/text_encoding.h"
#include "../png_reading/png_input.h"
#include "common_texts.h"
#include "details_rendering.h"

namespace {

// Writes an image's details as a block of "key : value" lines under "---- title ----" headings,
// with the values of a group lined up in one column. The state in details_output carries the open
// group, its column and the measured widths from call to call, so output depends on call order: a
// group is opened first, then come a key, its value and a newline. Laid-out blocks run the same
// writing code twice, first into a scratch buffer where only key widths count, then into the real
// output. The public functions at the end give the same steps to callers that write groups of
// their own.
constexpr char VALUE_SEPARATOR[] = ": ";
constexpr unsigned FIVE_DECIMALS = 5;
constexpr unsigned FOUR_DECIMALS = 4;
constexpr uint64_t MDCV_TO_FIVE_DECIMALS = 2;       // stored times 50,000
constexpr uint64_t METRE_TO_INCH_TIMES_10000 = 254; // 0.0254 with 4 decimals
constexpr char AFTER_IMAGE_NOTE[] = " (after the image data)";

// Opens a group unless it is already the open one. When measuring, it reserves a slot for the
// group's widest key; when writing, it takes the next slot's width as the column and prints the
// heading. Slots are matched by order alone, so both passes must open the same groups in the same
// order.
void group(const details_output &d, const char *title) {
  details_state *s = d.state;
  // Titles are compared by content, so two functions that name the same group one after the other
  // share one heading and one column.
  if (s->group != nullptr && strcmp(s->group, title) == 0)
    return;
  s->group = title;
  if (s->measuring) {
    // Groups past MAX_LAID_OUT_GROUPS get no slot; in the writing pass they find next_slot at
    // group_count and fall back to KEY_COLUMN_MAX.
    s->slot = s->group_count < MAX_LAID_OUT_GROUPS ? s->group_count++ : NO_GROUP_SLOT;
    if (s->slot != NO_GROUP_SLOT)
      s->widest[s->slot] = 0;
    return;
  }
  // One space after the widest key that fits; a group of keys too wide for the
  // column, or one that was not measured, takes the widest column.
  size_t widest = s->next_slot < s->group_count ? s->widest[s->next_slot] : 0;
  ++s->next_slot;
  // A widest key of 13 columns, as "File Modified", gives column 14, so a space always stands
  // between key and separator. A width of 0 means that no key was recorded.
  s->column = widest != 0 ? widest + 1 : KEY_COLUMN_MAX;
  buffer_printf(d.out, "---- %s ----\n", title);
}

// Where a key begins: when measuring, the scratch holds the key alone.
size_t key_begin(const details_output &d) {
  // Clearing here also drops what the previous line left in the scratch after its key, so a small
  // fixed buffer is enough for a group of any length.
  if (d.state->measuring)
    buffer_clear(d.out);
  return d.out->length;
}

// The columns that the bytes from start on take on a terminal.
size_t columns_since(const output_buffer *out, size_t start) {
  // KEY_COLUMN_MAX as the answer has two effects in pad_to_value: when measuring, the key is left
  // out of the group's width, and when writing, its value moves to a new line.
  if (out->length < start || out->out_of_memory) // written out ahead, or too long
    return KEY_COLUMN_MAX;
  // Counts terminal cells, not bytes, since a UTF-8 character may take several bytes for one cell
  // and a wide one takes two cells.
  return display_cells(reinterpret_cast<const unsigned char *>(out->bytes + start),
                       out->length - start);
}

// After a key, the separator in the value column: a key as wide as the column or
// wider ends its line, and the value starts under the others. When measuring,
// the key's width is taken for its group instead.
void pad_to_value(const details_output &d, size_t start) {
  details_state *s = d.state;
  size_t columns = columns_since(d.out, start);
  if (s->measuring) {
    // Keys of KEY_COLUMN_MAX or wider are ignored here, so that one long key does not push the
    // values of the whole group to the right.
    if (s->slot != NO_GROUP_SLOT && columns < KEY_COLUMN_MAX &&
        columns > s->widest[s->slot])
      s->widest[s->slot] = columns;
    return;
  }
  // With column 14, "File Size" (9 cells) gets 5 spaces, while a key of 14 cells or more ends its
  // line and the value line starts with 14 spaces.
  if (columns >= s->column) {
    buffer_putc(d.out, '\n');
    columns = 0;
  }
  for (; columns < s->column; ++columns)
    buffer_putc(d.out, ' ');
  buffer_puts(d.out, VALUE_SEPARATOR);
}

// Writes the key through the view and then pads, so the width counted is that of the key as shown,
// with whatever the view made of it. The caller still owes the value and the newline.
void key_start(const details_output &d, const char *key, shown_encoding encoding) {
  size_t start = key_begin(d);
  put_shown_text(d.out, key, encoding, d.view);
  pad_to_value(d, start);
}

// A value, each line after its first under the value column. Measuring, values
// are not written: only keys are.
void put_value(const details_output &d, const char *value, shown_encoding encoding) {
  if (d.state->measuring)
    return;
  // Settled once on the whole value, before it is split, so that its lines cannot end up read in
  // different encodings.
  encoding = resolve_shown_encoding(value, encoding);
  for (;;) {
    const char *newline = strchr(value, '\n');
    size_t length = newline != nullptr ? (size_t)(newline - value) : strlen(value);
    // The newline is kept out of the shown text and written below by this function, which is how a
    // line break in the value keeps the indentation.
    put_shown(d.out, value, length, encoding, d.view);
    if (newline == nullptr)
      break;
    buffer_putc(d.out, '\n');
    // The indentation is the column plus the two characters of ": ", as sizeof also counts the
    // terminating zero. With column 14, later lines start after 16 spaces.
    for (size_t i = 0; i < d.state->column + sizeof VALUE_SEPARATOR - 1; ++i)
      buffer_putc(d.out, ' ');
    value = newline + 1;
  }
}

// One whole line for a text that may come from the image: key and value both pass through the
// view, and the value may have several lines. The key is read as Latin-1 and only the value's
// encoding is chosen by the caller.
void text_line(const details_output &d, const char *key, const char *value,
               shown_encoding encoding) {
  key_start(d, key, SHOWN_LATIN_1);
  put_value(d, value, encoding);
  buffer_putc(d.out, '\n');
}

// A line whose value is made of the program's own words and numbers.
__attribute__((format(printf, 3, 4))) void line(const details_output &d, const char *key,
                                                const char *format, ...) {
  key_start(d, key, SHOWN_LATIN_1);
  va_list arguments;
  va_start(arguments, format);
  // A formatted value longer than 255 bytes is cut by vsnprintf. It is then written as it stands,
  // without the view and without indentation after a newline, unlike in text_line.
  char value[256];
  vsnprintf(value, sizeof value, format, arguments);
  va_end(arguments);
  buffer_puts(d.out, value);
  buffer_putc(d.out, '\n');
}

const char *place_note(const chunk_place &place) {
  return place.after_image ? AFTER_IMAGE_NOTE : "";
}

// Writes an integer as a decimal fraction: value is the number times ten to the power of decimals.
// A gamma of 45455 with 5 decimals stands for 0.45455.
void scaled_line(const details_output &d, const char *key, uint64_t value,
                 unsigned decimals, const char *unit, const chunk_place &place) {
  key_start(d, key, SHOWN_LATIN_1);
  buffer_put_scaled(d.out, value, decimals);
  buffer_puts(d.out, unit);
  buffer_puts(d.out, place_note(place));
  buffer_putc(d.out, '\n');
}

// "x, y" of each of four points, stored x, y after each other.
template <typename stored>
void point_lines(const details_output &d, const char *const keys[4], const stored *points,
                 uint64_t scale, const chunk_place &place) {
  for (size_t i = 0; i < 4; ++i) {
    key_start(d, keys[i], SHOWN_LATIN_1);
    // The scale brings the stored unit to hundred-thousandths: with scale 2, a stored 15635
    // becomes 31270, that is 0.31270. As scale is 64 bits wide, the product is computed in 64
    // bits.
    buffer_put_scaled(d.out, scale * points[2 * i], FIVE_DECIMALS);
    buffer_puts(d.out, ", ");
    buffer_put_scaled(d.out, scale * points[2 * i + 1], FIVE_DECIMALS);
    buffer_puts(d.out, place_note(place));
    buffer_putc(d.out, '\n');
  }
}

// Adds the facts read from inside the profile to the open colour group. A profile that was not
// decoded gives at most an error line, because its other fields have no meaning then.
void icc_profile_lines(const details_output &d, const icc_profile_facts &p) {
  if (!p.decoded) {
    if (p.error[0] != '\0')
      text_line(d, "Profile Error", p.error, SHOWN_LATIN_1);
    return;
  }
  if (p.description[0] != '\0')
    text_line(d, "Profile Description", p.description, SHOWN_UTF_8);
  if (p.copyright[0] != '\0')
    text_line(d, "Profile Copyright", p.copyright, SHOWN_UTF_8);
  const char *name = icc_class_name(p.profile_class);
  // The class code stands in parentheses after its name; when icc_class_name gives an empty name,
  // the code stands alone without them.
  line(d, "Profile Class", "%s%s%s%s", name, name[0] != '\0' ? " (" : "", p.profile_class,
       name[0] != '\0' ? ")" : "");
  line(d, "Profile Colour Space", "%s, connection space %s", p.colour_space,
       p.connection_space);
  line(d, "Profile Version", "%u.%u.%u, %lu bytes", p.version_major, p.version_minor,
       p.version_bugfix, (unsigned long)p.size);
  // The intent is limited before the cast to uint8_t: 256 would otherwise become 0 and get the
  // name of a valid intent. The number in parentheses is the unchanged one.
  line(d, "Profile Rendering Intent", "%s (%lu)",
       srgb_intent_name(p.intent > 3 ? 4 : (uint8_t)p.intent), (unsigned long)p.intent);
  if (p.well_known != nullptr)
    line(d, "Profile Primaries", "%s", p.well_known);
}

// "red 5, green 6, blue 5" by the colour type.
void channel_line(const details_output &d, const char *key, const stored_bytes_values &v,
                  int colour_type, bool sixteen_bits, const char *extra) {
  // The count comes from channel_names, so the colour type decides how many samples are read from
  // v.data: one byte each, or two bytes, high byte first, when sixteen_bits is set. Bytes 1 and 0
  // then read as 256.
  size_t count = 0;
  const char *const *names = channel_names(colour_type, sixteen_bits, &count);
  char text[128];
  size_t used = 0;
  for (size_t i = 0; i < count; ++i)
    used += (size_t)snprintf(
        text + used, sizeof text - used, "%s%s %u", i > 0 ? ", " : "", names[i],
        sixteen_bits ? (unsigned)read_be16(v.data + 2 * i) : v.data[i]);
  line(d, key, "%s%s%s", text, extra, place_note(v.place));
}

// Lists the chunks whose layout depends on the colour type, so a negative colour type, which means
// that it is not known, leaves them out.
void pixel_lines(const details_output &d, const chunk_values &m) {
  if (m.colour_type < 0)
    return;
  if (m.sbit.place.present)
    channel_line(d, "Significant Bits", m.sbit, m.colour_type, false, "");
  if (m.bkgd.place.present) {
    // For palette images (colour type 3) the background is a one-byte palette index, not a set of
    // 16-bit samples as for the other types.
    if (m.colour_type == 3)
      line(d, "Background Colour", "palette index %u%s", m.bkgd.data[0],
           place_note(m.bkgd.place));
    else
      channel_line(d, "Background Colour", m.bkgd, m.colour_type, true, "");
  }
  if (m.trns.place.present) {
    // For palette images the chunk holds one alpha byte per palette entry, so its length is the
    // number of alphas; for the others it names the one colour that is transparent.
    if (m.colour_type == 3)
      line(d, "Transparency", "%lu palette alphas%s", (unsigned long)m.trns.length,
           place_note(m.trns.place));
    else
      channel_line(d, "Transparency", m.trns, m.colour_type, true, " transparent");
  }
  if (m.hist.place.present)
    line(d, "Palette Histogram", "%lu entries%s", (unsigned long)m.hist.entries,
         place_note(m.hist.place));
  // The count may be larger than the array, so the loop stops at MAX_SUGGESTED_PALETTES; palettes
  // beyond it get no line.
  size_t kept =
      m.splt.count < MAX_SUGGESTED_PALETTES ? m.splt.count : MAX_SUGGESTED_PALETTES;
  for (size_t i = 0; i < kept; ++i) {
    const suggested_palette &palette = m.splt.palettes[i];
    key_start(d, "Suggested Palette", SHOWN_LATIN_1);
    put_value(d, palette.name, SHOWN_LATIN_1);
    buffer_printf(d.out, " (%u-bit, %lu entries)%s\n", palette.depth,
                  (unsigned long)palette.entries,
                  palette.after_image ? AFTER_IMAGE_NOTE : "");
  }
}

// Tells whether pixel_lines would write anything, so that the "Colour" heading is not printed over
// an empty group. A chunk added to pixel_lines needs its test here too.
bool has_pixel_lines(const chunk_values &m) {
  return m.colour_type >= 0 &&
         (m.sbit.place.present || m.bkgd.place.present || m.trns.place.present ||
          m.hist.place.present || m.splt.count > 0);
}

// Writes the rarer chunks and opens their groups itself. It relies on running right after the
// pixel density lines, so that "Physical Size" is still the open group and gets no second heading.
void other_lines(const details_output &d, const chunk_values &m) {
  if (m.offs.place.present || m.scal.place.present || m.pcal.place.present)
    group(d, "Physical Size");
  if (m.offs.place.present)
    line(d, "Page Offset", "%ld, %ld (unit: %s)%s", (long)m.offs.x, (long)m.offs.y,
         m.offs.unit == 0   ? "pixel"
         : m.offs.unit == 1 ? "micrometre"
                            : "invalid",
         place_note(m.offs.place));
  if (m.scal.place.present) {
    key_start(d, "Pixel Scale", SHOWN_LATIN_1);
    // The scale is kept as text and shown as such, so no digits are lost to rounding; the value is
    // put together from pieces because put_value ends no line.
    put_value(d, m.scal.width, SHOWN_LATIN_1);
    buffer_puts(d.out, " x ");
    put_value(d, m.scal.height, SHOWN_LATIN_1);
    buffer_printf(d.out, " %s%s\n",
                  m.scal.unit == 1   ? "metres"
                  : m.scal.unit == 2 ? "radians"
                                     : "(unit invalid)",
                  place_note(m.scal.place));
  }
  if (m.pcal.place.present) {
    key_start(d, "Pixel Calibration", SHOWN_LATIN_1);
    put_value(d, m.pcal.name, SHOWN_LATIN_1);
    buffer_printf(d.out, ": %ld to %ld, equation %u, unit ", (long)m.pcal.x0,
                  (long)m.pcal.x1, m.pcal.equation);
    put_value(d, m.pcal.unit, SHOWN_LATIN_1);
    // The loop runs over the parameters kept, not over a number stated in the chunk; the first one
    // brings the word "parameters" with it, so none at all leaves no trace in the line.
    for (size_t i = 0; i < m.pcal.parameters_kept; ++i) {
      buffer_puts(d.out, i == 0 ? ", parameters " : ", ");
      put_value(d, m.pcal.parameters[i], SHOWN_LATIN_1);
    }
    buffer_printf(d.out, "%s\n", place_note(m.pcal.place));
  }
  if (m.ster.place.present) {
    group(d, "Stereo");
    line(d, "Stereo Mode", "%s (%u)%s",
         m.ster.mode == 0   ? "cross-fuse"
         : m.ster.mode == 1 ? "diverging-fuse"
                            : "unknown",
         m.ster.mode, place_note(m.ster.place));
  }
  if (m.gifg.place.present || m.gifx.place.present)
    group(d, "GIF");
  if (m.gifg.place.present) {
    key_start(d, "GIF Graphic Control", SHOWN_LATIN_1);
    buffer_printf(d.out, "disposal %u, user input %u, delay ", m.gifg.disposal,
                  m.gifg.user_input);
    // The delay counts hundredths of a second, so two decimals give seconds: 10 stands for 0.10 s.
    buffer_put_scaled(d.out, m.gifg.delay, 2);
    buffer_printf(d.out, " s (%lu chunks)%s\n", (unsigned long)m.gifg.count,
                  place_note(m.gifg.place));
  }
  if (m.gifx.place.present) {
    key_start(d, "GIF Application", SHOWN_LATIN_1);
    put_value(d, m.gifx.application, SHOWN_LATIN_1);
    buffer_printf(d.out, ", %lu bytes of data (%lu chunks)%s\n",
                  (unsigned long)m.gifx.data_size, (unsigned long)m.gifx.count,
                  place_note(m.gifx.place));
  }
}

// The caller opens the "Colour" group first and only when one of these chunks is there; the chunks
// tested here and the caller's condition have to stay in step.
void colour_lines(const details_output &d, const chunk_values &m) {
  if (m.cicp.place.present)
    line(d, "Colour Code Points", "primaries %u, transfer %u, matrix %u, full range %u%s",
         m.cicp.colour_primaries, m.cicp.transfer_function, m.cicp.matrix_coefficients,
         m.cicp.full_range, place_note(m.cicp.place));
  if (m.srgb.place.present)
    line(d, "sRGB Rendering Intent", "%s (%u)%s", srgb_intent_name(m.srgb.intent),
         m.srgb.intent, place_note(m.srgb.place));
  if (m.gamma.place.present)
    scaled_line(d, "Gamma", m.gamma.gamma, FIVE_DECIMALS, "", m.gamma.place);
  if (m.iccp.place.present) {
    key_start(d, "ICC Profile", SHOWN_LATIN_1);
    put_value(d, m.iccp.name, SHOWN_LATIN_1);
    buffer_printf(d.out, " (compression method %u, %lu bytes compressed)%s\n",
                  m.iccp.method, (unsigned long)m.iccp.compressed_size,
                  place_note(m.iccp.place));
    icc_profile_lines(d, m.iccp.profile);
  }
  if (m.chrm.place.present) {
    static const char *const keys[] = {"White Point", "Red", "Green", "Blue"};
    point_lines(d, keys, m.chrm.points, 1, m.chrm.place);
  }
  pixel_lines(d, m);
}

void hdr_lines(const details_output &d, const chunk_values &m) {
  if (m.mdcv.place.present) {
    static const char *const keys[] = {"Mastering Red", "Mastering Green",
                                       "Mastering Blue", "Mastering White Point"};
    point_lines(d, keys, m.mdcv.points, MDCV_TO_FIVE_DECIMALS, m.mdcv.place);
    // Luminances count in units of 0.0001 cd/m2, hence four decimals: 10000000 stands for 1000
    // cd/m2.
    scaled_line(d, "Mastering Max Luminance", m.mdcv.max_luminance, FOUR_DECIMALS,
                " cd/m2", m.mdcv.place);
    scaled_line(d, "Mastering Min Luminance", m.mdcv.min_luminance, FOUR_DECIMALS,
                " cd/m2", m.mdcv.place);
  }
  if (m.clli.place.present) {
    scaled_line(d, "Max Content Light Level", m.clli.max_content, FOUR_DECIMALS, " cd/m2",
                m.clli.place);
    scaled_line(d, "Max Frame-Average Light", m.clli.max_frame_average, FOUR_DECIMALS,
                " cd/m2", m.clli.place);
  }
}

void physical_lines(const details_output &d, const phys_values &phys) {
  // Units 0 and 1 are defined for this chunk; a higher one is printed with its number, so that the
  // odd value can be seen.
  if (phys.unit <= 1)
    line(d, "Pixels Per Unit", "%lu x %lu (unit: %s)%s", (unsigned long)phys.x,
         (unsigned long)phys.y, phys.unit == 1 ? "metre" : "unknown",
         place_note(phys.place));
  else
    line(d, "Pixels Per Unit", "%lu x %lu (unit: invalid, %u)%s", (unsigned long)phys.x,
         (unsigned long)phys.y, phys.unit, place_note(phys.place));
  // Only a density per metre can be turned into dots per inch; with an unknown unit the two
  // numbers give no more than the pixel's aspect ratio.
  if (phys.unit == 1) {
    key_start(d, "Resolution", SHOWN_LATIN_1);
    // Integer arithmetic throughout: 2835 pixels per metre times 254 is 720090, which with four
    // decimals is 72.0090 dpi. The 64-bit constant keeps the product of a large density from
    // wrapping.
    buffer_put_scaled(d.out, METRE_TO_INCH_TIMES_10000 * phys.x, FOUR_DECIMALS);
    buffer_puts(d.out, " x ");
    buffer_put_scaled(d.out, METRE_TO_INCH_TIMES_10000 * phys.y, FOUR_DECIMALS);
    buffer_puts(d.out, " dpi\n");
  }
}

// Seconds since the epoch in UTC, "2026-12-22 09:30:05 UTC".
void put_utc_time(output_buffer *out, int64_t seconds_since_epoch) {
  time_t seconds = (time_t)seconds_since_epoch;
  struct tm utc;
  // gmtime_r fails when the year does not fit its int field; utc is then not filled in and must
  // not be read.
  if (gmtime_r(&seconds, &utc) == nullptr) {
    buffer_puts(out, "unknown");
    return;
  }
  // struct tm counts years from 1900 and months from 0, hence the two additions.
  buffer_printf(out, "%04d-%02d-%02d %02d:%02d:%02d UTC", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

} // namespace

// Starts an image's block and must come before its groups. It notes where the block begins, so
// that details_failure can take it back, and forgets the open group, so that a heading equal to
// the last one of the previous image is printed again.
void details_image_start(const details_output &d, const char *input_name,
                         const char *uri) {
  d.state->block_start = d.out->length;
  d.state->group = nullptr;
  d.state->exif_ifd = nullptr;
  buffer_puts(d.out, "======== ");
  put_shown_text(d.out, input_name, SHOWN_UTF_8, d.view);
  buffer_putc(d.out, '\n');
  if (uri != nullptr) {
    // sizeof counts the terminating zero, which gives 4: the three letters and one space, the same
    // rule as for a measured group.
    d.state->column = sizeof "URI"; // the block's one key outside a group
    key_start(d, "URI", SHOWN_LATIN_1);
    put_value(d, uri, SHOWN_UTF_8);
    buffer_putc(d.out, '\n');
  }
}

// Writes some groups twice: measuring their keys into a scratch buffer, then
// with the columns measured (see details_state).
template <typename write_groups>
static void details_laid_out(const details_output &d, write_groups write) {
  // The callback is run twice, so it must have no effects beyond its output, and must write to the
  // details_output it is given: writing to the outer one would put the measuring pass into the
  // real output.
  char scratch_bytes[DETAILS_SCRATCH_SIZE];
  output_buffer scratch = fixed_buffer(scratch_bytes, sizeof scratch_bytes);
  details_measure_start(d.state);
  write(details_output{d.state, &scratch, d.view});
  // Must come between the two calls: it ends measuring and rewinds the slots, so that the second
  // call meets its groups' widths in the order they were measured.
  details_measure_end(d.state);
  write(d);
}

// A file whose facts are not known, as may be for input that is not a plain file, gets no "File"
// group at all.
void details_file(const details_output &d, const file_facts &file) {
  if (!file.known)
    return;
  details_laid_out(d, [&](const details_output &o) {
    group(o, "File");
    line(o, "File Size", "%llu bytes", (unsigned long long)file.size);
    key_start(o, "File Modified", SHOWN_LATIN_1);
    put_utc_time(o.out, file.modified_seconds);
    buffer_putc(o.out, '\n');
  });
}

void details_summary(const details_output &d, const image_header &header) {
  details_laid_out(d, [&](const details_output &o) {
    group(o, "Image");
    line(o, "Format", "PNG");
    line(o, "Width", "%lu", (unsigned long)header.width);
    line(o, "Height", "%lu", (unsigned long)header.height);
    line(o, "Bit Depth", "%d", header.bit_depth);
    line(o, "Colour Type", "%s", color_type_name(header.color_type));
    line(o, "Interlaced", "%s", header.interlace != 0 ? "yes" : "no");
  });
}

// The key is built from several parts here, so it uses key_begin and pad_to_value itself in place
// of key_start. Both must enclose all parts, or the width would miss the language and the
// translated key.
void details_item(const details_output &d, const text_item &item, bool after_image) {
  group(d, after_image ? "Text after the image data" : "Text");
  size_t start = key_begin(d);
  put_shown_text(d.out, item.key, SHOWN_LATIN_1, d.view);
  // A key "Title" with language "de" and translation "Titel" reads "Title (de, Titel)"; the comma
  // needs both parts, the parentheses only one of them.
  if (item.language[0] != '\0' || item.translated_key[0] != '\0') {
    buffer_puts(d.out, " (");
    put_shown_text(d.out, item.language, SHOWN_UTF_8, d.view);
    if (item.language[0] != '\0' && item.translated_key[0] != '\0')
      buffer_puts(d.out, ", ");
    put_shown_text(d.out, item.translated_key, SHOWN_UTF_8, d.view);
    buffer_putc(d.out, ')');
  }
  pad_to_value(d, start);
  // An XMP packet is shown once, parsed, in the XMP group.
  if (strcmp(item.key, XMP_ITXT_KEY) == 0 || strcmp(item.key, XMP_RAW_PROFILE_KEY) == 0)
    buffer_printf(
        d.out, "XMP packet of %zu bytes, shown parsed under XMP (--json holds it whole)",
        strlen(item.text));
  else
    put_value(d, item.text, item.kind == TEXT_CHUNK_iTXt ? SHOWN_UTF_8 : SHOWN_PNG_TEXT);
  buffer_putc(d.out, '\n');
}

// Adds up the bytes of the item's four texts as stored, without the growth that the view, the
// padding and the indentation may bring in the output.
uint64_t details_item_size(const text_item &item) {
  return strlen(item.key) + strlen(item.text) + strlen(item.language) +
         strlen(item.translated_key);
}

void details_time(const details_output &d, const char *time_text) {
  group(d, "Time");
  text_line(d, "Modification Time", time_text, SHOWN_LATIN_1);
}

// XMP nodes deeper than this are listed under their ancestor's path alone.
constexpr size_t XMP_PATH_SIZE = 512;

// A property's line; a digital source type by its code name, as the credential
// group names it.
void xmp_value_line(const details_output &d, const char *path, const char *value) {
  // The full path is compared, so only a property at the top level matches. A value without a
  // known code is shown unchanged.
  const char *code = strcmp(path, "Iptc4xmpExt:DigitalSourceType") == 0
                         ? digital_source_type_code(value)
                         : nullptr;
  text_line(d, path, code != nullptr ? code : value, SHOWN_UTF_8);
}

// One line per leaf of the property tree, keyed by its path: "dc:title[x-default]",
// "dc:creator[2]", "Iptc4xmpExt:LocationCreated/Iptc4xmpExt:City".
void xmp_node_lines(const details_output &d, const xmp_packet &packet, uint32_t index,
                    char *path, size_t length) {
  // Siblings are walked by the loop and children by recursion, all writing into one path buffer of
  // XMP_PATH_SIZE bytes. length is the end of the parent's path; item counts siblings from 1 and
  // is used for those with neither name nor language.
  for (uint32_t at = index, item = 1; at != XMP_NO_NODE;
       at = packet.nodes[at].next_sibling, ++item) {
    const xmp_node &node = packet.nodes[at];
    size_t end = length;
    if (node.name != XMP_NO_TEXT) {
      const char *prefix =
          xmp_text(packet, packet.namespaces[node.namespace_index].prefix);
      // A "/" is put in only below another node, and a ":" only after a prefix that is not empty.
      // From "dc:creator", 10 characters long, the second unnamed child gives "dc:creator[2]" and
      // end 13.
      end += (size_t)snprintf(path + end, XMP_PATH_SIZE - end, "%s%s%s%s",
                              length > 0 ? "/" : "", prefix, prefix[0] != '\0' ? ":" : "",
                              xmp_text(packet, node.name));
    } else if (node.language != XMP_NO_TEXT) {
      end += (size_t)snprintf(path + end, XMP_PATH_SIZE - end, "[%s]",
                              xmp_text(packet, node.language));
    } else {
      end +=
          (size_t)snprintf(path + end, XMP_PATH_SIZE - end, "[%lu]", (unsigned long)item);
    }
    // snprintf returns the length it would have needed, so end can pass the buffer. Held at the
    // last byte, it leaves deeper calls room for the terminating zero only, and they keep the cut
    // path.
    if (end >= XMP_PATH_SIZE)
      end = XMP_PATH_SIZE - 1;
    // A value with qualifiers has both: the value, then its qualifiers.
    if (node.value != XMP_NO_TEXT)
      xmp_value_line(d, path, xmp_text(packet, node.value));
    if (node.first_child != XMP_NO_NODE)
      xmp_node_lines(d, packet, node.first_child, path, end);
    // Cuts the path back to the parent's, so that the caller finds its prefix as it was.
    path[length] = '\0';
  }
}

void details_xmp(const details_output &d, const xmp_packets &xmp) {
  for (size_t i = 0; i < xmp.count; ++i) {
    const xmp_packet &packet = xmp.packets[i];
    // For a second packet the group is already open, so packets follow each other under one
    // heading, each starting with its own "XMP Packet" line.
    group(d, "XMP");
    line(d, "XMP Packet", "%llu bytes in %s%s%s", (unsigned long long)packet.size,
         text_chunk_type(packet.chunk),
         packet.source == XMP_FROM_RAW_PROFILE ? " (raw profile)" : "",
         packet.after_image ? AFTER_IMAGE_NOTE : "");
    // An error does not end the packet: the toolkit and the properties that were read are listed
    // after it.
    if (packet.error[0] != '\0')
      text_line(d, "XMP Error", packet.error, SHOWN_UTF_8);
    if (packet.toolkit != XMP_NO_TEXT)
      text_line(d, "XMP Toolkit", xmp_text(packet, packet.toolkit), SHOWN_UTF_8);
    char path[XMP_PATH_SIZE] = "";
    if (packet.first_property != XMP_NO_NODE)
      xmp_node_lines(d, packet, packet.first_property, path, 0);
  }
}

// The status codes, each with the assertion or box it is about.
void credential_status_lines(const details_output &d, const credential_record &c) {
  // The count may exceed the statuses stored, so kept_entries limits the loop to the array, here
  // as for the actions and ingredients.
  for (size_t i = 0; i < kept_entries(c.status_count, MAX_CREDENTIAL_STATUSES); ++i) {
    const credential_status &status = c.statuses[i];
    if (status.url == nullptr) {
      text_line(d, "Status", code_text(status.code), SHOWN_LATIN_1);
      continue;
    }
    // The URL comes from the claim: it is shown as a text of the file, whole.
    char text[MAX_CREDENTIAL_TEXT_LENGTH + 64];
    snprintf(text, sizeof text, "%s (%s)", code_text(status.code), status.url);
    text_line(d, "Status", text, SHOWN_UTF_8);
  }
}

// A line for a text of the credentials, when there is one.
void credential_line(const details_output &d, const char *key, const char *text) {
  // A null text means that the credentials do not give it, and the line is left out; an empty one
  // still gets its line.
  if (text != nullptr)
    text_line(d, key, text, SHOWN_UTF_8);
}

// What a failure means to a person, for the failures people meet most; the
// others are said in the words of the code's meaning.
const char *failure_in_words(credential_code code) {
  switch (code) {
  case CODE_DATA_HASH_MISMATCH:
    return "the image was changed after it was signed";
  case CODE_CLAIM_SIGNATURE_MISMATCH:
    return "the signature does not match the claim";
  case CODE_HASHED_URI_MISMATCH:
    return "an assertion was changed after it was signed";
  case CODE_SIGNING_CREDENTIAL_EXPIRED:
    return "the signer's certificate was not valid when the claim was signed";
  case CODE_SIGNING_CREDENTIAL_INVALID:
    return "the signer's certificate is not one that may sign";
  case CODE_ASSERTION_UNDECLARED:
    return "the store holds assertions that the claim does not vouch for";
  case CODE_CLAIM_HARD_BINDINGS_MISSING:
    return "the claim does not bind itself to the image";
  default:
    // The code serves as an index into the table, so it must be one of the enumeration's codes.
    return CREDENTIAL_CODES[code].meaning;
  }
}

// The outcome as a sentence: the state, then why, for a person at a shell.
void outcome_line(const details_output &d, const credential_record &c) {
  const char *state = credential_state_name(c.state);
  switch (c.state) {
  case CREDENTIALS_TRUSTED:
    line(d, "Outcome", "%s (the signer chains to a trust anchor)", state);
    return;
  case CREDENTIALS_VALID:
    line(d, "Outcome", "%s (the signer is on no trust list; see --trust-anchors)", state);
    return;
  case CREDENTIALS_UNCHECKED:
    line(d, "Outcome", "%s (a check could not run on this input)", state);
    return;
  case CREDENTIALS_MALFORMED:
    line(d, "Outcome", "%s: the store cannot be read", state);
    return;
  case CREDENTIALS_INVALID:
    // The first failure in the order of the statuses gives the reason; any others appear only in
    // the "Status" lines. With no failure among those kept, the state is written alone below.
    for (size_t i = 0; i < kept_entries(c.status_count, MAX_CREDENTIAL_STATUSES); ++i) {
      code_kind kind = kind_of(c.statuses[i].code);
      if (kind == KIND_FAILURE) {
        line(d, "Outcome", "%s: %s", state, failure_in_words(c.statuses[i].code));
        return;
      }
    }
    break;
  case CREDENTIALS_NONE:
    break;
  }
  text_line(d, "Outcome", state, SHOWN_LATIN_1);
}

// Starts with the outcome for quick reading and ends with the status codes behind it. Missing
// texts are skipped by credential_line, so the group shrinks to what the store gives.
void details_credentials(const details_output &d, const credential_record &c) {
  group(d, "Content Credentials");
  outcome_line(d, c);
  credential_line(d, "Error", c.error);
  // A store that cannot be read has no manifest facts to list, so only its status codes follow the
  // error.
  if (c.state == CREDENTIALS_MALFORMED) {
    credential_status_lines(d, c);
    return;
  }
  line(d, "Manifests", "%lu", (unsigned long)c.manifest_count);
  credential_line(d, "Active Manifest", c.active_label);
  credential_line(d, "Claim Generator", c.generator);
  credential_line(d, "Generator Version", c.generator_version);
  credential_line(d, "Title", c.title);
  credential_line(d, "Format", c.format);
  credential_line(d, "Instance ID", c.instance_id);
  for (size_t i = 0; i < kept_entries(c.action_count, MAX_CREDENTIAL_ACTIONS); ++i) {
    const credential_action &a = c.actions[i];
    credential_line(d, "Action", a.action);
    // The short code name is preferred, with the full source type as fallback. With a null source
    // type both are null and the line is dropped.
    const char *code =
        a.source_type != nullptr ? digital_source_type_code(a.source_type) : nullptr;
    credential_line(d, "Digital Source Type", code != nullptr ? code : a.source_type);
    credential_line(d, "Software Agent", a.agent_name);
  }
  for (size_t i = 0; i < kept_entries(c.ingredient_count, MAX_CREDENTIAL_INGREDIENTS);
       ++i) {
    const credential_ingredient &g = c.ingredients[i];
    credential_line(d, "Ingredient", g.title);
    credential_line(d, "Relationship", g.relationship);
  }
  credential_line(d, "Signature Algorithm", c.signature_alg);
  credential_line(d, "Signer", c.signer_subject);
  credential_line(d, "Signer Issuer", c.signer_issuer);
  credential_line(d, "Signer Valid From", c.signer_not_before);
  credential_line(d, "Signer Valid Until", c.signer_not_after);
  // The stamped time is shown if there is one; a time stamp that is present without it is only
  // mentioned, and with neither there is no line.
  if (c.stamped_time != nullptr)
    text_line(d, "Time Stamp", c.stamped_time, SHOWN_LATIN_1);
  else if (c.has_timestamp)
    text_line(d, "Time Stamp", "present, not trusted", SHOWN_LATIN_1);
  credential_status_lines(d, c);
}

void details_chunk_values(const details_output &d, const chunk_values &m) {
  // The condition is checked before the group is opened because group writes its heading at once,
  // and an empty group would leave a bare heading.
  if (m.cicp.place.present || m.srgb.place.present || m.gamma.place.present ||
      m.iccp.place.present || m.chrm.place.present || has_pixel_lines(m)) {
    group(d, "Colour");
    colour_lines(d, m);
  }
  if (m.mdcv.place.present || m.clli.place.present) {
    group(d, "HDR");
    hdr_lines(d, m);
  }
  if (m.actl.place.present) {
    group(d, "Animation");
    line(d, "Frames", "%lu%s", (unsigned long)m.actl.frames, place_note(m.actl.place));
    // A play count of 0 stands for endless repetition, so it is spelled out and not shown as a
    // plain number.
    if (m.actl.plays == 0)
      line(d, "Plays", "0 (without end)");
    else
      line(d, "Plays", "%lu", (unsigned long)m.actl.plays);
    line(d, "Frame Controls", "%lu", (unsigned long)m.frame_controls);
  }
  if (m.phys.place.present) {
    group(d, "Physical Size");
    physical_lines(d, m.phys);
  }
  other_lines(d, m);
  if (m.cabx.place.present) {
    // This comes last and uses the title of details_credentials; if that is called next, its lines
    // go on under this heading.
    group(d, "Content Credentials");
    line(d, "caBX Chunks", "%lu, %" PRIu64 " bytes%s", (unsigned long)m.cabx.count,
         m.cabx.size, place_note(m.cabx.place));
  }
}

void details_warnings(const details_output &d, const record_warnings &warnings) {
  if (warnings.count == 0)
    return;
  group(d, "Warnings");
  size_t order[MAX_WARNINGS];
  // kept_warnings fills order with indexes into the parallel arrays texts, codes and offsets and
  // returns how many are valid; these arrays must be read with the same index.
  size_t kept = kept_warnings(warnings, order);
  for (size_t i = 0; i < kept; ++i) {
    size_t at = order[i];
    char text[WARNING_SIZE + 64];
    // NO_CHUNK_OFFSET marks a warning tied to no chunk, which shows its code alone.
    if (warnings.offsets[at] != NO_CHUNK_OFFSET)
      snprintf(text, sizeof text, "%s [%s, chunk at byte %llu]", warnings.texts[at],
               warning_code_name(warnings.codes[at]),
               (unsigned long long)warnings.offsets[at]);
    else
      snprintf(text, sizeof text, "%s [%s]", warnings.texts[at],
               warning_code_name(warnings.codes[at]));
    text_line(d, "Warning", text, SHOWN_LATIN_1);
  }
  // With 70 warnings counted and 64 kept, this says "6 more warnings", so that the cut does not go
  // unnoticed.
  if (warnings.count > kept)
    line(d, "Warning", "%lu more warnings", (unsigned long)(warnings.count - kept));
}

void details_image_end(const details_output &d) {
  buffer_putc(d.out, '\n');
}

// Replaces a partly written block with one that tells the failure. If the output is already
// shorter than block_start, its start has been written out and cannot be taken back, so the new
// block simply follows. The header, if it was read, still gives its summary.
void details_failure(const details_output &d, const char *input_name, const char *uri,
                     const image_record &record) {
  if (d.out->length >= d.state->block_start)
    d.out->length = d.state->block_start; // what was written of the block goes
  // Starting anew is needed after the cut: it clears the open group, whose heading may just have
  // been removed.
  details_image_start(d, input_name, uri);
  details_file(d, record.file);
  details_laid_out(d, [&](const details_output &o) {
    group(o, "Error");
    text_line(o, "Error", record.failure.message, SHOWN_LATIN_1);
  });
  if (record.has_header)
    details_summary(d, record.header);
}

// Starts a measuring pass and must be paired with details_measure_end. With no slot yet, keys that
// continue an already open group are not measured and keep the column it has.
void details_measure_start(details_state *state) {
  state->measuring = true;
  state->slot = NO_GROUP_SLOT;
  state->group_count = 0;
  state->measured_from = state->group;
}

void details_measure_end(details_state *state) {
  state->measuring = false;
  // Without this the last measured title would still count as open, and a writing pass that begins
  // with it would print no heading and keep the old column.
  state->group = state->measured_from;
  state->next_slot = 0;
}

void details_group(const details_output &d, const char *title) {
  group(d, title);
}

// Writes the key and the separator only; the caller goes on with details_value or its own output
// and ends the line.
void details_key(const details_output &d, const char *key) {
  key_start(d, key, SHOWN_LATIN_1);
}

void details_value(const details_output &d, const char *value, shown_encoding encoding) {
  put_value(d, value, encoding);
}

// For callers whose value is UTF-8; the key is still read as Latin-1 by text_line.
void details_text_line(const details_output &d, const char *key, const char *value) {
  text_line(d, key, value, SHOWN_UTF_8);
}
