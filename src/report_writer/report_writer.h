// Report writer: the five report operations, markup escaping and the held-back RDF
// block. Every operation picks its rendering with one switch on the format.
#ifndef TAVELIN_REPORT_WRITER_H
#define TAVELIN_REPORT_WRITER_H

#include <cstddef>
#include <cstdint>

#include "image_metadata.h"
#include "output_buffer.h"

// The build passes the project's version (CMakeLists.txt).
#define PROGRAM_VERSION TAVELIN_VERSION

enum output_format : int {
  OUTPUT_TEXT = 0,
  OUTPUT_SOIF = 1,
  OUTPUT_HTML = 2,
  OUTPUT_XRDF = 3,
  OUTPUT_JSON = 4, // one JSON Lines record
};

// The image header fields that the summary reports.
struct image_header {
  uint32_t width, height;
  int bit_depth;
  int color_type;
  int interlace;
};

// Where a text item comes from. The international text chunk is carried by JSON
// alone; the other formats leave it out.
enum text_chunk_kind : uint8_t { TEXT_CHUNK_tEXt, TEXT_CHUNK_zTXt, TEXT_CHUNK_iTXt };

// The four letters of the kind's chunk type.
inline const char *text_chunk_type(text_chunk_kind kind) {
  static const char types[][5] = {"tEXt", "zTXt", "iTXt"};
  return types[kind];
}

// One item of text as the writer takes it. Keys and texts of tEXt and zTXt are
// Latin-1; those of iTXt are UTF-8 and have a language tag and a translated key.
struct report_item {
  const char *key;
  const char *value;
  text_chunk_kind kind;
  bool after_image;           // from a chunk after the image data
  const char *language;       // iTXt only
  const char *translated_key; // iTXt only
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
  // JSON only: where the record begins in out, how far its item list got, and the
  // header once it is known, for a record that has to be written again as
  // incomplete.
  size_t record_start;
  enum { ITEMS_NOT_STARTED, ITEMS_OPEN, ITEMS_CLOSED } item_list;
  bool has_header;
  image_header header;
  bool exif_tag_written; // JSON: a tag of the exif list is written, commas go before
};

report_writer make_report_writer(output_buffer *out, output_format format);

void output_header(report_writer *writer, const char *input_name, int quiet);
void output_image_start(report_writer *writer, const char *input_name, const char *uri);
void output_field(report_writer *writer, const char *key, const char *value);
// The image summary: in JSON always, in the other formats as five items when the
// format is SOIF or all is set.
void output_summary(report_writer *writer, int all, const image_header &header);
void output_item(report_writer *writer, const report_item &item);
// The bytes that the key and text of an item take once written: JSON escapes and
// transcodes them, up to six bytes for one.
uint64_t output_item_size(const report_writer *writer, const report_item &item);
// The modification time, as its text.
void output_time(report_writer *writer, const char *time_text);
// What the other chunks carry (JSON alone): the eXIf block opened, its tags, the
// block closed; then the colour, HDR, animation, physical size and credentials
// fields and the warnings.
void output_exif_start(report_writer *writer, const exif_summary &exif);
void output_exif_tag(report_writer *writer, const exif_tag_item &tag);
void output_exif_end(report_writer *writer);
void output_metadata(report_writer *writer, const image_metadata &metadata);
void output_image_end(report_writer *writer);
void output_saved_block(report_writer *writer);
void output_footer(report_writer *writer);
// A report that could not be completed, with libpng's message or the reason the
// input could not be opened. The other formats keep what they wrote so far; JSON
// replaces the record with one marked incomplete.
void output_failure(report_writer *writer, const char *input_name, const char *uri,
                    const char *message);

// The name the summary gives a colour type; "Undefined type" for no PNG one.
const char *color_type_name(int color_type);

// Writes text with "&", "<" and ">" replaced by their entities.
void output_escaped(output_buffer *out, const char *text);

#endif
