// Raw profiles: the text chunks in which some writers store a binary profile as
// hexadecimal digits, the keyword naming it ("Raw profile type exif"). Their text
// is a newline, the profile's type, a newline, its length in bytes (in decimal,
// after spaces), a newline, then the hexadecimal digits in lines. The items stay
// as they are; an EXIF profile is also decoded like an eXIf chunk, an XMP one
// parsed as a packet (xmp_packets.cpp), both through the reader here.
#ifndef TAVELIN_RAW_PROFILES_H
#define TAVELIN_RAW_PROFILES_H

#include "../record/image_record.h"
#include "exif_tags.h"
#include "text_chunks.h"

// A raw profile's text once its head is read: the bytes it declares, and the
// digits (with the blanks between them) that hold them.
struct raw_profile {
  const char *digits;
  size_t digits_length;
  uint64_t bytes;
};

// Reads the head of a raw profile's text: blanks, the type, blanks, the length.
// False when the text has no such head, or declares more than 2^32 - 1 bytes.
bool read_raw_profile_head(const char *text, size_t length, raw_profile *profile);

// Decodes up to `room` bytes of the profile's digits into out, from *at on, blanks
// skipped; *at moves past what was taken. Returns the bytes decoded; *bad is set at
// a byte that is neither a hexadecimal digit nor a blank.
size_t decode_raw_profile(const raw_profile &profile, size_t *at, unsigned char *out,
                          size_t room, bool *bad);

// Whether an item is an EXIF raw profile: "Raw profile type exif" or "... APP1".
bool is_raw_exif_profile(const text_item &item);

// Decodes the item's profile into the record's EXIF block, unless the record has
// one already; a profile that is no such text gets a warning.
void take_raw_exif_profile(exif_decoder *decoder, image_record *record, text_store *store,
                           const text_item &item, bool after_image);

#endif
