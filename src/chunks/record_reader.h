// Chunks into the record: the run reads every ancillary chunk itself, before and
// after the image data alike, and keeps what it carries.
#ifndef TAVELIN_RECORD_READER_H
#define TAVELIN_RECORD_READER_H

#include "../png_reading/chunk_header.h"
#include "../png_reading/png_input.h"
#include "../record/image_record.h"
#include "credential_reader.h"
#include "exif_tags.h"
#include "text_chunks.h"
#include "xmp_packets.h"

// What a caller that reads many images on one thread lends each read, so that what
// costs most to set up is made once per thread: expat's parser and OpenSSL's state
// for the credential checks. Zeroed before the first read; never shared between
// threads.
struct reused_decoders {
  xmp_parser_cache xmp;
  credential_cache credentials;
};

void release_reused_decoders(reused_decoders *reused);

// The decoders' own state for one read: zlib's and libexif's, and what the thread
// lends (null: nothing outlives the read).
struct record_decoders {
  text_store texts;
  exif_decoder exif;
  credential_decoder credentials;
  reused_decoders *reused;
};

// What takes the chunks on one side of the image data.
struct record_reader {
  png_input *input;
  image_record *record;
  record_decoders *decoders;
  // Whether the chunks that JSON and the details report, iTXt among them, are decoded;
  // the other formats report none of them.
  bool takes_values;
  bool after_image;
  // Without the values: whether the chunks passed over are counted by kind.
  bool counts_left_out;
  // The values are taken for a terminal's hint alone: a chunk larger than
  // HINT_VALUE_CHUNK_LIMIT is counted instead, and an iTXt text inflates no
  // further, so that the hint costs a hostile image little.
  bool values_for_hint;
};

constexpr uint32_t HINT_VALUE_CHUNK_LIMIT = uint32_t{1} << 20;

// Reads a chunk whose header has been read and keeps what it carries: a tEXt or
// zTXt item, a tIME time, and when values are taken an iTXt item and the chunks
// the record decodes; any other chunk is skipped. An ancillary chunk whose CRC
// does not match keeps nothing.
read_status take_chunk(const record_reader &reader, chunk_header *chunk);

// Once the read has ended: the EXIF tags and the XMP packets, and after a read of
// the whole file what only the whole file shows. A failure of its own (memory for
// the credential checks) is recorded in the record's failure and returned.
read_status finish_record(const record_reader &reader, bool whole_file);

void release_record_decoders(record_decoders *decoders);

#endif
