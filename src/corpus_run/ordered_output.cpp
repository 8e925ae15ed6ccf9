#include "ordered_output.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <unistd.h>

#include "../platform/program_identity.h"
#include "progress_line.h"

namespace {

// A slot's buffers keep up to this much memory for the next image, as much as
// the report may hold without asking.
constexpr size_t KEPT_BUFFER_CAPACITY = REPORT_BYTES_PER_SLOT;

void reuse_buffer(output_buffer *buffer) {
  if (buffer->capacity > KEPT_BUFFER_CAPACITY)
    release_buffer(buffer);
  else
    buffer_clear(buffer);
}

} // namespace

// Waits until image n has a free slot, or the batch has stopped.
void wait_for_room(corpus_state *state, uint64_t n) {
  held_lock held(state->room_lock);
  state->waiting.fetch_add(1);
  state->room.wait(state->room_lock, [state, n] {
    return halted(state) || state->written.load() + state->window > n;
  });
  state->waiting.fetch_sub(1);
}

// Wakes the workers waiting for room or for their turn, if there are any.
void announce_written(corpus_state *state) {
  if (state->waiting.load() == 0)
    return;
  held_lock held(state->room_lock);
  state->room.notify_all();
}

// Empties a written slot for the image window images on, and gives back what its
// report held of the budget.
void reuse_slot(corpus_state *state, corpus_slot *slot) {
  reuse_buffer(&slot->report);
  reuse_buffer(&slot->messages);
  slot->report.streams = false;
  if (slot->held > 0) {
    state->held.fetch_sub(slot->held);
    slot->held = 0;
  }
}

void note_write_error(corpus_state *state, int error) {
  erase_progress(state);
  char reason[FAILURE_MESSAGE_SIZE];
  dprintf(state->request->err_fd, "%s: write error: %s\n", program_name,
          strerror_r(error, reason, sizeof reason));
  state->write_status = 1;
  state->stopped.store(true);
}

// What a written slot adds to the batch's status and to the counts.
void account_slot(corpus_state *state, const corpus_slot *slot) {
  if (!slot->image) {
    state->write_status |= slot->status;
    return;
  }
  if (!state->request->records_status)
    state->write_status |= slot->status;
  ++state->progress.images;
  if (slot->status != 0)
    ++state->progress.incomplete;
  if (state->request->report.counts_left_out)
    tally_left_out(&state->progress.left_out, slot->left_out);
}

namespace {

// Reports gathered into one write: small reports cost a system call each
// otherwise, and the one writer would hold every worker up.
constexpr size_t REPORTS_PER_WRITE = 64;

// An image's messages, in its turn: to --messages-to's file (counted for the
// summary), or to err_fd under the progress line.
static void write_image_messages(corpus_state *state, const output_buffer &messages) {
  int fd = state->request->messages_fd;
  if (fd >= 0) {
    if (messages.length > 0)
      state->images_with_messages++; // by the writer alone, one slot at a time
  } else {
    fd = state->request->err_fd;
    if (messages.length > 0)
      erase_progress(state);
  }
  (void)write_buffer(fd, messages);
}

// Writes the done slots from number first on, up to count of them: their reports
// gathered into few writes, and an image's messages right after its own report,
// so that both streams on one file keep the images apart. Returns false after a
// write error, whose line is written.
bool write_slots(corpus_state *state, uint64_t first, size_t count) {
  const corpus_request &request = *state->request;
  iovec pieces[REPORTS_PER_WRITE];
  size_t gathered = 0;
  if (state->progress.erase_before_reports)
    erase_progress(state);
  for (size_t i = 0; i < count; ++i) {
    corpus_slot *slot = slot_of(state, first + i);
    account_slot(state, slot);
    if (slot->report.length > 0)
      pieces[gathered++] = iovec{slot->report.bytes, slot->report.length};
    bool last = i + 1 == count;
    int error = 0;
    if (slot->messages.length > 0 || gathered == REPORTS_PER_WRITE || last) {
      error = write_gathered(request.out_fd, pieces, gathered);
      gathered = 0;
    }
    write_image_messages(state, slot->messages);
    if (error != 0) {
      note_write_error(state, error);
      return false;
    }
  }
  return true;
}

// Writes every done slot that is next in input order, one run of them at a time.
// Called by the writer alone.
void write_done_slots(corpus_state *state) {
  while (!state->stopped.load()) {
    uint64_t first = state->written.load();
    size_t ready = 0;
    while (ready < state->window && slot_of(state, first + ready)->done.load())
      ++ready;
    if (ready == 0)
      return;
    (void)write_slots(state, first, ready);
    for (size_t i = 0; i < ready; ++i) {
      corpus_slot *slot = slot_of(state, first + i);
      reuse_slot(state, slot);
      slot->done.store(false);
    }
    state->written.store(first + ready);
    announce_written(state);
    draw_progress(state);
  }
}

// Gives up the writing, then takes it again for slots done after the last look
// while it was held: their workers left them to the writer.
void release_writing(corpus_state *state) {
  for (;;) {
    state->writing.store(false);
    if (state->stopped.load() || !slot_of(state, state->written.load())->done.load())
      return;
    if (state->writing.exchange(true))
      return;
    write_done_slots(state);
  }
}

} // namespace

void hand_over(corpus_state *state, name_portion *portion, size_t upto) {
  for (size_t i = portion->handed; i < upto; ++i)
    slot_of(state, portion->first + i)->done.store(true);
  portion->handed = upto;
  if (state->writing.exchange(true))
    return;
  write_done_slots(state);
  release_writing(state);
}

namespace {

// Waits until every image before image n has been written, or the batch has
// stopped: true. False, at once, when an earlier image waits to run again.
bool wait_for_turn(worker *self, uint64_t n) {
  corpus_state *state = self->state;
  held_lock held(state->room_lock);
  // Set and left under the lock: a retry's wait never sees this worker between.
  self->activity->phase.store(WORKER_WAITING_TURN);
  state->waiting.fetch_add(1);
  state->room.wait(state->room_lock, [state, n] {
    uint64_t retrying = state->retrying.load();
    return halted(state) || state->written.load() >= n ||
           (retrying != NO_RETRY && retrying < n);
  });
  state->waiting.fetch_sub(1);
  self->activity->phase.store(WORKER_READING);
  return state->stopped.load() || state->written.load() >= n;
}

} // namespace

// A report that would hold more than its slot and the batch's budget allow waits
// until it is next in input order, then streams out as a single run's does,
// holding the writing until the image is done. The earlier images of its portion
// are handed over first, so that nothing before it waits for this worker. One
// that gives up its turn to an earlier image's retry writes nothing more.
void stream_when_next(worker *self, output_buffer *report) {
  corpus_state *state = self->state;
  uint64_t n = self->portion.first + self->current;
  hand_over(state, &self->portion, self->current);
  if (!wait_for_turn(self, n)) {
    report->streams = true;
    report->write_error = ECANCELED;
    self->gave_up_turn = true;
    return;
  }
  while (state->writing.exchange(true))
    sched_yield(); // a writer of earlier slots, about to find slot n not done
  report->streams = true;
  report->stream_fd = state->request->out_fd;
  if (state->progress.erase_before_reports)
    erase_progress(state);
  if (state->stopped.load()) {
    report->write_error = ECANCELED; // nothing more is written
    state->writing.store(false);
    return;
  }
  self->streaming = true;
}

void give_back_turn(worker *self, output_buffer *report) {
  report->streams = false;
  self->streaming = false;
  release_writing(self->state);
}

// The hold policy of a slot's report (set where the report is read): more of the
// budget, or streaming. It may wait in stream_when_next for the report's turn.
void report_over_limit(void *context, output_buffer *report, size_t needed) {
  auto *self = static_cast<worker *>(context);
  corpus_state *state = self->state;
  corpus_slot *slot = slot_of(state, self->portion.first + self->current);
  size_t limit = report->hold_limit;
  while (limit < needed && limit <= STREAMED_PIECE_SIZE / 2)
    limit *= 2;
  if (limit >= needed) {
    size_t more = limit - report->hold_limit;
    if (state->held.fetch_add(more) + more <= state->held_budget) {
      slot->held += more;
      report->hold_limit = limit;
      return;
    }
    state->held.fetch_sub(more);
  }
  stream_when_next(self, report);
}

// The end of the turn of an image whose report and messages were written while
// it held the writing: then the slots done meanwhile behind it.
void end_turn(worker *self, corpus_slot *slot) {
  corpus_state *state = self->state;
  reuse_slot(state, slot);
  self->streaming = false;
  self->portion.handed = self->current + 1;
  state->written.store(self->portion.first + self->current + 1);
  announce_written(state);
  write_done_slots(state);
  draw_progress(state);
  release_writing(state);
}

// The messages of an image, after its report, as its turn writes them.
void write_turn_messages(corpus_state *state, const output_buffer &messages,
                         int report_error) {
  write_image_messages(state, messages);
  if (report_error != 0)
    note_write_error(state, report_error);
}

// The end of a streamed report: the rest of it, its messages, then the slots done
// meanwhile behind it. What has gone out stays; when the rest of the report or
// its messages could not be kept, the line that says so takes their place.
void finish_streamed(worker *self, corpus_slot *slot, const char *input_name) {
  corpus_state *state = self->state;
  int error = flush_streamed(&slot->report);
  const output_buffer *messages = &slot->messages;
  if (slot->report.out_of_memory || slot->messages.out_of_memory) {
    slot->status = 1;
    buffer_clear(&state->spare_messages);
    note_report_out_of_memory(input_name, &state->spare_messages,
                              state->request->report.message_view);
    messages = &state->spare_messages;
  }
  account_slot(state, slot);
  write_turn_messages(state, *messages, error);
  end_turn(self, slot);
}
