// The report run: one pass over a PNG datastream, driving the report writer.
#ifndef TAVELIN_REPORT_RUN_H
#define TAVELIN_REPORT_RUN_H

#include <png.h>

#include "../command_line/run_options.h"
#include "chunk_metadata.h"
#include "png_input.h"

// Everything one run owns. It lives outside the frame that arms the error trap,
// so nothing in it is lost or left undefined when libpng jumps back.
struct report_state {
  png_structp reader;
  png_infop info;     // header and chunks before the image data (libpng's view)
  png_infop end_info; // chunks after the image data (libpng's view)
  chunk_metadata info_metadata;
  chunk_metadata end_metadata;
  text_inflater inflater;
  png_input input;
  char time_text[29];
};

// Runs the report and ends the process with its exit status.
[[noreturn]] void run_report(const run_options &options);

// Runs the report and returns the exit status (0 after a complete report, 1 after
// a failure, with its messages written). Closes options.in in every case.
int run_report_status(const run_options &options);

// The post-image scan: skips the image data, verifying every IDAT's CRC, then
// handles the chunks after it up to IEND. Fails through png_error.
void read_trailing_chunks(png_structp reader, report_state *state,
                          chunk_metadata *end_info);

// The five header items, written when format is SOIF or all is set.
void write_image_summary(FILE *out, output_format format, int all, png_structp reader,
                         png_infop info);

// "%d %s %d %02d:%02d:%02d +0000" with every field taken modulo its range.
void format_time_text(char text[29], const png_time &time);

#endif
