#include "batch_run.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif
#else
constexpr bool THREAD_SANITIZER = false;
#endif

namespace {

// Images a worker takes at once: one lock for several images keeps the workers
// from queueing on it when images take microseconds each.
constexpr size_t IMAGES_PER_CLAIM = 16;

// Reports in flight per worker: done ones wait here for the ones before them.
constexpr size_t SLOTS_PER_JOB = 2 * IMAGES_PER_CLAIM;

// A buffer that grew past this for one large report is given back once written.
constexpr size_t KEPT_BUFFER_CAPACITY = size_t{1} << 20;

// One image of the batch: its name, its report and messages once it is done.
struct batch_slot {
  char *name;
  size_t name_capacity;
  output_buffer report;
  output_buffer messages;
  int status;
  bool done;
};

struct batch_state {
  const batch_request *request;
  std::mutex lock;
  std::condition_variable room; // a slot was written, or the batch ends
  unsigned waiting;             // workers waiting for room: only they need waking
  // The names: the file words first, then the list.
  int next_word;
  char *line;
  size_t line_capacity;
  bool names_ended;
  // Images are numbered in input order; slot n % window holds image n.
  uint64_t next_image;
  uint64_t written;
  batch_slot *slots;
  size_t window;
  bool writing; // one worker writes the done slots, in order
  bool stopped; // a write failed: no more images are started
  int status;
};

// The next name, or null at the end of the names. Called with the lock held.
const char *next_name(batch_state *state) {
  const batch_request &request = *state->request;
  if (state->next_word < request.name_count)
    return request.names[state->next_word++];
  if (request.list == nullptr)
    return nullptr;
  for (;;) {
    ssize_t length = getdelim(&state->line, &state->line_capacity, request.list_separator,
                              request.list);
    if (length < 0) {
      if (ferror(request.list)) {
        dprintf(request.err_fd, "%s: cannot read %s: %s\n", program_name,
                request.list_name, strerror(errno));
        state->status = 1;
      }
      return nullptr;
    }
    if (length > 0 && state->line[length - 1] == request.list_separator)
      state->line[--length] = '\0';
    if (length > 0) // empty lines are skipped
      return state->line;
  }
}

bool copy_name(batch_slot *slot, const char *name) {
  size_t size = strlen(name) + 1;
  if (size > slot->name_capacity) {
    void *grown = realloc(slot->name, size);
    if (grown == nullptr)
      return false;
    slot->name = static_cast<char *>(grown);
    slot->name_capacity = size;
  }
  memcpy(slot->name, name, size);
  return true;
}

// A run of consecutive images that one worker reads.
struct image_claim {
  uint64_t first; // the number of the first image
  size_t count;
};

// Takes up to IMAGES_PER_CLAIM next images into free slots; none when the names
// have ended or the batch has stopped. Waits while every slot is in flight.
image_claim take_images(batch_state *state) {
  std::unique_lock<std::mutex> held(state->lock);
  ++state->waiting;
  state->room.wait(held, [state] {
    return state->stopped || state->names_ended ||
           state->next_image < state->written + state->window;
  });
  --state->waiting;
  image_claim claim = {state->next_image, 0};
  uint64_t free_slots = state->written + state->window - state->next_image;
  while (!state->stopped && !state->names_ended && claim.count < IMAGES_PER_CLAIM &&
         claim.count < free_slots) {
    const char *name = next_name(state);
    if (name == nullptr) {
      state->names_ended = true;
      state->room.notify_all();
      break;
    }
    if (!copy_name(&state->slots[state->next_image % state->window], name)) {
      dprintf(state->request->err_fd, "%s: out of memory\n", program_name);
      state->stopped = true;
      state->status = 1;
      state->room.notify_all();
      break;
    }
    ++state->next_image;
    ++claim.count;
  }
  return claim;
}

void run_image(const batch_request &request, batch_slot *slot) {
  report_request report = request.report;
  report.input_name = slot->name;
  slot->status = open_report_input(&report, &slot->report, &slot->messages);
  if (slot->status == 0)
    slot->status = run_report(report, &slot->report, &slot->messages);
}

void reuse_buffer(output_buffer *buffer) {
  if (buffer->capacity > KEPT_BUFFER_CAPACITY)
    release_buffer(buffer);
  else
    buffer_clear(buffer);
}

// Reports gathered into one write: small reports cost a system call each
// otherwise, and the one writer would hold every worker up.
constexpr size_t REPORTS_PER_WRITE = 64;

// Writes the done slots from number first on, up to count of them: their reports
// gathered into few writes, and an image's messages right after its own report,
// so that both streams on one file keep the images apart. Returns false after a
// write error, whose line is written.
bool write_slots(batch_state *state, uint64_t first, size_t count, int *status) {
  const batch_request &request = *state->request;
  iovec pieces[REPORTS_PER_WRITE];
  size_t gathered = 0;
  for (size_t i = 0; i < count; ++i) {
    batch_slot *slot = &state->slots[(first + i) % state->window];
    *status |= slot->status;
    int error = slot->report.out_of_memory ? ENOMEM : 0;
    if (slot->report.length > 0)
      pieces[gathered++] = iovec{slot->report.bytes, slot->report.length};
    bool last = i + 1 == count;
    if (error == 0 &&
        (slot->messages.length > 0 || gathered == REPORTS_PER_WRITE || last)) {
      error = write_gathered(request.out_fd, pieces, gathered);
      gathered = 0;
    }
    (void)write_buffer(request.err_fd, slot->messages);
    if (error != 0) {
      dprintf(request.err_fd, "%s: write error: %s\n", program_name, strerror(error));
      return false;
    }
  }
  return true;
}

// Marks the claimed slots done, then writes every done slot that is next in input
// order, unless another worker is doing so already. The lock is let go while the
// reports are written, one run of done slots at a time.
void finish_images(batch_state *state, image_claim claim) {
  std::unique_lock<std::mutex> held(state->lock);
  for (size_t i = 0; i < claim.count; ++i)
    state->slots[(claim.first + i) % state->window].done = true;
  if (state->writing)
    return;
  state->writing = true;
  while (!state->stopped) {
    size_t ready = 0;
    while (ready < state->window &&
           state->slots[(state->written + ready) % state->window].done)
      ++ready;
    if (ready == 0)
      break;
    held.unlock();
    int status = 0;
    bool written = write_slots(state, state->written, ready, &status);
    for (size_t i = 0; i < ready; ++i) {
      batch_slot *slot = &state->slots[(state->written + i) % state->window];
      reuse_buffer(&slot->report);
      reuse_buffer(&slot->messages);
    }
    held.lock();
    state->status |= status;
    if (!written) {
      state->stopped = true;
      state->status = 1;
    }
    for (size_t i = 0; i < ready; ++i)
      state->slots[(state->written + i) % state->window].done = false;
    state->written += ready;
    if (state->waiting > 0)
      state->room.notify_all();
  }
  state->writing = false;
}

void *work(void *argument) {
  auto *state = static_cast<batch_state *>(argument);
  // Every open and close takes a lock on the descriptor table, which the threads
  // of a process share; with a table of its own each worker opens its images
  // without waiting for the others. Where that is not allowed, they share it, as
  // under ThreadSanitizer, which keeps one table for the process and would take
  // two workers' descriptors of one number for a race.
  if (!THREAD_SANITIZER)
    (void)unshare(CLONE_FILES);
  for (;;) {
    image_claim claim = take_images(state);
    if (claim.count == 0)
      return nullptr;
    for (size_t i = 0; i < claim.count; ++i)
      run_image(*state->request, &state->slots[(claim.first + i) % state->window]);
    finish_images(state, claim);
  }
}

} // namespace

unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? (unsigned)count : 1;
}

// Memory the allocator keeps for the next image instead of giving it back: each
// time a worker's heap shrinks and grows again, the address space is locked
// against the page faults of every other worker.
constexpr int KEPT_HEAP_BYTES = 64 << 20;

int run_batch(const batch_request &request) {
  if (request.jobs > 1) {
    mallopt(M_TRIM_THRESHOLD, KEPT_HEAP_BYTES);
    mallopt(M_TOP_PAD, KEPT_HEAP_BYTES / 4);
  }
  batch_state state{};
  state.request = &request;
  state.window = SLOTS_PER_JOB * request.jobs;
  state.slots = static_cast<batch_slot *>(calloc(state.window, sizeof *state.slots));
  if (state.slots == nullptr) {
    dprintf(request.err_fd, "%s: out of memory\n", program_name);
    return 1;
  }
  // This thread is a worker too; a helper that cannot be started leaves the work
  // to the others.
  auto *helpers = static_cast<pthread_t *>(calloc(request.jobs, sizeof(pthread_t)));
  unsigned started = 0;
  while (helpers != nullptr && started + 1 < request.jobs &&
         pthread_create(&helpers[started], nullptr, work, &state) == 0)
    ++started;
  work(&state);
  for (unsigned i = 0; i < started; ++i)
    pthread_join(helpers[i], nullptr);
  free(helpers);
  for (size_t i = 0; i < state.window; ++i) {
    free(state.slots[i].name);
    release_buffer(&state.slots[i].report);
    release_buffer(&state.slots[i].messages);
  }
  free(state.slots);
  free(state.line);
  return state.status;
}
