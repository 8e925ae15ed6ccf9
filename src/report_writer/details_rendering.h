// The details view (--details): everything the image record holds, for a person
// to read. One block per image: a line with its name, then one group per kind of
// metadata under a "---- Group ----" line, one "Key    : value" line per fact,
// the keys padded to one column; a blank line ends the block. A group is there
// only when the image has what it shows, so a new part of the record is one more
// group.
#ifndef TAVELIN_DETAILS_RENDERING_H
#define TAVELIN_DETAILS_RENDERING_H

#include <cstddef>

#include "../record/image_record.h"
#include "output_buffer.h"
#include "terminal_text.h"

// The widest column a key may take; a wider key has a line of its own, its
// value under the others on the next line.
constexpr size_t KEY_COLUMN_MAX = 32;
// Room for a key as measured: one wider than this is too wide for any column.
constexpr size_t DETAILS_SCRATCH_SIZE = 1024;
// Groups measured at once: more than a block has; any more take KEY_COLUMN_MAX.
constexpr unsigned MAX_LAID_OUT_GROUPS = 48;
constexpr unsigned NO_GROUP_SLOT = MAX_LAID_OUT_GROUPS;

// Where the block begins, for a failure that writes it again, and the last group
// header written. Each group's key column comes from the keys it has: what writes
// a group runs twice, first measuring (nothing is kept but the widest key of each
// group, in cells), then writing with the columns measured.
struct details_state {
  size_t block_start;
  const char *group;
  const char *exif_ifd; // the IFD whose tags are being listed
  size_t column;        // where the current group's separators stand
  bool measuring;
  const char *measured_from;          // the group before the measuring run
  unsigned slot;                      // the group being measured, or NO_GROUP_SLOT
  unsigned group_count;               // the groups measured
  unsigned next_slot;                 // the next group to write
  size_t widest[MAX_LAID_OUT_GROUPS]; // each measured group's widest key that fits
};

// What every rendering writes to: the block's state, the output and how it shows
// text.
struct details_output {
  details_state *state;
  output_buffer *out;
  terminal_view view;
};

void details_image_start(const details_output &d, const char *input_name,
                         const char *uri);
void details_file(const details_output &d, const file_facts &file);
void details_summary(const details_output &d, const image_header &header);
void details_item(const details_output &d, const text_item &item, bool after_image);
void details_time(const details_output &d, const char *time_text);
void details_exif(const details_output &d, const exif_tags &exif);
void details_xmp(const details_output &d, const xmp_packets &xmp);
void details_credentials(const details_output &d, const credential_record &credentials);
void details_chunk_values(const details_output &d, const chunk_values &values);
void details_warnings(const details_output &d, const record_warnings &warnings);
// A generator's settings, and what the record knows of whether a model made the
// image (details_generation.cpp).
void details_generation(const details_output &d, const image_record &record);
// A group's header, unless it is the last one written, and a line of a UTF-8
// text of the image.
void details_group(const details_output &d, const char *title);
void details_text_line(const details_output &d, const char *key, const char *value);
// A key padded to its group's column, then a value of the image's (each line
// after the first under the column; nothing when measuring).
void details_key(const details_output &d, const char *key);
void details_value(const details_output &d, const char *value, shown_encoding encoding);
void details_image_end(const details_output &d);
// Before and after the measuring run of what writes some groups (see
// details_state); out is a scratch buffer meanwhile. A key before the first new
// group stays in the column of the group it continues.
void details_measure_start(details_state *state);
void details_measure_end(details_state *state);
// The block's opening written again, with the failure's message: what the record
// kept follows it as in any block.
void details_failure(const details_output &d, const char *input_name, const char *uri,
                     const image_record &record);

// The bytes the item's texts take in the block.
uint64_t details_item_size(const text_item &item);

#endif
