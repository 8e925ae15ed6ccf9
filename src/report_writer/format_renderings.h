// Renderings of the writer operations for the SOIF, HTML and XML/RDF formats;
// report_writer.cpp dispatches to them.
#ifndef TAVELIN_FORMAT_RENDERINGS_H
#define TAVELIN_FORMAT_RENDERINGS_H

#include <cstdio>

void soif_image_start(FILE *out, const char *input_name, const char *uri);
void soif_field(FILE *out, const char *key, const char *value);
void soif_footer(FILE *out);

void html_header(FILE *out, const char *input_name);
void html_image_start(FILE *out, const char *input_name);
void html_field(FILE *out, const char *key, const char *value);
void html_image_end(FILE *out);
void html_footer(FILE *out);

void xrdf_header(FILE *out);
void xrdf_image_start(FILE *out, const char *input_name, const char *uri);
void xrdf_field(FILE *out, const char *key, const char *value);
void xrdf_image_end(FILE *out);
void xrdf_footer(FILE *out);

#endif
