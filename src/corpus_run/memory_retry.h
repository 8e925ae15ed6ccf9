// The retry of an image that failed for memory, and why no wait of the batch can
// deadlock. The waits are: for room in the window (by a worker holding no image),
// for `writing` (spun on by a report whose turn has come), for a streaming
// report's turn, the hold on the images after the one to run again, and the
// retry's own wait: for the images before it to be written and for no other
// worker to read or to wait for its turn. Image numbers order them. With m the
// earliest image waiting to run again (retrying):
// - no image before m is held back, and none waits for m: a retry of one of them
//   takes m's place, and its turn comes after images before it alone;
// - a report after m waiting for its turn gives it up at once, throws away what
//   it holds and runs again after m, alone: what it holds would leave m no more
//   memory than the first time, and its turn cannot come before m is written;
// - a worker held back holds image j after m, and the images of its portion that
//   it has not handed over lie between its first and j: after m too, since a
//   portion is a run of consecutive images and m is in another (m's own worker
//   hands over the images of its portion before m before it waits);
// - `writing` is held by a writer of done slots or by a report whose turn has
//   come, and neither waits; a report that has begun to stream is never run
//   again, so no worker waits with it.
// So the earliest image not written never waits on a later one, and is written;
// the retry's wait ends once the images before m are, and the readers of the
// images after it are done, held back or waiting to run again themselves.
#ifndef TAVELIN_MEMORY_RETRY_H
#define TAVELIN_MEMORY_RETRY_H

#include "corpus_state.h"

// The worker no longer reads an image: phase is WORKER_HOLDING or WORKER_IDLE.
void stop_reading(worker *self, worker_phase phase);

// Marks the worker as reading image n, once no retry of an earlier image holds it
// back.
void start_reading(worker *self, uint64_t n);

// Waits until image n may run again alone: no earlier image waits to run again,
// every image before it is written, and no other worker reads or waits for its
// turn. Returns false when the batch has stopped.
bool wait_to_run_alone(worker *self, uint64_t n);

// Before an image runs again alone: the slots that no image holds give back
// their buffers, and the allocator the memory it keeps free.
void give_back_memory(corpus_state *state);

// The retry of image n is over: the images after it may start.
void end_retry(corpus_state *state, uint64_t n);

#endif
