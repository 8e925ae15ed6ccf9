// The report run: one pass over a PNG datastream, driving the report writer.
#ifndef TAVELIN_REPORT_RUN_H
#define TAVELIN_REPORT_RUN_H

#include <cstdio>

#include <png.h>

#include "../report_writer/report_writer.h"
#include "chunk_metadata.h"
#include "chunk_reader.h"
#include "parallel_crc.h"
#include "png_input.h"

// What one report is made of: the input, how it is named, and the format.
struct report_request {
  FILE *in;               // open, nothing read from it yet; the run closes it
  int in_fd;              // when in is null: the input as a descriptor, closed too
  const char *input_name; // the file word as typed, or "stdin"
  output_format format;
  int quiet;
  int all;
  const char *uri;     // null when no URI was given
  uint64_t text_limit; // NO_TEXT_LIMIT, or the most text the image may store
  // Corpus mode: a name that is no regular file is not opened, and gets its
  // incomplete report at once; the run owns the file it opens.
  bool regular_files_only;
  // With regular_files_only: the input is name_in_directory, relative to
  // directory_fd (AT_FDCWD and input_name itself when not set otherwise).
  int directory_fd;
  const char *name_in_directory;
  // How long image-data chunks may be checked by threads; zero, as in corpus
  // mode (whose workers use the processors already), checks them on the run's
  // thread.
  parallel_crc_settings parallel_crc;
};

// The chunks libpng is handed while it reads the header. The run reads every
// ancillary chunk itself, and libpng sees only the critical ones.
struct libpng_feed {
  uint64_t handed;         // bytes handed to libpng so far
  uint64_t next_header_at; // where the next chunk header starts, in those bytes
  bool ihdr_handed;
  chunk_header last_header; // the first IDAT's, once png_read_info has returned
};

// Everything one run owns. It lives outside the frame that arms the error trap,
// so nothing in it is lost or left undefined when libpng jumps back.
struct report_state {
  png_structp reader;
  png_infop info; // the header, as libpng read it
  png_input input;
  read_failure failure;
  libpng_feed feed;
  chunk_metadata before_image; // what the chunks before the image data carry
  chunk_metadata after_image;  // and those after it
  text_store store;
  metadata_store metadata; // what the other chunks carry, for the JSON record
  bool reports_metadata;   // set for JSON alone: the other formats skip them
  output_buffer *messages;
  bool report_unkept; // the report outgrew the memory to be had
  parallel_crc_settings parallel_crc;
  char time_text[29];
};

// How the run reads the chunks on one side of the image data.
inline metadata_reader chunk_reader_for(report_state *state, bool after_image) {
  return metadata_reader{&state->input, &state->store,
                         state->reports_metadata ? &state->metadata : nullptr,
                         after_image};
}

// Runs one report into report, and its messages (libpng's line and the run's
// read-error line) into messages. Closes request.in. Returns 0 after a complete
// report, 1 after a failure.
int run_report(const report_request &request, output_buffer *report,
               output_buffer *messages);

// Opens request->input_name for reading. When it cannot be opened, writes the
// open-failure line to messages (and, in JSON, the incomplete record to report)
// and returns 1.
int open_report_input(report_request *request, output_buffer *report,
                      output_buffer *messages);

// The open-failure line and report of an input that is not opened, for reason.
// Returns 1.
int report_unopened(const report_request &request, const char *reason,
                    output_buffer *report, output_buffer *messages);

// The header read: libpng reads the signature and the chunks up to the first
// IDAT's header, while the run takes the ancillary chunks. Returns 1 after a
// failure, whose libpng line is in state->messages.
int read_png_header(report_state *state);

// The post-image scan: skips the image data, verifying every IDAT's CRC, then
// handles the chunks after it up to IEND.
read_status read_trailing_chunks(report_state *state, chunk_metadata *after_image);

// The image summary: the header fields, as the writer's summary takes them.
void write_image_summary(report_writer *writer, int all, png_structp reader,
                         png_infop info);

// "%d %s %d %02d:%02d:%02d +0000" with every field taken modulo its range.
void format_time_text(char text[29], const chunk_time &time);

#endif
