// Report writer: renders an image record in one of the formats. Every operation
// picks its rendering with one switch on the format; the run calls them in the
// order of the report: document start, image start, summary, items, time, the
// JSON record's other fields, image end, the held-back RDF block, document end.
#ifndef TAVELIN_REPORT_WRITER_H
#define TAVELIN_REPORT_WRITER_H

#include <cstddef>
#include <cstdint>

#include "../record/image_record.h"
#include "details_rendering.h"
#include "json_rendering.h"
#include "output_buffer.h"
#include "terminal_text.h"

enum output_format : int {
  OUTPUT_TEXT = 0,
  OUTPUT_SOIF = 1,
  OUTPUT_HTML = 2,
  OUTPUT_XRDF = 3,
  OUTPUT_JSON = 4,    // one JSON Lines record
  OUTPUT_DETAILS = 5, // everything the record holds, for people
};

// Whether the format renders the values of the chunks beside the texts, iTXt and
// EXIF among them; the other formats never read those chunks.
inline bool format_takes_values(output_format format) {
  return format == OUTPUT_JSON || format == OUTPUT_DETAILS;
}

// One report being written: where it goes, its format, and what a format keeps
// between operations.
struct report_writer {
  output_buffer *out;
  output_format format;
  // Value of the last XML/RDF item whose key names an RDF block, or null. It
  // points into the record's text items, which outlive every use of it.
  const char *saved_rdf_block;
  json_state json;
  details_state details;
  // How plain text and the details view show the image's texts: with control
  // bytes escaped when standard output is a terminal.
  terminal_view terminal;
};

report_writer make_report_writer(output_buffer *out, output_format format);

void output_document_start(report_writer *writer, const char *input_name, int quiet);
void output_image_start(report_writer *writer, const char *input_name, const char *uri);
// What the file system says of the input (JSON alone).
void output_file(report_writer *writer, const file_facts &file);
void output_field(report_writer *writer, const char *key, const char *value);
// The image summary: in JSON always, in the other formats as five items when the
// format is SOIF or all is set.
void output_summary(report_writer *writer, int all, const image_header &header);
void output_item(report_writer *writer, const text_item &item, bool after_image);
// The bytes that the key and text of an item take once written: JSON escapes and
// transcodes them, up to six bytes for one.
uint64_t output_item_size(const report_writer *writer, const text_item &item);
// At least output_item_size, and cheaper: from the lengths alone where the exact
// size would take a pass over the text.
uint64_t output_item_size_bound(const report_writer *writer, const text_item &item);
// The modification time.
void output_time(report_writer *writer, const chunk_time &time);
// What the other chunks carry (JSON alone): the EXIF tags, then the colour, HDR,
// animation, physical size and credentials fields, then the warnings.
void output_exif(report_writer *writer, const exif_tags &exif);
// The XMP packets' properties (JSON alone), after the EXIF tags.
void output_xmp(report_writer *writer, const xmp_packets &xmp);
void output_chunk_values(report_writer *writer, const chunk_values &values);
// The content credentials of the caBX chunk, decoded and checked (JSON alone).
void output_credentials(report_writer *writer, const credential_record *credentials);
// A generator's settings and whether a model made the image (JSON and the details).
void output_generation(report_writer *writer, const image_record &record);
void output_warnings(report_writer *writer, const record_warnings &warnings);
// What the record holds after the summary (items, time, the other chunks), each
// part through the output call above that takes it.
void output_record_body(report_writer *writer, const image_record &record);
void output_image_end(report_writer *writer);
void output_saved_block(report_writer *writer);
void output_document_end(report_writer *writer);
// A report that could not be completed: record holds the failure (libpng's message
// or the reason the input could not be opened) and what was read before it. The
// other formats keep what they wrote so far and return false. JSON and the
// details write the opening of an incomplete record in place of what they wrote,
// and return true: what the record kept follows, through the operations after
// the summary, as in a complete report.
bool output_failure(report_writer *writer, const char *input_name, const char *uri,
                    const image_record &record);

#endif
