// Corpus mode: many images in one process, read by several workers at once and
// written in input order, each report whole, as the single runs would write them.
#ifndef TAVELIN_CORPUS_RUN_H
#define TAVELIN_CORPUS_RUN_H

#include "../report_run/report_run.h"

// The progress line and the summary on err_fd: by default only when it is a
// terminal.
enum corpus_progress { PROGRESS_WHEN_TERMINAL, PROGRESS_SHOWN, PROGRESS_HIDDEN };

struct corpus_request {
  report_request report; // format, flags and text limit of every image
  // report.text_limit was chosen (--text-limit); otherwise the batch gives every
  // image CORPUS_TEXT_LIMIT.
  bool text_limit_given;
  char *const *names; // the file words, in order
  int name_count;
  int list_fd = -1;      // further names, after the file words; -1 when none
  const char *list_name; // for messages
  char list_separator;   // '\n', or '\0' for lists made with find -print0
  unsigned jobs;         // images read at the same time; 0 for one per processor
  int out_fd;            // where the reports go: standard output
  int err_fd;            // where the messages go: standard error
  // --messages-to: the images' own messages go here instead of err_fd (the
  // progress line, the summary and the batch's own messages stay there); -1 when
  // not given. messages_name names it in the summary.
  int messages_fd = -1;
  const char *messages_name;
  // --recursive: walk_roots, then the file words, are directories walked for the
  // images in them.
  bool walk;
  const char *const *walk_roots;
  int walk_root_count;
  bool walk_all_files;       // every regular file, not only *.png and *.apng
  bool walk_one_file_system; // no directory on another file system than its root's
  // --status records: an incomplete report counts as written; only the batch's
  // own failures (a write error, a list or directory that cannot be read) give 1.
  bool records_status;
  corpus_progress progress;
  // The words of a single run of one image, up to the image's name (which follows
  // them): the image that fails for memory beside the others is read once more by
  // the program run so, in a process of its own, with the file it opened as its
  // standard input. None (0): such an image is read once more in this process.
  const char *const *single_run_words;
  int single_run_word_count;
};

// The most words single_run_words may hold.
constexpr int MAX_SINGLE_RUN_WORDS = 16;

// jobs 0 asks for one worker per processor this process may run on, one fewer
// for a walk, which takes a processor of its own.
//
// Writes every report to out_fd and every image's messages, and the batch's own,
// to err_fd, in input order. Returns 0 when every image gave a complete report
// (with records_status: a report, complete or not), 1 otherwise; a write error
// ends the batch at once. SIGTERM, SIGINT and SIGHUP are taken by a thread of the
// batch's own while it runs: no image starts after one, the reports read before
// the first image left unread are written, and the batch returns 128 + the
// signal's number.
//
// What the batch holds at once is bounded in bytes: each report waiting for those
// before it may keep REPORT_BYTES_PER_SLOT bytes, and all of them together
// HELD_REPORT_BYTES more. A report that would pass that waits until it is next in
// input order, then streams out as a single run's does.
constexpr size_t REPORT_BYTES_PER_SLOT = size_t{16} << 10;
constexpr size_t HELD_REPORT_BYTES = size_t{32} << 20;

// The longest name a batch takes whole: the system opens none longer. A longer one
// gets its incomplete report under its first MAX_NAME_LENGTH bytes.
constexpr size_t MAX_NAME_LENGTH = 4095;

int run_corpus(const corpus_request &request);

// The text limit of every image of a batch unless the request chose one: a
// corpus is not to be trusted, and deflate expands a text about a thousandfold.
constexpr uint64_t CORPUS_TEXT_LIMIT = uint64_t{64} << 20;

// The text limit a batch gives its images: the request's when it chose one.
inline uint64_t batch_text_limit(const corpus_request &request) {
  return request.text_limit_given ? request.report.text_limit : CORPUS_TEXT_LIMIT;
}

// The progress line is drawn again at most this often.
constexpr long PROGRESS_INTERVAL_MS = 250;

#endif
