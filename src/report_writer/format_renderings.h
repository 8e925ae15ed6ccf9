// Renderings of the writer operations for the SOIF, HTML and XML/RDF formats;
// report_writer.cpp dispatches to them.
#ifndef TAVELIN_FORMAT_RENDERINGS_H
#define TAVELIN_FORMAT_RENDERINGS_H

#include "output_buffer.h"
#include "report_writer.h"

void soif_image_start(output_buffer *out, const char *input_name, const char *uri);
void soif_field(output_buffer *out, const char *key, const char *value);
void soif_footer(output_buffer *out);

void html_header(output_buffer *out, const char *input_name);
void html_image_start(output_buffer *out, const char *input_name);
void html_field(output_buffer *out, const char *key, const char *value);
void html_image_end(output_buffer *out);
void html_footer(output_buffer *out);

void xrdf_header(output_buffer *out);
void xrdf_image_start(output_buffer *out, const char *input_name, const char *uri);
// Returns the value when it is an RDF block to hold back, null when it was written.
const char *xrdf_field(output_buffer *out, const char *key, const char *value);
void xrdf_image_end(output_buffer *out);
void xrdf_footer(output_buffer *out);

void json_image_start(report_writer *writer, const char *input_name, const char *uri);
void json_summary(output_buffer *out, const image_header &header);
void json_item(report_writer *writer, const report_item &item);
void json_time(report_writer *writer, const char *time_text);
void json_exif_start(report_writer *writer, const exif_summary &exif);
void json_exif_tag(report_writer *writer, const exif_tag_item &tag);
void json_metadata(report_writer *writer, const image_metadata &metadata);
void json_image_end(report_writer *writer);

// JSON strings, for json_metadata.cpp: Latin-1 text is transcoded, UTF-8 text
// checked (U+FFFD for every byte of no valid sequence); control characters escaped.
enum json_encoding { JSON_LATIN_1, JSON_UTF_8 };
void json_string(output_buffer *out, const char *text, json_encoding encoding);
// The bytes json_string writes for text, and json_item for the texts of an item.
uint64_t json_string_size(const char *text, json_encoding encoding);
uint64_t json_item_size(const report_item &item);
// The JSON items list is closed before the fields that follow it.
void json_close_items(report_writer *writer);
void json_failure(report_writer *writer, const char *input_name, const char *uri,
                  const char *message);

#endif
