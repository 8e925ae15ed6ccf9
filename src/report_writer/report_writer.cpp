#include "report_writer.h"

#include <cstdio>
#include <cstring>

#include "format_renderings.h"

report_writer make_report_writer(output_buffer *out, output_format format) {
  report_writer writer{};
  writer.out = out;
  writer.format = format;
  writer.record_start = out->length;
  return writer;
}

void output_header(report_writer *writer, const char *input_name, int quiet) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
  case OUTPUT_JSON:
    break;
  case OUTPUT_HTML:
    html_header(out, input_name);
    break;
  case OUTPUT_XRDF:
    xrdf_header(out);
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
    json_image_start(writer, input_name, uri);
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

const char *color_type_name(int color_type) {
  static const char *const names[] = {
      "Grayscale",      "Undefined type", "RGB", "Palette", "Grayscale with Alpha",
      "Undefined type", "RGB with Alpha",
  };
  constexpr unsigned UNDEFINED_COLOR_TYPE = 1;
  return names[(unsigned)color_type <= 6 ? (unsigned)color_type : UNDEFINED_COLOR_TYPE];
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
    writer->has_header = true;
    writer->header = header;
    json_summary(writer->out, header);
    break;
  default:
    if (writer->format == OUTPUT_SOIF || all)
      write_summary_items(writer, header);
    break;
  }
}

void output_item(report_writer *writer, const report_item &item) {
  if (item.value[0] == '\0')
    return;
  switch (writer->format) {
  case OUTPUT_JSON:
    json_item(writer, item);
    break;
  default:
    if (item.kind != TEXT_CHUNK_iTXt)
      output_field(writer, item.key, item.value);
    break;
  }
}

uint64_t output_item_size(const report_writer *writer, const report_item &item) {
  switch (writer->format) {
  case OUTPUT_JSON:
    return json_item_size(item);
  default:
    return strlen(item.key) + strlen(item.value);
  }
}

void output_time(report_writer *writer, const char *time_text) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_time(writer, time_text);
    break;
  default:
    output_field(writer, "Modification Time", time_text);
    break;
  }
}

void output_exif_start(report_writer *writer, const exif_summary &exif) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_exif_start(writer, exif);
    break;
  default:
    break;
  }
}

void output_exif_tag(report_writer *writer, const exif_tag_item &tag) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_exif_tag(writer, tag);
    break;
  default:
    break;
  }
}

void output_exif_end(report_writer *writer) {
  switch (writer->format) {
  case OUTPUT_JSON:
    buffer_puts(writer->out, "]}");
    break;
  default:
    break;
  }
}

void output_metadata(report_writer *writer, const image_metadata &metadata) {
  switch (writer->format) {
  case OUTPUT_JSON:
    json_metadata(writer, metadata);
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
    json_image_end(writer);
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

void output_footer(report_writer *writer) {
  output_buffer *out = writer->out;
  switch (writer->format) {
  case OUTPUT_SOIF:
    soif_footer(out);
    break;
  case OUTPUT_HTML:
    html_footer(out);
    break;
  case OUTPUT_XRDF:
    xrdf_footer(out);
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
    json_failure(writer, input_name, uri, message);
    break;
  default: // what was written stays, without its close
    break;
  }
}

void output_escaped(output_buffer *out, const char *text) {
  // Copy each run of ordinary bytes in one piece, then the entity that ends it.
  for (;;) {
    size_t run = strcspn(text, "&<>");
    buffer_append(out, text, run);
    text += run;
    switch (*text) {
    case '&':
      buffer_append(out, "&amp;", 5);
      break;
    case '<':
      buffer_append(out, "&lt;", 4);
      break;
    case '>':
      buffer_append(out, "&gt;", 4);
      break;
    default:
      return; // the terminating NUL
    }
    ++text;
  }
}
