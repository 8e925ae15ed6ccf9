// The report run's own state, shared by its units: the input and the record being
// filled.
#ifndef TAVELIN_REPORT_STATE_H
#define TAVELIN_REPORT_STATE_H

#include "../chunks/record_reader.h"
#include "../png_reading/chunk_header.h"
#include "../png_reading/parallel_crc.h"
#include "../png_reading/png_input.h"
#include "../record/image_record.h"
#include "../report_writer/output_buffer.h"

// Everything one run owns.
struct report_state {
  png_input input;
  chunk_header first_idat; // its header read, once the chunks before it are
  image_record record;
  record_decoders decoders;
  bool takes_values;    // set for JSON and the details: the others skip those chunks
  bool counts_left_out; // without them: the skipped ones are counted for a hint
  bool values_for_hint; // the values are taken for the hint alone: plain text
  output_buffer *messages;
  bool report_unkept; // the report outgrew the memory to be had
  parallel_crc_settings parallel_crc;
};

// How the run takes the chunks on one side of the image data.
inline record_reader record_reader_for(report_state *state, bool after_image) {
  return record_reader{&state->input,         &state->record, &state->decoders,
                       state->takes_values,   after_image,    state->counts_left_out,
                       state->values_for_hint};
}

// Reads the signature and the chunks up to the first IDAT's header, the ancillary
// ones into the record; then the record gets the header. Returns 1 after a
// failure, whose libpng line is in state->messages.
int read_up_to_image_data(report_state *state);

// Skips the image data, verifying every IDAT's CRC, then takes the chunks after it
// up to IEND.
read_status read_trailing_chunks(report_state *state);

#endif
