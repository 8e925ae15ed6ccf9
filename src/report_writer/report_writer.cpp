/*
 * Turns one image record into a report by passing each part to the rendering of the writer's
 * format, with plain text as the fallback. Summary values, PNG texts and the time reach SOIF,
 * HTML, XML/RDF and plain text as key and value pairs through output_field, while JSON and the
 * details get the typed parts and keep their own state in the writer between calls. Output goes to
 * writer->out, which output_record_body swaps for a while to measure the details. An RDF block met
 * among the fields is only remembered, and output_saved_block writes it later.
 */
#include "report_writer.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "../platform/program_identity.h"
#include "common_texts.h"
#include "format_renderings.h"

// Built afresh for each call, so it picks up whichever buffer writer->out names at that moment;
// the measuring pass in output_record_body relies on this.
static details_output details_of(report_writer *writer) {
  return details_output{&writer->details, writer->out, writer->terminal};
}

// Both start offsets are the buffer's present length, so make the writer when the buffer stands
// where its report begins: with 120 bytes already held, both are 120. Everything else starts as
// zero or null, the terminal view included.
report_writer make_report_writer(output_buffer *out, output_format format) {
  report_writer writer{};
  writer.out = out;
  writer.format = format;
  writer.json.record_start = out->length;
  writer.details.block_start = out->length;
  return writer;
}

// Only plain text heeds quiet; SOIF, JSON and the details have nothing to open at this point.
void output_document_start(report_writer *writer, const char *input_name, int quiet) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
  case OUTPUT_JSON:
  case OUTPUT_DETAILS:
    break;
  case OUTPUT_HTML:
    html_document_start(out, input_name);
    break;
  case OUTPUT_XRDF:
    xrdf_document_start(out);
    break;
  default:
    if (!quiet) {
      buffer_puts(out, program_name);
      buffer_puts(out, ": PNG metadata for ");
      put_shown_text(out, input_name, SHOWN_UTF_8, writer->terminal);
      buffer_puts(out, ":\n");
    }
    break;
  }
}

void output_image_start(report_writer *writer, const char *input_name, const char *uri) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
    soif_image_start(out, input_name, uri);
    break;
  case OUTPUT_HTML:
    html_image_start(out, input_name);
    break;
  case OUTPUT_XRDF:
    xrdf_image_start(out, input_name, uri);
    break;
  case OUTPUT_JSON:
    json_image_start(&writer->json, out, input_name, uri);
    break;
  case OUTPUT_DETAILS:
    details_image_start(details_of(writer), input_name, uri);
    break;
  default:
    break;
  }
}

// Both JSON and the details show the file facts; the other formats drop them.
void output_file(report_writer *writer, const file_facts &file) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_file(writer->out, file);
    break;
  case OUTPUT_DETAILS:
    details_file(details_of(writer), file);
    break;
  default:
    break;
  }
}

void output_field(report_writer *writer, const char *key, const char *value) {
  // An empty value leaves no trace in any format, not even in the RDF slot.
  if (value[0] == '\0')
    return;
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
    soif_field(out, key, value);
    break;
  case OUTPUT_HTML:
    html_field(out, key, value);
    break;
  case OUTPUT_XRDF:
    // A non-null result is a value held back for output_saved_block. A later one replaces it, so
    // only the last is written, and since only the pointer is kept, its memory must last until
    // then.
    if (const char *held = xrdf_field(out, key, value))
      writer->saved_rdf_block = held;
    break;
  case OUTPUT_JSON: // JSON and the details have typed fields for these
  case OUTPUT_DETAILS:
    break;
  default:
    // The key is shown as Latin-1, the encoding of PNG keywords, while the value has a mode of its
    // own.
    if (writer->terminal.escapes) {
      put_shown_text(out, key, SHOWN_LATIN_1, writer->terminal);
      buffer_append(out, ": ", 2);
      put_shown_text(out, value, SHOWN_PNG_TEXT, writer->terminal);
    } else { // bytes as stored, as fast as ever
      buffer_puts(out, key);
      buffer_append(out, ": ", 2);
      buffer_puts(out, value);
    }
    buffer_putc(out, '\n');
    break;
  }
}

// The decimal digits of value, NUL-terminated, into text (room for
// MAX_DECIMAL_DIGITS + 1 bytes).
static const char *decimal_text(char *text, uint64_t value) {
  // Digits are set against the end, so the result usually points inside text and not at its start:
  // 640 fills text[17] to text[19], with the NUL at text[20]. A number of 20 digits starts at
  // text[0].
  char *end = text + MAX_DECIMAL_DIGITS;
  *end = '\0';
  return decimal_digits_before(end, value);
}

static void write_summary_items(report_writer *writer, const image_header &header) {
  // Formatted by hand: snprintf sets up a stream for every call, and these are
  // written for every image of a corpus.
  char type[64];
  const char *name = color_type_name(header.color_type);
  const char *interlacing = header.interlace == 0 ? ", non-interlaced" : ", interlaced";
  size_t name_length = strlen(name);
  // Nothing checks the length here: ", non-interlaced" and its NUL take 17 of the 64 bytes, so a
  // colour type name may have at most 47. The + 1 in the second copy brings the NUL.
  memcpy(type, name, name_length);
  memcpy(type + name_length, interlacing, strlen(interlacing) + 1);
  // The bit depth is read as a byte, never below 0.
  if (writer->format == OUTPUT_SOIF) {
    // SOIF takes the five fields in one append; a width of 800 becomes "image-width{3}:", a tab,
    // "800" and a newline.
    soif_summary(writer->out, (unsigned)header.bit_depth, header.width, header.height,
                 type);
    return;
  }
  // One array serves three fields, because each output_field call has returned before the next
  // decimal_text call overwrites the digits.
  char number[MAX_DECIMAL_DIGITS + 1];
  output_field(writer, "image-format", "PNG");
  output_field(writer, "image-colors", decimal_text(number, (unsigned)header.bit_depth));
  output_field(writer, "image-width", decimal_text(number, header.width));
  output_field(writer, "image-height", decimal_text(number, header.height));
  output_field(writer, "image-type", type);
}

void output_summary(report_writer *writer, int all, const image_header &header) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_summary(&writer->json, writer->out, header);
    break;
  case OUTPUT_DETAILS:
    details_summary(details_of(writer), header);
    break;
  default:
    if (writer->format == OUTPUT_SOIF || all)
      write_summary_items(writer, header);
    break;
  }
}

void output_item(report_writer *writer, const text_item &item, bool after_image) {
  if (item.text[0] == '\0')
    return;
  switch (writer->format) {
  case OUTPUT_JSON:
    json_item(&writer->json, writer->out, item, after_image);
    break;
  case OUTPUT_DETAILS:
    details_item(details_of(writer), item, after_image);
    break;
  default:
    // Keeps iTXt texts out of the key and value formats even when the record holds some.
    if (item.kind != TEXT_CHUNK_iTXt)
      output_field(writer, item.key, item.text);
    break;
  }
}

uint64_t output_item_size(const report_writer *writer, const text_item &item) {
  switch (writer->format) {
  case OUTPUT_JSON:
    return json_item_size(item);
  case OUTPUT_DETAILS:
    return details_item_size(item);
  default:
    // Counts key and text alone, without separators: "Title" with "Sunset" gives 11, though its
    // SOIF line takes 17 bytes.
    return strlen(item.key) + strlen(item.text);
  }
}

uint64_t output_item_size_bound(const report_writer *writer, const text_item &item) {
  if (writer->format == OUTPUT_JSON)
    return json_item_size_bound(item);
  // The exact size is itself a valid bound, and costs only two strlen calls in the key and value
  // formats.
  return output_item_size(writer, item);
}

void output_time(report_writer *writer, const chunk_time &time) {
  char time_text[TIME_TEXT_SIZE];
  // Formatted ahead of the switch, so the same text serves each format.
  format_time_text(time_text, time);
  switch (writer->format) {
  case OUTPUT_JSON:
    json_time(&writer->json, writer->out, time_text);
    break;
  case OUTPUT_DETAILS:
    details_time(details_of(writer), time_text);
    break;
  default:
    output_field(writer, "Modification Time", time_text);
    break;
  }
}

void output_exif(report_writer *writer, const exif_tags &exif) {
  switch (writer->format) {
  case OUTPUT_JSON:
    if (exif.place.present)
      json_exif(&writer->json, writer->out, exif);
    break;
  case OUTPUT_DETAILS:
    if (exif.place.present)
      details_exif(details_of(writer), exif);
    break;
  default:
    break;
  }
}

void output_xmp(report_writer *writer, const xmp_packets &xmp) {
  switch (writer->format) {
  case OUTPUT_JSON:
    if (xmp.count != 0)
      json_xmp(&writer->json, writer->out, xmp);
    break;
  case OUTPUT_DETAILS:
    // Called even with no packets, unlike the JSON case, so details_xmp must accept a count of 0.
    details_xmp(details_of(writer), xmp);
    break;
  default:
    break;
  }
}

void output_chunk_values(report_writer *writer, const chunk_values &values) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_chunk_values(&writer->json, writer->out, values);
    break;
  case OUTPUT_DETAILS:
    details_chunk_values(details_of(writer), values);
    break;
  default:
    break;
  }
}

void output_credentials(report_writer *writer, const credential_record *credentials) {
  // The null test must come first, since the state is read through the pointer and the renderings
  // take a reference.
  if (credentials == nullptr || credentials->state == CREDENTIALS_NONE)
    return;
  switch (writer->format) {
  case OUTPUT_JSON:
    json_credentials(&writer->json, writer->out, *credentials);
    break;
  case OUTPUT_DETAILS:
    details_credentials(details_of(writer), *credentials);
    break;
  default:
    break;
  }
}

void output_generation(report_writer *writer, const image_record &record) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_generation(&writer->json, writer->out, record);
    break;
  case OUTPUT_DETAILS:
    details_generation(details_of(writer), record);
    break;
  default:
    break;
  }
}

void output_warnings(report_writer *writer, const record_warnings &warnings) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_warnings(writer->out, warnings);
    break;
  case OUTPUT_DETAILS:
    details_warnings(details_of(writer), warnings);
    break;
  default:
    break;
  }
}

// What the record holds after the summary, in the order every format takes it:
// the texts before the image data, those after it, the first time found, then
// the other chunks' fields.
static void write_record_parts(report_writer *writer, const image_record &record) {
  // Comparing addresses tells which side is being written, and so gives output_item its
  // after_image flag.
  for (const text_side *side : {&record.before_image, &record.after_image})
    for (size_t i = 0; i < side->text_count; ++i)
      output_item(writer, side->texts[i], side == &record.after_image);
  if (const chunk_time *time = record_time(record))
    output_time(writer, *time);
  output_exif(writer, record.exif);
  output_xmp(writer, record.xmp);
  output_chunk_values(writer, record.values);
  output_credentials(writer, record.credentials);
  output_generation(writer, record);
  output_warnings(writer, record.warnings);
}

// The details run write_record_parts twice over the same record, first to measure and then to
// write. Both passes must make the same calls, or the measured columns would not match what is
// written.
void output_record_body(report_writer *writer, const image_record &record) {
  if (writer->format == OUTPUT_DETAILS) { // the groups' key columns measured first
    output_buffer *out = writer->out;
    char scratch_bytes[DETAILS_SCRATCH_SIZE];
    // A fixed buffer never grows: an append that does not fit is dropped and sets out_of_memory on
    // scratch, not on the report's buffer. The text gathered here is thrown away; what the pass
    // leaves behind is in writer->details.
    output_buffer scratch = fixed_buffer(scratch_bytes, sizeof scratch_bytes);
    writer->out = &scratch;
    details_measure_start(&writer->details);
    write_record_parts(writer, record);
    details_measure_end(&writer->details);
    // Must come before the real pass, which would otherwise write into scratch, and before scratch
    // goes out of scope.
    writer->out = out;
  }
  write_record_parts(writer, record);
}

void output_image_end(report_writer *writer) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_HTML:
    html_image_end(out);
    break;
  case OUTPUT_XRDF:
    xrdf_image_end(out);
    break;
  case OUTPUT_JSON:
    json_image_end(&writer->json, out);
    break;
  case OUTPUT_DETAILS:
    details_image_end(details_of(writer));
    break;
  default:
    break;
  }
}

void output_saved_block(report_writer *writer) {
  switch (writer->format) {
  case OUTPUT_XRDF:
    // Null when no field was held back. The value goes out with its bytes unchanged.
    if (writer->saved_rdf_block != nullptr)
      buffer_puts(writer->out, writer->saved_rdf_block);
    break;
  default:
    break;
  }
}

void output_document_end(report_writer *writer) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
    // Closes the brace that soif_image_start opened; SOIF writes nothing at image end.
    soif_document_end(out);
    break;
  case OUTPUT_HTML:
    html_document_end(out);
    break;
  case OUTPUT_XRDF:
    xrdf_document_end(out);
    break;
  case OUTPUT_JSON:
    // Ends the JSON Lines record, which is one line.
    buffer_putc(out, '\n');
    break;
  default:
    break;
  }
}

bool output_failure(report_writer *writer, const char *input_name, const char *uri,
                    const image_record &record) {
  // The JSON and details states carry the offsets taken in make_report_writer, so writer->out must
  // still be the buffer the writer was made with.
  switch (writer->format) {
  case OUTPUT_JSON:
    json_failure(&writer->json, writer->out, input_name, uri, record);
    return true;
  case OUTPUT_DETAILS:
    details_failure(details_of(writer), input_name, uri, record);
    return true;
  default: // what was written stays, without its close
    return false;
  }
}
