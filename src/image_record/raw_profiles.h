// Raw profiles: the text chunks in which some writers store a binary profile as
// hexadecimal digits, the keyword naming it ("Raw profile type exif"). Their text
// is a newline, the profile's type, a newline, its length in bytes (in decimal,
// after spaces), a newline, then the hexadecimal digits in lines. The items stay
// as they are; an EXIF profile is also decoded like an eXIf chunk.
#ifndef TAVELIN_RAW_PROFILES_H
#define TAVELIN_RAW_PROFILES_H

#include "exif_tags.h"
#include "image_record.h"
#include "text_chunks.h"

// Whether an item is an EXIF raw profile: "Raw profile type exif" or "... APP1".
bool is_raw_exif_profile(const text_item &item);

// Decodes the item's profile into the record's EXIF block, unless the record has
// one already; a profile that is no such text gets a warning.
void take_raw_exif_profile(exif_decoder *decoder, image_record *record, text_store *store,
                           const text_item &item, bool after_image);

#endif
