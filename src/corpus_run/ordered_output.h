// The window of slots and the writing of their reports in input order: done
// slots are written by whichever worker finds the writing free, and a report that
// outgrows what it may hold waits for its turn and streams straight to out_fd.
#ifndef TAVELIN_ORDERED_OUTPUT_H
#define TAVELIN_ORDERED_OUTPUT_H

#include "corpus_state.h"

// Waits until image n has a free slot, or the batch has stopped.
void wait_for_room(corpus_state *state, uint64_t n);

// Wakes the workers waiting for room or for their turn, if there are any.
void announce_written(corpus_state *state);

// Empties a written slot for the image window images on, and gives back what its
// report held of the budget.
void reuse_slot(corpus_state *state, corpus_slot *slot);

// Says that out_fd could not be written, and stops the batch. The writer's.
void note_write_error(corpus_state *state, int error);

// What a written slot adds to the batch's status and to the counts. The writer's.
void account_slot(corpus_state *state, const corpus_slot *slot);

// Hands the images of the portion before image `upto` of it to the writer, and
// writes the done slots that are next in input order, unless another worker is
// doing so already: that one will see them.
void hand_over(corpus_state *state, name_portion *portion, size_t upto);

// Makes the current image's report wait until it is next in input order, then
// stream out with the writing held (self->streaming); or gives up the turn to an
// earlier image's retry (self->gave_up_turn), or writes nothing once the batch
// has stopped.
void stream_when_next(worker *self, output_buffer *report);

// A turn that stream_when_next gave, in which nothing was written: the writing
// is given back, and the report is held in its slot again.
void give_back_turn(worker *self, output_buffer *report);

// The hold policy of a slot's report (context: its worker): the report gets more
// of the batch's budget, or else waits in stream_when_next for its turn and
// streams. It may block for as long as the images before it take.
void report_over_limit(void *context, output_buffer *report, size_t needed);

// The end of the turn of an image whose report and messages were written while
// it held the writing: then the slots done meanwhile behind it.
void end_turn(worker *self, corpus_slot *slot);

// The messages of an image, after its report, as its turn writes them.
void write_turn_messages(corpus_state *state, const output_buffer &messages,
                         int report_error);

// The end of a streamed report: the rest of it, its messages, then the slots done
// meanwhile behind it. What has gone out stays; when the rest of the report or
// its messages could not be kept, the line that says so takes their place.
void finish_streamed(worker *self, corpus_slot *slot, const char *input_name);

#endif
