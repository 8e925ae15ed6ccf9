// Report writer: the five report operations, markup escaping and the held-back RDF
// block. Every operation picks its rendering with one switch on the format.
#ifndef TAVELIN_REPORT_WRITER_H
#define TAVELIN_REPORT_WRITER_H

#include <cstdio>

#define PROGRAM_VERSION "1.11"

enum output_format : int {
  OUTPUT_TEXT = 0,
  OUTPUT_SOIF = 1,
  OUTPUT_HTML = 2,
  OUTPUT_XRDF = 3,
};

// Base name the program was started under; set once at start-up.
extern const char *program_name;

// Value of the last XML/RDF item whose key names an RDF block, or null. It points
// into the report run's text records, which outlive every use of it.
extern const char *saved_rdf_block;

void output_header(FILE *out, output_format format, const char *input_name,
                   const char *uri, int quiet);
void output_image_start(FILE *out, output_format format, const char *input_name,
                        const char *uri);
void output_field(FILE *out, output_format format, const char *key, const char *value);
void output_image_end(FILE *out, output_format format);
void output_saved_block(FILE *out, output_format format);
void output_footer(FILE *out, output_format format);

// Writes text with "&", "<" and ">" replaced by their entities.
void output_escaped(FILE *out, const char *text);

#endif
