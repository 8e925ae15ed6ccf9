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

// Where the block begins, for a failure that writes it again, and the last group
// header written.
struct details_state {
  size_t block_start;
  const char *group;
  const char *exif_ifd; // the IFD whose tags are being listed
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
void details_image_end(const details_output &d);
// The block's opening written again, with the failure's message: what the record
// kept follows it as in any block.
void details_failure(const details_output &d, const char *input_name, const char *uri,
                     const image_record &record);

// The bytes the item's texts take in the block.
uint64_t details_item_size(const text_item &item);

#endif
