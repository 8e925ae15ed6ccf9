// Renderings of the writer operations for the SOIF, HTML and XML/RDF formats;
// report_writer.cpp dispatches to them (JSON's are in json_rendering.h).
#ifndef TAVELIN_FORMAT_RENDERINGS_H
#define TAVELIN_FORMAT_RENDERINGS_H

#include "output_buffer.h"

void soif_image_start(output_buffer *out, const char *input_name, const char *uri);
void soif_field(output_buffer *out, const char *key, const char *value);
// The five summary fields, as soif_field writes them, in one append.
void soif_summary(output_buffer *out, unsigned bit_depth, uint32_t width, uint32_t height,
                  const char *type);
void soif_document_end(output_buffer *out);

void html_document_start(output_buffer *out, const char *input_name);
void html_image_start(output_buffer *out, const char *input_name);
void html_field(output_buffer *out, const char *key, const char *value);
void html_image_end(output_buffer *out);
void html_document_end(output_buffer *out);

void xrdf_document_start(output_buffer *out);
void xrdf_image_start(output_buffer *out, const char *input_name, const char *uri);
// Returns the value when it is an RDF block to hold back, null when it was written.
const char *xrdf_field(output_buffer *out, const char *key, const char *value);
void xrdf_image_end(output_buffer *out);
void xrdf_document_end(output_buffer *out);

#endif
