#include "corpus_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../chunks/exif_tags.h"
#include "../platform/program_identity.h"
#include "../png_reading/png_input.h"
#include "corpus_state.h"
#include "directory_walk.h"
#include "image_directory.h"
#include "memory_retry.h"
#include "name_sources.h"
#include "ordered_output.h"
#include "own_process_retry.h"
#include "progress_line.h"
#include "run_shape.h"

namespace {

// The memory set aside before the batch for the incomplete report of an image
// whose own could not be kept, and its line: room for the longest name, escaped
// as JSON writes its worst bytes (six bytes each), and the record around it.
constexpr size_t SPARE_REPORT_SIZE = 8 * (MAX_NAME_LENGTH + 1);
constexpr size_t SPARE_MESSAGES_SIZE = 2 * (MAX_NAME_LENGTH + 1);

const char *fault_reason(name_fault fault) {
  return fault == NAME_HOLDS_NUL ? "File name holds a NUL byte" : "File name too long";
}

// How a report run in a slot ended.
enum slot_outcome {
  SLOT_DONE,
  SLOT_FAILED_FOR_MEMORY, // and nothing of the report was written
  SLOT_GAVE_UP_TURN,      // its report is to be thrown away
};

void note_unreadable_directory(output_buffer *messages, const char *name, int error,
                               terminal_view view) {
  char reason[FAILURE_MESSAGE_SIZE];
  note_named(messages, "Could not read directory ", name, " - ", view);
  buffer_printf(messages, "%s\n", strerror_r(error, reason, sizeof reason));
}

// The last reading of an image whose report or messages could not be kept in
// memory: what they hold is given back and, once every earlier image is written,
// the image's incomplete report goes out from the memory set aside for it, so
// that no name is left without its line.
slot_outcome write_unkept(worker *self, corpus_slot *slot, const report_request &report) {
  corpus_state *state = self->state;
  release_buffer(&slot->report);
  release_buffer(&slot->messages);
  stream_when_next(self, &slot->report);
  if (self->gave_up_turn) {
    self->gave_up_turn = false;
    return SLOT_GAVE_UP_TURN;
  }
  if (!self->streaming)
    return SLOT_DONE; // the batch has stopped: nothing more is written
  buffer_clear(&state->spare_report);
  buffer_clear(&state->spare_messages);
  slot->status = 1;
  if (slot->image)
    (void)report_out_of_memory(report, &state->spare_report, &state->spare_messages);
  else
    note_unreadable_directory(&state->spare_messages, report.input_name,
                              self->portion.errors[self->current], report.message_view);
  int error = write_buffer(state->request->out_fd, state->spare_report);
  account_slot(state, slot);
  write_turn_messages(state, state->spare_messages, error);
  end_turn(self, slot);
  return SLOT_DONE;
}

// Reads the current image of the portion into its slot, the report streamed out if
// it grew past what it may hold. A reading that fails for want of memory is
// given up (to run again alone) unless it is the last one; a last one whose
// report or messages could not be kept writes the image's incomplete report.
slot_outcome read_into_slot(worker *self, corpus_slot *slot, bool last) {
  report_request report = current_image_request(self);
  report.input_buffer = self->input_buffer;
  report.decoders = self->decoders;
  // The one place a report learns of the batch: past REPORT_BYTES_PER_SLOT, any
  // append of the report's writers calls report_over_limit (ordered_output),
  // which takes more of the batch's budget or else blocks until every earlier
  // report is written and makes this one stream. The writers know nothing of it.
  hold_buffer(&slot->report, REPORT_BYTES_PER_SLOT, hold_policy{report_over_limit, self});
  name_fault fault = self->portion.faults[self->current];
  slot->image = fault != NAME_UNREADABLE_DIRECTORY;
  if (fault == NAME_UNREADABLE_DIRECTORY) {
    note_unreadable_directory(&slot->messages, report.input_name,
                              self->portion.errors[self->current], report.message_view);
    slot->status = 1;
  } else if (fault == NAME_SOUND && directory_replaced(self, report))
    slot->status = report_unopened(report, READ_NOT_OPENED, ENOENT,
                                   "Directory replaced during the walk", &slot->report,
                                   &slot->messages);
  else if (fault != NAME_SOUND)
    slot->status = report_unopened(report, READ_NOT_OPENED,
                                   fault == NAME_TOO_LONG ? ENAMETOOLONG : 0,
                                   fault_reason(fault), &slot->report, &slot->messages);
  else
    slot->status = open_report_input(&report, &slot->report, &slot->messages);
  report_result result{};
  if (slot->status == 0)
    slot->status = run_report(report, &slot->report, &slot->messages, &result);
  slot->left_out = result.left_out;
  bool failed_for_memory = result.failed_for_memory;
  if (self->gave_up_turn) {
    self->gave_up_turn = false;
    return SLOT_GAVE_UP_TURN;
  }
  if (self->streaming) {
    finish_streamed(self, slot, report.input_name);
    return SLOT_DONE;
  }
  bool unkept = slot->report.out_of_memory || slot->messages.out_of_memory;
  if (!unkept && !failed_for_memory)
    return SLOT_DONE;
  if (!last)
    return SLOT_FAILED_FOR_MEMORY;
  return unkept ? write_unkept(self, slot, report) : SLOT_DONE;
}

// Reads the current image of the portion. An image whose report fails for memory
// might have been read whole with the memory that other images, the batch's
// waiting slots and the allocator held meanwhile: its report and messages are
// thrown away, and it runs once more, alone, once the batch has given back what
// it can, keeping whatever that gives (as does a report that gave up its turn to
// such a retry). The batch then goes on at full width: a corpus's large images
// are few, and each costs one retry, where fewer workers would slow every image
// after.
// Returns false when a signal to end the batch left the image unread.
bool run_image(worker *self) {
  corpus_state *state = self->state;
  uint64_t n = self->portion.first + self->current;
  corpus_slot *slot = slot_of(state, n);
  start_reading(self, n);
  slot_outcome outcome = read_into_slot(self, slot, false);
  stop_reading(self, WORKER_HOLDING);
  if (outcome == SLOT_DONE)
    return true;
  reuse_slot(state, slot);
  bool alone = wait_to_run_alone(self, n);
  if (alone) {
    give_back_memory(state);
    self->activity->phase.store(WORKER_READING);
    if (!read_in_own_process(self, slot))
      (void)read_into_slot(self, slot, true);
    self->activity->phase.store(WORKER_HOLDING);
  }
  end_retry(state, n);
  return alone || state->ending_signal.load() == 0;
}

// A worker's own memory, had before it takes any image: a worker that cannot
// have it takes none, and the images are read by the others. False, with nothing
// held, when it cannot be had.
bool set_up_worker(worker *self, corpus_state *state) {
  *self = worker{};
  self->state = state;
  self->directory_fd = -1;
  self->portion.names =
      static_cast<char *>(malloc(IMAGES_PER_PORTION * (MAX_NAME_LENGTH + 1)));
  self->input_buffer = static_cast<unsigned char *>(
      aligned_alloc(INPUT_BUFFER_ALIGNMENT, INPUT_BUFFER_SIZE));
  self->decoders = static_cast<reused_decoders *>(calloc(1, sizeof(reused_decoders)));
  if (self->portion.names != nullptr && self->input_buffer != nullptr &&
      self->decoders != nullptr)
    return true;
  free(self->portion.names);
  free(self->input_buffer);
  free(self->decoders);
  return false;
}

void release_worker(worker *self) {
  release_exif_tag_names(); // the calling thread's: each worker's own
  free(self->portion.names);
  free(self->input_buffer);
  release_reused_decoders(self->decoders);
  free(self->decoders);
}

// Takes portions of images and reads them until the names end or the batch stops.
void run_worker(worker *self) {
  corpus_state *state = self->state;
  own_thread_resources(state->worker_count > 1);
  self->activity = &state->activity[state->workers_registered.fetch_add(1)];
  for (;;) {
    take_portion(state, &self->portion);
    if (self->portion.count == 0)
      break;
    self->activity->phase.store(WORKER_HOLDING);
    // After a signal to end, the images not read yet are left out: the writer
    // stops at the first of them.
    for (self->current = self->portion.handed;
         self->current < self->portion.count && state->ending_signal.load() == 0;
         ++self->current)
      if (!run_image(self))
        break;
    close_directory(self);
    hand_over(state, &self->portion, self->current);
    self->activity->phase.store(WORKER_IDLE);
  }
}

// The signals that end a batch at a record's end, and how often their watcher
// looks whether the batch is over. The batch's end wakes the watcher at once with
// SIGURG, which is ignored by default, so that the run does not wait out the
// interval: the watcher alone blocks it, and takes it for no ending.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int WATCHER_WAKE_SIGNAL = SIGURG;
constexpr long SIGNAL_WATCH_INTERVAL_NS = 100L * 1000 * 1000;
constexpr size_t SIGNAL_WATCHER_STACK_SIZE = size_t{64} << 10;

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : ENDING_SIGNALS)
    sigaddset(&set, signal_number);
  return set;
}

// The thread that takes the ending signals, blocked in every other thread: it
// marks the batch as ending and wakes every wait that would not end by itself
// (for room, for a turn or a retry, for names from a pipe or the walk).
void *watch_signals(void *argument) {
  auto *state = static_cast<corpus_state *>(argument);
  sigset_t set = ending_signals();
  sigaddset(&set, WATCHER_WAKE_SIGNAL);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const timespec interval = {0, SIGNAL_WATCH_INTERVAL_NS};
  while (!state->over.load()) {
    int signal_number = sigtimedwait(&set, nullptr, &interval);
    if (signal_number <= 0 || signal_number == WATCHER_WAKE_SIGNAL)
      continue;
    state->ending_signal.store(signal_number);
    if (state->wake_fds[1] >= 0)
      (void)!write(state->wake_fds[1], "", 1);
    if (state->walk != nullptr)
      interrupt_walk(state->walk);
    held_lock held(state->room_lock);
    state->room.notify_all();
    break;
  }
  return nullptr;
}

// A helper thread's worker.
void *work(void *argument) {
  auto *state = static_cast<corpus_state *>(argument);
  worker self;
  if (!set_up_worker(&self, state))
    return nullptr;
  run_worker(&self);
  release_worker(&self);
  return nullptr;
}

// What the batch holds from start to end, had before any image is read: the
// slots, the workers' phases, the list's buffer, the spare report and the main
// thread's worker. The walk is started last. Returns 0, or the line to say.
const char *set_up_batch(corpus_state *state, const corpus_shape &shape, worker *main) {
  const corpus_request &request = *state->request;
  state->slots = static_cast<corpus_slot *>(calloc(state->window, sizeof(corpus_slot)));
  state->activity = static_cast<worker_activity *>(
      aligned_alloc(alignof(worker_activity), shape.workers * sizeof(worker_activity)));
  if (state->activity != nullptr)
    memset(static_cast<void *>(state->activity), 0,
           shape.workers * sizeof(worker_activity));
  if (request.list_fd >= 0)
    state->list.bytes = static_cast<char *>(malloc(LIST_READ_SIZE + MAX_NAME_LENGTH + 1));
  state->spare_bytes =
      static_cast<char *>(malloc(SPARE_REPORT_SIZE + SPARE_MESSAGES_SIZE));
  if (state->spare_bytes != nullptr) {
    state->spare_report = fixed_buffer(state->spare_bytes, SPARE_REPORT_SIZE);
    state->spare_messages =
        fixed_buffer(state->spare_bytes + SPARE_REPORT_SIZE, SPARE_MESSAGES_SIZE);
  }
  if (state->slots == nullptr || state->activity == nullptr ||
      (request.list_fd >= 0 && state->list.bytes == nullptr) ||
      state->spare_bytes == nullptr || !set_up_worker(main, state))
    return "out of memory";
  if (!request.walk)
    return nullptr;
  walk_settings settings{request.walk_roots,     request.walk_root_count,
                         request.names,          request.name_count,
                         request.walk_all_files, request.walk_one_file_system,
                         shape.arenas != 0};
  int error = 0;
  state->walk = start_walk(settings, &error);
  if (state->walk != nullptr)
    return nullptr;
  release_worker(main);
  if (error == ENOMEM)
    return "out of memory";
  state->start_error = error;
  return "cannot start the thread of the walk";
}

void release_batch(corpus_state *state) {
  for (size_t i = 0; state->slots != nullptr && i < state->window; ++i) {
    release_buffer(&state->slots[i].report);
    release_buffer(&state->slots[i].messages);
  }
  free(state->slots);
  free(state->activity);
  free(state->list.bytes);
  free(state->spare_bytes);
}

} // namespace

int run_corpus(const corpus_request &asked) {
  // The batch's own policy: a corpus is not to be trusted, so its images get
  // CORPUS_TEXT_LIMIT unless the request chose a limit.
  corpus_request request = asked;
  request.report.text_limit = batch_text_limit(asked);
  corpus_shape shape = shape_corpus(corpus_jobs(request));
  tune_allocator(shape);
  corpus_state state{};
  state.request = &request;
  state.held_budget = shape.held_budget;
  state.window = PORTIONS_PER_JOB * IMAGES_PER_PORTION * shape.workers;
  state.retrying.store(NO_RETRY);
  state.worker_count = shape.workers;
  start_names(&state);
  // Blocked before any thread starts (the walk's first), so that every thread
  // inherits the mask.
  sigset_t signals = ending_signals(), previous_mask;
  pthread_sigmask(SIG_BLOCK, &signals, &previous_mask);
  worker main_worker;
  if (const char *failure = set_up_batch(&state, shape, &main_worker)) {
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    char reason[FAILURE_MESSAGE_SIZE];
    if (state.start_error != 0)
      dprintf(request.err_fd, "%s: %s: %s\n", program_name, failure,
              strerror_r(state.start_error, reason, sizeof reason));
    else
      dprintf(request.err_fd, "%s: %s\n", program_name, failure);
    release_batch(&state);
    return 1;
  }
  start_progress(&state, state.list.regular);
  // The ending signals go to their watcher alone; without one (no thread to be
  // had), they keep their usual effect.
  state.wake_fds[0] = state.wake_fds[1] = -1;
  if (!state.list.regular && request.list_fd >= 0)
    (void)!pipe2(state.wake_fds, O_CLOEXEC);
  pthread_t watcher;
  pthread_attr_t watcher_attributes;
  bool watcher_stack =
      pthread_attr_init(&watcher_attributes) == 0 &&
      pthread_attr_setstacksize(&watcher_attributes, SIGNAL_WATCHER_STACK_SIZE) == 0;
  bool watching = pthread_create(&watcher, watcher_stack ? &watcher_attributes : nullptr,
                                 watch_signals, &state) == 0;
  pthread_attr_destroy(&watcher_attributes);
  if (!watching)
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  // This thread is a worker too, with the memory it was given before the batch
  // started; a helper that cannot be started, or cannot have its own, leaves the
  // work to the others. Helpers run on small stacks: the run keeps its buffers on
  // the heap.
  auto *helpers = static_cast<pthread_t *>(calloc(shape.workers, sizeof(pthread_t)));
  pthread_attr_t attributes;
  bool small_stacks = pthread_attr_init(&attributes) == 0 &&
                      pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE) == 0;
  unsigned started = 0;
  while (helpers != nullptr && started + 1 < shape.workers &&
         pthread_create(&helpers[started], small_stacks ? &attributes : nullptr, work,
                        &state) == 0)
    ++started;
  pthread_attr_destroy(&attributes);
  run_worker(&main_worker);
  release_worker(&main_worker);
  for (unsigned i = 0; i < started; ++i)
    pthread_join(helpers[i], nullptr);
  free(helpers);
  state.over.store(true);
  // Woken rather than left to its next look, which would hold the end of the
  // run back by up to the whole interval.
  if (watching) {
    pthread_kill(watcher, WATCHER_WAKE_SIGNAL);
    pthread_join(watcher, nullptr);
  }
  for (int fd : state.wake_fds)
    if (fd >= 0)
      close(fd);
  if (state.walk != nullptr)
    end_walk(state.walk);
  erase_progress(&state);
  if (state.list.read_error != 0) {
    char reason[FAILURE_MESSAGE_SIZE];
    dprintf(request.err_fd, "%s: cannot read %s: %s\n", program_name, request.list_name,
            strerror_r(state.list.read_error, reason, sizeof reason));
  }
  end_progress(&state);
  note_left_out_tally(&state);
  release_batch(&state);
  if (int signal_number = state.ending_signal.load())
    return 128 + signal_number;
  return state.names_status | state.write_status;
}
