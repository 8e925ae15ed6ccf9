#include "memory_retry.h"

#include <malloc.h>

#include "name_sources.h"
#include "ordered_output.h"

namespace {

// Wakes the retry's wait and the workers held back by it, when there is one.
void notify_retry(corpus_state *state) {
  if (state->retrying.load() == NO_RETRY)
    return;
  held_lock held(state->room_lock);
  state->room.notify_all();
}

} // namespace

// The worker no longer reads an image: phase is WORKER_HOLDING or WORKER_IDLE.
void stop_reading(worker *self, worker_phase phase) {
  self->activity->phase.store(phase);
  notify_retry(self->state);
}

// Marks the worker as reading image n, once no retry of an earlier image holds it
// back. Marked first and checked after, while the retry sets retrying first and
// looks at the workers after: one of the two sees the other.
void start_reading(worker *self, uint64_t n) {
  corpus_state *state = self->state;
  for (;;) {
    self->activity->phase.store(WORKER_READING);
    uint64_t retrying = state->retrying.load();
    if (retrying == NO_RETRY || n < retrying || halted(state))
      return;
    stop_reading(self, WORKER_HOLDING);
    held_lock held(state->room_lock);
    state->waiting.fetch_add(1);
    state->room.wait(state->room_lock, [state, n] {
      uint64_t now = state->retrying.load();
      return halted(state) || now == NO_RETRY || n < now;
    });
    state->waiting.fetch_sub(1);
  }
}

namespace {

// Whether another worker is at phase or past it (the phases are in order): past
// WORKER_IDLE it holds an image, which may have taken the memory this one's image
// lacked; past WORKER_HOLDING it reads one or holds a read one for its turn.
bool another_worker_at(const worker *self, worker_phase phase) {
  const corpus_state *state = self->state;
  for (unsigned i = 0; i < state->worker_count; ++i)
    if (&state->activity[i] != self->activity && state->activity[i].phase.load() >= phase)
      return true;
  return false;
}

} // namespace

// Waits until image n may run again alone: no earlier image waits to run again,
// every image before it is written, and no other worker reads or waits for its
// turn. Meanwhile the images before it go on (they are written first in any
// case, and what they hold is given back before the retry starts), and those
// after it wait. Returns false when the batch has stopped.
bool wait_to_run_alone(worker *self, uint64_t n) {
  corpus_state *state = self->state;
  hand_over(state, &self->portion, self->current);
  held_lock held(state->room_lock);
  state->waiting.fetch_add(1);
  while (!halted(state)) {
    uint64_t retrying = state->retrying.load();
    if (retrying == NO_RETRY || n < retrying) {
      state->retrying.store(n);
      state->room.notify_all(); // the reports after n waiting for their turn
    }
    if (state->retrying.load() == n && state->written.load() >= n &&
        !another_worker_at(self, WORKER_READING))
      break;
    state->room.wait(state->room_lock);
  }
  state->waiting.fetch_sub(1);
  return !halted(state);
}

// Before an image runs again alone: the slots that no image holds give back
// their buffers, and the allocator the memory it keeps free, so that the image
// has all that the batch does not need.
void give_back_memory(corpus_state *state) {
  lock_names(state);
  {
    held_lock held(state->names_lock, true);
    uint64_t end = state->written.load() + state->window;
    for (uint64_t i = state->next_image; i < end; ++i) {
      corpus_slot *slot = slot_of(state, i);
      release_buffer(&slot->report);
      release_buffer(&slot->messages);
    }
  }
  malloc_trim(0);
}

// The retry of image n is over: the images after it may start.
void end_retry(corpus_state *state, uint64_t n) {
  held_lock held(state->room_lock);
  if (state->retrying.load() == n)
    state->retrying.store(NO_RETRY);
  state->room.notify_all();
}
