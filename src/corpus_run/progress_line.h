// The progress line on err_fd while the batch runs, and the summary at its end.
// Drawn and erased by the writer alone.
#ifndef TAVELIN_PROGRESS_LINE_H
#define TAVELIN_PROGRESS_LINE_H

#include "corpus_state.h"

// Before the workers: whether the line is shown, and how many names there are
// when that can be known beforehand (list_regular: the list is a regular file).
void start_progress(corpus_state *state, bool list_regular);

// Draws the line again when the last drawing is old enough.
void draw_progress(corpus_state *state);

// The line erased, so that a message or a report takes its place.
void erase_progress(corpus_state *state);

// The line erased, and the summary: images, complete, incomplete, time.
void end_progress(corpus_state *state);

// With request.report.counts_left_out, after the summary: the line that counts
// the images whose plain reports left something out, by kind.
void note_left_out_tally(corpus_state *state);

#endif
