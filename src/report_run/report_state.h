// The report run's own state, shared by its units: the libpng reader, the input
// and the record being filled.
#ifndef TAVELIN_REPORT_STATE_H
#define TAVELIN_REPORT_STATE_H

#include <png.h>

#include "../chunks/record_reader.h"
#include "../png_reading/chunk_header.h"
#include "../png_reading/parallel_crc.h"
#include "../png_reading/png_input.h"
#include "../record/image_record.h"
#include "../report_writer/output_buffer.h"

// The chunks libpng is handed while it reads up to the image data. The run reads
// every ancillary chunk itself, and libpng sees only the critical ones.
struct libpng_feed {
  uint64_t handed;         // bytes handed to libpng so far
  uint64_t next_header_at; // where the next chunk header starts, in those bytes
  bool ihdr_handed;
  chunk_header last_header; // the first IDAT's, once png_read_info has returned
  // The read callback is raising the run's own failure, which is recorded already.
  bool raising_own_failure;
};

// Memory a caller lends for libpng's reader and info record: bumped through for
// one image and never given back one piece at a time.
struct lent_memory {
  unsigned char *block; // READER_MEMORY_SIZE bytes, or null: libpng allocates
  size_t used;
  bool spilled; // an allocation did not fit, and was had from malloc
};

// Everything one run owns. It lives outside the frame that arms the error trap,
// so nothing in it is lost or left undefined when libpng jumps back.
struct report_state {
  png_structp reader;
  png_infop info; // the header, as libpng read it
  png_input input;
  libpng_feed feed;
  image_record record;
  record_decoders decoders;
  bool takes_values;    // set for JSON and the details: the others skip those chunks
  bool counts_left_out; // without them: the skipped ones are counted for a hint
  bool values_for_hint; // the values are taken for the hint alone: plain text
  output_buffer *messages;
  bool report_unkept; // the report outgrew the memory to be had
  parallel_crc_settings parallel_crc;
  lent_memory reader_memory;
};

// How the run takes the chunks on one side of the image data.
inline record_reader record_reader_for(report_state *state, bool after_image) {
  return record_reader{&state->input,         &state->record, &state->decoders,
                       state->takes_values,   after_image,    state->counts_left_out,
                       state->values_for_hint};
}

// libpng reads the signature and the chunks up to the first IDAT's header, while
// the run takes the ancillary chunks; then the record gets the header. Returns 1
// after a failure, whose libpng line is in state->messages.
int read_up_to_image_data(report_state *state);

// Skips the image data, verifying every IDAT's CRC, then takes the chunks after it
// up to IEND.
read_status read_trailing_chunks(report_state *state);

#endif
