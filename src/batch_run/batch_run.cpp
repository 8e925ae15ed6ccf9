#include "batch_run.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <malloc.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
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

constexpr size_t CACHE_LINE = 64;

// A buffer that grew past this for one large report is given back once written.
constexpr size_t KEPT_BUFFER_CAPACITY = size_t{1} << 20;

// One image of the batch: its report and messages once it is done.
struct batch_slot {
  output_buffer report;
  output_buffer messages;
  int status;
  std::atomic<bool> done; // set by its worker, cleared by the writer
};

// The workers meet at three points, none of which holds one up for long: the
// names (a lock held while a claim's names are read), the writing of done
// reports (taken by whichever worker finds it free; the others go on reading)
// and, only when every slot is in flight, a wait for room. The padding between
// the groups is the point of their alignment.
struct batch_state { // NOLINT(clang-analyzer-optin.performance.Padding)
  const batch_request *request;
  batch_slot *slots; // slot n % window holds image n, numbered in input order
  size_t window;

  // Each group on cache lines of its own: the workers that write one of them
  // would otherwise keep taking the others' lines away from them.
  alignas(CACHE_LINE) std::mutex names_lock; // guards what follows, to names_status
  int next_word;                             // the file words first, then the list
  char *line;
  size_t line_capacity;
  uint64_t next_image;
  bool names_ended;
  int names_status;

  alignas(CACHE_LINE) std::atomic<uint64_t> written; // only the writer moves it
  std::atomic<bool> writing;                         // a worker is writing the done slots
  std::atomic<bool> stopped; // a write failed: no more images are started
  int write_status;          // the writer's alone

  alignas(CACHE_LINE) std::mutex room_lock;
  std::condition_variable room;  // a slot was written, or the batch stopped
  std::atomic<unsigned> waiting; // workers waiting for room: only they need waking
};

// The slot of image n.
batch_slot *slot_of(batch_state *state, uint64_t n) {
  return &state->slots[n % state->window];
}

// The next name, or null at the end of the names. Called with the names lock held.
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
        state->names_status = 1;
      }
      return nullptr;
    }
    if (length > 0 && state->line[length - 1] == request.list_separator)
      state->line[--length] = '\0';
    if (length > 0) // empty lines are skipped
      return state->line;
  }
}

// A run of consecutive images that one worker reads, with their names, copied
// into memory of the worker's own: memory that another worker's allocator arena
// holds would be locked against that worker on every copy.
struct image_claim {
  uint64_t first; // the number of the first image
  size_t count;
  size_t name_at[IMAGES_PER_CLAIM]; // where each name starts in names
  char *names;
  size_t names_length;
  size_t names_capacity;
};

bool copy_name(image_claim *claim, const char *name) {
  size_t size = strlen(name) + 1;
  if (size > claim->names_capacity - claim->names_length) {
    size_t capacity = claim->names_length + size + IMAGES_PER_CLAIM * 64;
    void *grown = realloc(claim->names, capacity);
    if (grown == nullptr)
      return false;
    claim->names = static_cast<char *>(grown);
    claim->names_capacity = capacity;
  }
  claim->name_at[claim->count] = claim->names_length;
  memcpy(claim->names + claim->names_length, name, size);
  claim->names_length += size;
  return true;
}

void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// Tries for the lock this many times before sleeping on it.
constexpr int NAMES_LOCK_SPINS = 4000;

// The names lock is held for a microsecond or two, far less than the kernel
// takes to wake a sleeping thread on an idle processor: a worker that finds it
// held waits on the processor first.
void lock_names(batch_state *state) {
  for (int i = 0; i < NAMES_LOCK_SPINS; ++i) {
    if (state->names_lock.try_lock())
      return;
    pause_processor();
  }
  state->names_lock.lock();
}

// Waits until image full_at has a free slot, or the batch has stopped.
void wait_for_room(batch_state *state, uint64_t full_at) {
  std::unique_lock<std::mutex> held(state->room_lock);
  state->waiting.fetch_add(1);
  state->room.wait(held, [state, full_at] {
    return state->stopped.load() || state->written.load() + state->window > full_at;
  });
  state->waiting.fetch_sub(1);
}

// Wakes the workers waiting for room, if there are any.
void announce_room(batch_state *state) {
  if (state->waiting.load() == 0)
    return;
  std::lock_guard<std::mutex> held(state->room_lock);
  state->room.notify_all();
}

// Claims up to IMAGES_PER_CLAIM next images, in free slots; none when the names
// have ended or the batch has stopped. Waits while every slot is in flight.
void take_images(batch_state *state, image_claim *claim) {
  claim->count = 0;
  claim->names_length = 0;
  for (;;) {
    uint64_t full_at;
    {
      lock_names(state);
      std::lock_guard<std::mutex> held(state->names_lock, std::adopt_lock);
      claim->first = state->next_image;
      uint64_t free_slots = state->written.load() + state->window - state->next_image;
      if (state->names_ended || state->stopped.load())
        return;
      if (free_slots > 0) {
        while (!state->names_ended && claim->count < IMAGES_PER_CLAIM &&
               claim->count < free_slots) {
          const char *name = next_name(state);
          if (name == nullptr) {
            state->names_ended = true;
            break;
          }
          if (!copy_name(claim, name)) {
            dprintf(state->request->err_fd, "%s: out of memory\n", program_name);
            state->names_ended = true;
            state->names_status = 1;
            break;
          }
          ++state->next_image;
          ++claim->count;
        }
        return;
      }
      full_at = state->next_image;
    }
    wait_for_room(state, full_at);
  }
}

void run_image(const batch_request &request, const char *name, batch_slot *slot) {
  report_request report = request.report;
  report.input_name = name;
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
    batch_slot *slot = slot_of(state, first + i);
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

// Writes every done slot that is next in input order, one run of them at a time.
// Called by the writer alone.
void write_done_slots(batch_state *state) {
  while (!state->stopped.load()) {
    uint64_t first = state->written.load();
    size_t ready = 0;
    while (ready < state->window && slot_of(state, first + ready)->done.load())
      ++ready;
    if (ready == 0)
      return;
    bool written = write_slots(state, first, ready, &state->write_status);
    for (size_t i = 0; i < ready; ++i) {
      batch_slot *slot = slot_of(state, first + i);
      reuse_buffer(&slot->report);
      reuse_buffer(&slot->messages);
      slot->done.store(false);
    }
    if (!written) {
      state->write_status = 1;
      state->stopped.store(true);
    }
    state->written.store(first + ready);
    announce_room(state);
  }
}

// Marks the claimed slots done, then writes the done slots that are next in input
// order, unless another worker is doing so already: that one will see them.
void finish_images(batch_state *state, const image_claim &claim) {
  for (size_t i = 0; i < claim.count; ++i)
    slot_of(state, claim.first + i)->done.store(true);
  for (;;) {
    if (state->writing.exchange(true))
      return;
    write_done_slots(state);
    state->writing.store(false);
    // A slot done after the writer's last look, while it still wrote, was left
    // to it by its worker: look once more.
    if (state->stopped.load() || !slot_of(state, state->written.load())->done.load())
      return;
  }
}

// Every file opened holds a reference to the credentials of the thread that
// opened it, and the threads of a process share one copy: each open and close of
// every worker writes its count. Setting the thread's capabilities to what they
// are gives it a copy of its own, the same in every other respect. Where that is
// refused, the workers share the one copy, only more slowly.
void own_credentials() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) == 0)
    (void)syscall(SYS_capset, &header, data);
}

void *work(void *argument) {
  auto *state = static_cast<batch_state *>(argument);
  // Every open and close takes a lock on the descriptor table, which the threads
  // of a process share; with a table of its own each worker opens its images
  // without waiting for the others. Where that is not allowed, they share it, as
  // under ThreadSanitizer, which keeps one table for the process and would take
  // two workers' descriptors of one number for a race.
  if (state->request->jobs > 1) {
    if (!THREAD_SANITIZER)
      (void)unshare(CLONE_FILES);
    own_credentials();
  }
  image_claim claim{};
  for (;;) {
    take_images(state, &claim);
    if (claim.count == 0)
      break;
    for (size_t i = 0; i < claim.count; ++i)
      run_image(*state->request, claim.names + claim.name_at[i],
                slot_of(state, claim.first + i));
    finish_images(state, claim);
  }
  free(claim.names);
  return nullptr;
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
  state.slots = new (std::nothrow) batch_slot[state.window]();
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
    release_buffer(&state.slots[i].report);
    release_buffer(&state.slots[i].messages);
  }
  delete[] state.slots;
  free(state.line);
  return state.names_status | state.write_status;
}
