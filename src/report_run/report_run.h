// The report run: one pass over a PNG datastream into its image record, then the
// record rendered by the report writer.
#ifndef TAVELIN_REPORT_RUN_H
#define TAVELIN_REPORT_RUN_H

#include <cstdint>
#include <cstdio>

#include "../chunks/record_reader.h"
#include "../png_reading/parallel_crc.h"
#include "../report_writer/output_buffer.h"
#include "../report_writer/report_writer.h"
#include "left_out_hint.h"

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
  // With regular_files_only: the walk listed the name as a regular file of
  // directory_fd, so it is opened without being looked at first (but never
  // through a symbolic link, and what was opened is looked at all the same).
  bool listed_regular;
  // Set by open_report_input for the JSON record: what fstat says of the file.
  file_facts file;
  // How long image-data chunks may be checked by threads; zero, as in corpus
  // mode (whose workers use the processors already), checks them on the run's
  // thread.
  parallel_crc_settings parallel_crc;
  // A caller that runs many reports may lend the input buffer (INPUT_BUFFER_SIZE
  // bytes, INPUT_BUFFER_ALIGNMENT aligned); null: the run allocates its own.
  unsigned char *input_buffer;
  // How plain text and the details show texts: escaped on a terminal.
  terminal_view terminal;
  // How messages on standard error show the names of files: escaped when it is
  // a terminal, as the reports on one are.
  terminal_view message_view;
  // A plain report is followed by a message naming what it left out (standard
  // error is a terminal): the values are decoded for it when no text limit is
  // set, which they would count against. After a failure that the file's damage
  // caused, the message names what was read before it.
  bool hints_left_out;
  // A plain report counts what it left out into its result, for a corpus run's
  // closing line, and writes no message of it.
  bool counts_left_out;
  // The PEM file of the anchors a credential's signer may chain to; null if none.
  const char *trust_anchors;
  // --cut-texts: texts past text_limit are cut at it, and the image kept.
  bool cut_texts;
  // Lent like input_buffer, by a caller that runs many reports on one thread: the
  // XMP parser and the credential checks' state, kept from image to image; null:
  // each image makes its own.
  reused_decoders *decoders;
};

// What a report run tells its caller besides its status.
struct report_result {
  // The failure was for want of memory (the reader, the image's texts or the
  // report itself could not be had), which another run with more memory free may
  // not meet.
  bool failed_for_memory;
  // With hints_left_out or counts_left_out in a plain report: what it left out.
  left_out_summary left_out;
};

// Runs one report into report, and its messages (libpng's line and the run's
// read-error line) into messages. Closes request.in. Returns 0 after a complete
// report, 1 after a failure; result, when given, is filled.
int run_report(const report_request &request, output_buffer *report,
               output_buffer *messages, report_result *result = nullptr);

// The incomplete report of an image whose report could not be kept in memory,
// for a caller that cannot keep the one the run wrote: in JSON (and the details)
// the record with the error "Out of memory" and what request.file says, and the
// line "out of memory for the report of FILE". Small and bounded by the name, so
// that it fits buffers set aside beforehand. Returns 1.
int report_out_of_memory(const report_request &request, output_buffer *report,
                         output_buffer *messages);

// The line alone, for a report part of which is written already.
void note_report_out_of_memory(const char *input_name, output_buffer *messages,
                               terminal_view view);

// A message that names a file, "PROGRAM: BEFORE NAME AFTER", the name shown as the
// view shows it.
void note_named(output_buffer *messages, const char *before, const char *name,
                const char *after, terminal_view view);

// Opens request->input_name for reading. When it cannot be opened, writes the
// open-failure line to messages (and, in JSON, the incomplete record to report)
// and returns 1.
int open_report_input(report_request *request, output_buffer *report,
                      output_buffer *messages);

// The input is fd, open already (standard input, say), read as the file called
// name: the report and its messages name it so, and a regular file's facts are
// had as open_report_input has them for a file it opens.
void take_named_descriptor(report_request *request, int fd, const char *name);

// The open-failure line and report of an input that is not opened, for reason:
// status READ_NOT_OPENED (with the errno of the call that failed, or 0) or
// READ_NOT_REGULAR. Returns 1.
int report_unopened(const report_request &request, read_status status, int error_number,
                    const char *reason, output_buffer *report, output_buffer *messages);

#endif
