// Corpus mode: many images in one process, read by several workers at once and
// written in input order, each report whole, as the single runs would write them.
#ifndef TAVELIN_BATCH_RUN_H
#define TAVELIN_BATCH_RUN_H

#include <cstdio>

#include "../report_run/report_run.h"

struct batch_request {
  report_request report; // format, flags and text limit of every image
  char *const *names;    // the file words, in order
  int name_count;
  FILE *list;            // further names, after the file words; null when none
  const char *list_name; // for messages
  char list_separator;   // '\n', or '\0' for lists made with find -print0
  unsigned jobs;         // images read at the same time, at least 1
  int out_fd;            // where the reports go: standard output
  int err_fd;            // where the messages go: standard error
};

// Writes every report to out_fd and every image's messages, and the batch's own,
// to err_fd, in input order. Returns 0 when every image gave a complete report, 1
// otherwise; a write error ends the batch at once.
int run_batch(const batch_request &request);

// The processors this process may run on.
unsigned available_processors();

#endif
