// Report writer: the five report operations, markup escaping and the held-back RDF
// block. Every operation picks its rendering with one switch on the format.
#ifndef TAVELIN_REPORT_WRITER_H
#define TAVELIN_REPORT_WRITER_H

#include "output_buffer.h"

// The build passes the project's version (CMakeLists.txt).
#define PROGRAM_VERSION TAVELIN_VERSION

enum output_format : int {
  OUTPUT_TEXT = 0,
  OUTPUT_SOIF = 1,
  OUTPUT_HTML = 2,
  OUTPUT_XRDF = 3,
};

// Base name the program was started under; set once at start-up, then only read.
extern const char *program_name;

// One report being written: where it goes, its format, and the RDF block that
// XML/RDF holds back until the image element is closed.
struct report_writer {
  output_buffer *out;
  output_format format;
  // Value of the last XML/RDF item whose key names an RDF block, or null. It
  // points into the run's text items, which outlive every use of it.
  const char *saved_rdf_block;
};

report_writer make_report_writer(output_buffer *out, output_format format);

void output_header(report_writer *writer, const char *input_name, int quiet);
void output_image_start(report_writer *writer, const char *input_name, const char *uri);
void output_field(report_writer *writer, const char *key, const char *value);
void output_image_end(report_writer *writer);
void output_saved_block(report_writer *writer);
void output_footer(report_writer *writer);

// Writes text with "&", "<" and ">" replaced by their entities.
void output_escaped(output_buffer *out, const char *text);

#endif
