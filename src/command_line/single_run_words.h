// The command line of a single run that reports one image as a batch does.
#ifndef TAVELIN_SINGLE_RUN_WORDS_H
#define TAVELIN_SINGLE_RUN_WORDS_H

#include "../corpus_run/corpus_run.h"

// The words, from the program's name on, of a single run whose report and
// messages are those a batch with this report request gives an image: its
// format, flags, text limit and trust anchors, no hint, and "--stdin-name" last,
// for the image's name to follow (the image itself on standard input). It
// points into itself: built in place, never copied.
struct single_run_words {
  const char *words[MAX_SINGLE_RUN_WORDS];
  int count;
  char text_limit[24];
};

void words_for_single_run(const report_request &report, single_run_words *words);

#endif
