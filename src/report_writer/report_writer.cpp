#include "report_writer.h"

#include <cstdio>
#include <cstring>

#include "format_renderings.h"
#include "image_summary.h"
#include "program_identity.h"

report_writer make_report_writer(output_buffer *out, output_format format) {
  report_writer writer{};
  writer.out = out;
  writer.format = format;
  writer.json.record_start = out->length;
  return writer;
}

void output_document_start(report_writer *writer, const char *input_name, int quiet) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
  case OUTPUT_JSON:
    break;
  case OUTPUT_HTML:
    html_document_start(out, input_name);
    break;
  case OUTPUT_XRDF:
    xrdf_document_start(out);
    break;
  default:
    if (!quiet)
      buffer_printf(out, "%s: PNG metadata for %s:\n", program_name, input_name);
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
    if (const char *held = xrdf_field(out, key, value))
      writer->saved_rdf_block = held;
    break;
  case OUTPUT_JSON: // JSON has typed fields for its summary and its time
    break;
  default:
    buffer_puts(out, key);
    buffer_append(out, ": ", 2);
    buffer_puts(out, value);
    buffer_putc(out, '\n');
    break;
  }
}

static void write_summary_items(report_writer *writer, const image_header &header) {
  // One buffer, reused: each value is written before the next is formatted.
  char value[64];
  output_field(writer, "image-format", "PNG");
  snprintf(value, sizeof value, "%d", header.bit_depth);
  output_field(writer, "image-colors", value);
  snprintf(value, sizeof value, "%lu", (unsigned long)header.width);
  output_field(writer, "image-width", value);
  snprintf(value, sizeof value, "%lu", (unsigned long)header.height);
  output_field(writer, "image-height", value);
  snprintf(value, sizeof value, "%s, %sinterlaced", color_type_name(header.color_type),
           header.interlace == 0 ? "non-" : "");
  output_field(writer, "image-type", value);
}

void output_summary(report_writer *writer, int all, const image_header &header) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_summary(&writer->json, writer->out, header);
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
  default:
    if (item.kind != TEXT_CHUNK_iTXt)
      output_field(writer, item.key, item.text);
    break;
  }
}

uint64_t output_item_size(const report_writer *writer, const text_item &item) {
  switch (writer->format) {
  case OUTPUT_JSON:
    return json_item_size(item);
  default:
    return strlen(item.key) + strlen(item.text);
  }
}

void format_time_text(char text[29], const chunk_time &time) {
  static const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Month 0 wraps round to "Dec" like every other out-of-range month.
  snprintf(text, 29, "%d %s %d %02d:%02d:%02d +0000", time.day % 32,
           month_names[(time.month + 11) % 12], time.year, time.hour % 24,
           time.minute % 60, time.second % 61);
}

void output_time(report_writer *writer, const chunk_time &time) {
  char time_text[29];
  format_time_text(time_text, time);
  switch (writer->format) {
  case OUTPUT_JSON:
    json_time(&writer->json, writer->out, time_text);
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
  default:
    break;
  }
}

void output_chunk_values(report_writer *writer, const chunk_values &values) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_chunk_values(&writer->json, writer->out, values);
    break;
  default:
    break;
  }
}

void output_credentials(report_writer *writer, const credential_record &credentials) {
  switch (writer->format) {
  case OUTPUT_JSON:
    if (credentials.state != CREDENTIALS_NONE)
      json_credentials(&writer->json, writer->out, credentials);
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
  default:
    break;
  }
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
  default:
    break;
  }
}

void output_saved_block(report_writer *writer) {
  switch (writer->format) {
  case OUTPUT_XRDF:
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
    soif_document_end(out);
    break;
  case OUTPUT_HTML:
    html_document_end(out);
    break;
  case OUTPUT_XRDF:
    xrdf_document_end(out);
    break;
  case OUTPUT_JSON:
    buffer_putc(out, '\n');
    break;
  default:
    break;
  }
}

void output_failure(report_writer *writer, const char *input_name, const char *uri,
                    const char *message) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_failure(&writer->json, writer->out, input_name, uri, message);
    break;
  default: // what was written stays, without its close
    break;
  }
}
