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
void json_image_end(report_writer *writer);
void json_failure(report_writer *writer, const char *input_name, const char *uri,
                  const char *message);

#endif
