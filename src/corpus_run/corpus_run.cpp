#include "corpus_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "../png_reading/png_input.h"
#include "../platform/program_identity.h"
#include "directory_walk.h"
#include "thread_sync.h"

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

// Claims in flight per worker: done reports wait here for the ones before them. A
// wide window keeps the workers going while one of them is preempted; what the
// reports in it may hold is bounded in bytes (corpus_run.h).
constexpr size_t CLAIMS_PER_JOB = 8;

constexpr size_t CACHE_LINE = 64;

// A slot's buffers keep up to this much memory for the next image, as much as
// the report may hold without asking.
constexpr size_t KEPT_BUFFER_CAPACITY = REPORT_BYTES_PER_SLOT;

// Bytes of the list read at once.
constexpr size_t LIST_READ_SIZE = size_t{64} << 10;

// The memory set aside before the batch for the incomplete report of an image
// whose own could not be kept, and its line: room for the longest name, escaped
// as JSON writes its worst bytes (six bytes each), and the record around it.
constexpr size_t SPARE_REPORT_SIZE = 8 * (MAX_NAME_LENGTH + 1);
constexpr size_t SPARE_MESSAGES_SIZE = 2 * (MAX_NAME_LENGTH + 1);

// One image of the batch: its report and messages once it is done.
struct corpus_slot {
  output_buffer report;
  output_buffer messages;
  size_t held; // bytes of the batch's budget that the report holds
  int status;
  bool image;             // false for the message of a directory that cannot be read
  std::atomic<bool> done; // set by its worker, cleared by the writer
};

// The list of names, read in pieces of the batch's own: a list that comes from a
// pipe is never waited on while names are at hand.
struct name_list {
  int fd;
  char separator;
  bool regular;   // a regular file: reading it never waits
  bool ended;     // the end of the list, or a read error, was met
  int read_error; // errno of the read that failed, or 0
  char *bytes;    // LIST_READ_SIZE + MAX_NAME_LENGTH + 1 bytes
  size_t start, end;
  bool skipping; // the rest of an overlong name is passed over
};

// The progress line on err_fd and the counts of the summary: kept by the writer.
struct progress_line {
  bool enabled;
  bool erase_before_reports; // out_fd is a terminal as well
  bool drawn;                // the line stands on the terminal now
  unsigned rows;             // the rows it took there: more than one when it wrapped
  uint64_t images, incomplete;
  uint64_t listed; // the names of a regular list and the file words; 0 if unknown
  timespec started, drawn_at;
};

// What a worker is doing, for the retry of an image that failed for memory: it
// holds no image (it waits for room, or has finished), it holds a claim but reads
// none of its images (between images, or waiting for a retry), it reads an image,
// or it holds a read image whose report waits for its turn to stream.
enum worker_phase : unsigned char { // in this order: see another_worker_at
  WORKER_IDLE,
  WORKER_CLAIMED,
  WORKER_READING,
  WORKER_WAITING_TURN, // a read image's report waits to stream
};

// Each on a cache line of its own: its worker writes it twice per image.
struct alignas(CACHE_LINE) worker_activity {
  std::atomic<worker_phase> phase;
};

// No image is being run again.
constexpr uint64_t NO_RETRY = UINT64_MAX;

// The workers meet at three points, none of which holds one up for long: the
// names (a lock held while a claim's names are read), the writing of done
// reports (taken by whichever worker finds it free; the others go on reading)
// and, only when every slot is in flight, a wait for room. The padding between
// the groups is the point of their alignment.
struct corpus_state { // NOLINT(clang-analyzer-optin.performance.Padding)
  const corpus_request *request;
  corpus_slot *slots; // slot n % window holds image n, numbered in input order
  size_t window;

  // Each group on cache lines of its own: the workers that write one of them
  // would otherwise keep taking the others' lines away from them.
  alignas(CACHE_LINE) plain_mutex names_lock; // guards what follows, to names_status
  int next_word;                              // the file words first, then the list
  name_list list;
  directory_walk *walk; // --recursive: the names come from it
  uint64_t next_image;
  bool names_ended;
  int names_status;

  alignas(CACHE_LINE) std::atomic<uint64_t> written; // only the writer moves it
  std::atomic<bool> writing;                         // a worker writes to out_fd
  std::atomic<bool> stopped; // a write failed: no more images are started
  // A signal to end came (its number): no image is started any more, and the
  // reports done before the first one not read are written.
  std::atomic<int> ending_signal;
  int write_status;       // the writer's alone
  progress_line progress; // the writer's alone
  // Set aside before the batch starts, for the incomplete report of an image
  // whose own could not be kept: used by whichever worker holds the writing.
  output_buffer spare_report, spare_messages;
  char *spare_bytes; // theirs

  alignas(CACHE_LINE) std::atomic<size_t> held; // of held_budget
  size_t held_budget;

  alignas(CACHE_LINE) plain_mutex room_lock;
  plain_condition room;          // a slot was written, or the batch stopped
  std::atomic<unsigned> waiting; // workers waiting: only they need waking

  // The image that failed for memory and waits to run again alone (or runs),
  // NO_RETRY when none: no worker starts an image after it meanwhile. Read by
  // every worker before each image; changed under room_lock.
  alignas(CACHE_LINE) std::atomic<uint64_t> retrying;
  worker_activity *activity; // one per worker
  unsigned worker_count;
  std::atomic<unsigned> workers_registered;
  int start_error; // the walk's thread could not be started: why
  // The signal watcher: told to end when the batch is over; it writes to
  // wake_fd to wake a names reader waiting on a pipe.
  std::atomic<bool> over;
  int wake_fds[2]; // -1 when there is no such pipe
};

// No more images are to be started: a write failed, or a signal came.
bool halted(const corpus_state *state) {
  return state->stopped.load() || state->ending_signal.load() != 0;
}

// The slot of image n.
corpus_slot *slot_of(corpus_state *state, uint64_t n) {
  return &state->slots[n % state->window];
}

// Why a name is not opened; none for a name as the system takes it. An
// unreadable directory of the walk is no image: it gets its message alone.
enum name_fault { NAME_SOUND, NAME_HOLDS_NUL, NAME_TOO_LONG, NAME_UNREADABLE_DIRECTORY };

// What the walk found a walked file's directory to be: the worker opens it again
// by its name and reads the file in it only if it is still that directory.
struct directory_identity {
  bool known;
  dev_t device;
  ino_t inode;
};

// A run of consecutive images that one worker reads, with their names, copied
// into memory of the worker's own: memory that another worker's allocator arena
// holds would be locked against that worker on every copy.
struct image_claim {
  uint64_t first; // the number of the first image
  size_t count;
  size_t handed; // the first images already handed to the writer
  char *names;   // IMAGES_PER_CLAIM names of up to MAX_NAME_LENGTH bytes
  name_fault faults[IMAGES_PER_CLAIM];
  int errors[IMAGES_PER_CLAIM]; // NAME_UNREADABLE_DIRECTORY: the errno
  directory_identity directories[IMAGES_PER_CLAIM];
};

char *claimed_name(const image_claim &claim, size_t i) {
  return claim.names + i * (MAX_NAME_LENGTH + 1);
}

// Takes a name into the claim, NULs in it replaced by U+FFFD and anything past
// MAX_NAME_LENGTH left out, so that the report names what the list held.
void copy_name(image_claim *claim, const char *name, size_t length) {
  char *copy = claimed_name(*claim, claim->count);
  claim->directories[claim->count].known = false;
  if (length <= MAX_NAME_LENGTH && memchr(name, '\0', length) == nullptr) {
    memcpy(copy, name, length); // the name as it is, as almost every name is
    copy[length] = '\0';
    claim->faults[claim->count] = NAME_SOUND;
    return;
  }
  name_fault fault = length > MAX_NAME_LENGTH ? NAME_TOO_LONG : NAME_SOUND;
  size_t at = 0;
  for (size_t i = 0; i < length && at < MAX_NAME_LENGTH; ++i) {
    if (name[i] != '\0') {
      copy[at++] = name[i];
    } else if (at + 3 <= MAX_NAME_LENGTH) {
      memcpy(copy + at, "\xEF\xBF\xBD", 3);
      at += 3;
      fault = NAME_HOLDS_NUL;
    }
  }
  copy[at] = '\0';
  claim->faults[claim->count] = fault;
}

// Takes an entry of the walk into the claim: a file's name as the path of its
// directory and its name in it (a longer one is taken by its start, as a listed
// one is), or the unreadable directory's path.
void take_walked_entry(void *taker, const walk_entry &entry) {
  auto *claim = static_cast<image_claim *>(taker);
  size_t i = claim->count++;
  if (entry.kind == WALK_WORD) {
    claim->count = i;
    copy_name(claim, entry.word, strlen(entry.word));
    claim->count = i + 1;
    return;
  }
  const walked_directory &directory = *entry.directory;
  char *copy = claimed_name(*claim, i);
  size_t length = std::min(directory.path_length, MAX_NAME_LENGTH);
  memcpy(copy, directory.path, length);
  name_fault fault = directory.path_length > MAX_NAME_LENGTH ? NAME_TOO_LONG : NAME_SOUND;
  if (entry.kind == WALK_FILE) {
    bool slash = length == 0 || copy[length - 1] != '/';
    size_t name_length = strlen(entry.name);
    if (length + (slash ? 1 : 0) + name_length > MAX_NAME_LENGTH)
      fault = NAME_TOO_LONG;
    if (slash && length < MAX_NAME_LENGTH)
      copy[length++] = '/';
    size_t taken = std::min(name_length, MAX_NAME_LENGTH - length);
    memcpy(copy + length, entry.name, taken);
    length += taken;
  } else {
    fault = NAME_UNREADABLE_DIRECTORY;
  }
  copy[length] = '\0';
  claim->faults[i] = fault;
  claim->errors[i] = entry.error;
  claim->directories[i] =
      directory_identity{entry.kind == WALK_FILE, directory.device, directory.inode};
}

// Reads more of the list; false at its end, or when it would wait and need not.
bool read_list(corpus_state *state, bool may_wait) {
  name_list *list = &state->list;
  if (list->ended)
    return false;
  if (!list->regular) {
    // A list on a pipe waits for names, or for a signal to end the batch.
    pollfd ready[2] = {{list->fd, POLLIN, 0}, {state->wake_fds[0], POLLIN, 0}};
    int count = state->wake_fds[0] >= 0 ? 2 : 1;
    while (poll(ready, (nfds_t)count, may_wait ? -1 : 0) < 0 && errno == EINTR) {
    }
    if (ready[1].revents != 0 || halted(state)) {
      list->ended = true;
      return false;
    }
    if (ready[0].revents == 0)
      return false;
  }
  // What is left of a name moves to the front; it is shorter than a whole name.
  size_t left = list->end - list->start;
  memmove(list->bytes, list->bytes + list->start, left);
  list->start = 0;
  list->end = left;
  for (;;) {
    ssize_t length = read(list->fd, list->bytes + list->end, LIST_READ_SIZE);
    if (length > 0) {
      list->end += (size_t)length;
      return true;
    }
    if (length < 0 && errno == EINTR)
      continue;
    if (length < 0) { // said once the images named before it are written
      list->read_error = errno;
      state->names_status = 1;
    }
    list->ended = true;
    return list->end > list->start;
  }
}

// Takes the next name of the list into the claim; false when there is none, or
// none at hand and the claim need not wait for one. Empty names are skipped; a
// name longer than any the system opens is taken by its start, and the rest of it
// passed over.
bool take_listed_name(corpus_state *state, image_claim *claim) {
  name_list *list = &state->list;
  for (;;) {
    char *from = list->bytes + list->start;
    size_t left = list->end - list->start;
    auto *separator = static_cast<char *>(memchr(from, list->separator, left));
    if (list->skipping) {
      list->start =
          separator != nullptr ? (size_t)(separator + 1 - list->bytes) : list->end;
      list->skipping = separator == nullptr;
    } else if (separator != nullptr || (list->ended && left > 0)) {
      size_t length = separator != nullptr ? (size_t)(separator - from) : left;
      list->start += length + (separator != nullptr ? 1 : 0);
      if (length > 0) {
        copy_name(claim, from, length);
        return true;
      }
      continue;
    } else if (left > MAX_NAME_LENGTH) {
      copy_name(claim, from, left);
      list->start = list->end;
      list->skipping = true;
      return true;
    }
    if (separator == nullptr || list->start == list->end)
      if (!read_list(state, claim->count == 0))
        return false;
  }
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
void lock_names(corpus_state *state) {
  for (int i = 0; i < NAMES_LOCK_SPINS; ++i) {
    if (state->names_lock.try_lock())
      return;
    pause_processor();
  }
  state->names_lock.lock();
}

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

// Claims up to IMAGES_PER_CLAIM next images, in free slots; none when the names
// have ended or the batch has stopped. Waits while every slot is in flight.
void take_images(corpus_state *state, image_claim *claim) {
  const corpus_request &request = *state->request;
  claim->count = 0;
  claim->handed = 0;
  for (;;) {
    uint64_t full_at;
    {
      lock_names(state);
      held_lock held(state->names_lock, true);
      claim->first = state->next_image;
      uint64_t free_slots = state->written.load() + state->window - state->next_image;
      if (state->names_ended || halted(state))
        return;
      if (free_slots > 0 && state->walk != nullptr) {
        // The walk's entries come several under one lock of its queue.
        size_t most = (size_t)std::min<uint64_t>(IMAGES_PER_CLAIM, free_slots);
        size_t taken = take_walk_entries(state->walk, most, take_walked_entry, claim);
        if (taken == 0) // it waited: the walk has ended
          state->names_ended = true;
        state->next_image += taken;
        return;
      }
      if (free_slots > 0) {
        while (claim->count < IMAGES_PER_CLAIM && claim->count < free_slots) {
          if (state->next_word < request.name_count) {
            const char *word = request.names[state->next_word++];
            copy_name(claim, word, strlen(word));
          } else if (request.list_fd < 0 || !take_listed_name(state, claim)) {
            if (request.list_fd < 0 || state->list.ended)
              state->names_ended = true;
            break;
          }
          ++state->next_image;
          ++claim->count;
        }
        return; // with no name at hand, the list was read until one came or it ended
      }
      full_at = state->next_image;
    }
    wait_for_room(state, full_at);
  }
}

void reuse_buffer(output_buffer *buffer) {
  if (buffer->capacity > KEPT_BUFFER_CAPACITY)
    release_buffer(buffer);
  else
    buffer_clear(buffer);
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

long milliseconds_between(const timespec &from, const timespec &to) {
  return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

// The rows of the line above its last one erased, the cursor left at the start
// of its first: a line wider than the terminal wrapped onto them.
void erase_wrapped_rows(corpus_state *state) {
  static const char up_and_erase[] = "\r\x1b[K\x1b[A";
  for (; state->progress.rows > 1; --state->progress.rows)
    (void)!write(state->request->err_fd, up_and_erase, sizeof up_and_erase - 1);
}

// The line erased, so that a message or a report takes its place.
void erase_progress(corpus_state *state) {
  progress_line &progress = state->progress;
  if (!progress.drawn)
    return;
  erase_wrapped_rows(state);
  static const char erase[] = "\r\x1b[K";
  (void)!write(state->request->err_fd, erase, sizeof erase - 1);
  progress.drawn = false;
}

// The rows a line of visible characters takes on the terminal of fd: one when
// its width is not known.
unsigned rows_taken(int fd, size_t visible) {
  winsize size;
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || visible == 0)
    return 1;
  return (unsigned)((visible + size.ws_col - 1) / size.ws_col);
}

// The images known so far; false while more may come.
bool images_known(corpus_state *state, uint64_t *total) {
  if (state->walk != nullptr) {
    bool finished;
    *total = walk_files_found(state->walk, &finished);
    return finished;
  }
  *total = state->progress.listed;
  return state->progress.listed != 0;
}

// Draws the line again when the last drawing is old enough: images done (of how
// many, when that is known), the rate, the incomplete ones, the time.
void draw_progress(corpus_state *state) {
  progress_line &progress = state->progress;
  if (!progress.enabled)
    return;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (milliseconds_between(progress.drawn_at, now) < PROGRESS_INTERVAL_MS)
    return;
  progress.drawn_at = now;
  long elapsed = milliseconds_between(progress.started, now);
  char total[32] = "";
  uint64_t known;
  if (images_known(state, &known))
    snprintf(total, sizeof total, "/%llu", (unsigned long long)known);
  char line[160];
  int length = snprintf(
      line, sizeof line, "\r%s: %llu%s images, %.0f/s, %llu incomplete, %ld:%02ld\x1b[K",
      program_name, (unsigned long long)progress.images, total,
      elapsed > 0 ? (double)progress.images * 1000.0 / (double)elapsed : 0.0,
      (unsigned long long)progress.incomplete, elapsed / 60000, elapsed / 1000 % 60);
  if (length <= 0 || (size_t)length >= sizeof line)
    return;
  // Drawn over the last drawing in place; one that wrapped is erased first.
  erase_wrapped_rows(state);
  (void)!write(state->request->err_fd, line, (size_t)length);
  static const size_t CONTROL_BYTES = 4; // the carriage return and the erase
  progress.rows = rows_taken(state->request->err_fd, (size_t)length - CONTROL_BYTES);
  progress.drawn = true;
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
}

// Reports gathered into one write: small reports cost a system call each
// otherwise, and the one writer would hold every worker up.
constexpr size_t REPORTS_PER_WRITE = 64;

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
    if (slot->messages.length > 0)
      erase_progress(state);
    (void)write_buffer(request.err_fd, slot->messages);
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

// Hands the claimed images before image `upto` of the claim to the writer, and
// writes the done slots that are next in input order, unless another worker is
// doing so already: that one will see them.
void hand_over(corpus_state *state, image_claim *claim, size_t upto) {
  for (size_t i = claim->handed; i < upto; ++i)
    slot_of(state, claim->first + i)->done.store(true);
  claim->handed = upto;
  if (state->writing.exchange(true))
    return;
  write_done_slots(state);
  release_writing(state);
}

// One worker's images: the claim, and the image being read.
struct worker {
  corpus_state *state;
  image_claim claim;
  size_t current; // of the claim
  bool streaming; // the current report goes straight to out_fd; writing is held
  worker_activity *activity; // its own, in the batch's
  bool gave_up_turn; // the current report gave its turn to an earlier image's retry
  // The directory of the last name, for the names of the claim in it: looked up
  // once, where a whole path would be looked up twice per image (to see what it
  // names, then to open it). Closed with the claim, so that it is never older
  // than a few images.
  int directory_fd;
  size_t directory_length;      // of its name, the start of the image's name
  const char *directory_of;     // the name it was opened for
  struct stat directory_status; // of directory_fd, once a walked file asks for it
  bool directory_status_known;
  unsigned char *input_buffer;  // lent to each image's run
  unsigned char *reader_memory; // and this for its libpng reader
};

// Points report at the image's name within its directory, the directory opened
// unless it is the last one's. A name that names no file in a directory, or
// whose directory cannot be opened, is looked up whole, so that its reason is
// what the system gives for it.
void open_directory_of(worker *self, report_request *report) {
  const char *name = report->input_name;
  report->directory_fd = AT_FDCWD;
  report->name_in_directory = name;
  const char *slash = strrchr(name, '/');
  if (slash == nullptr || slash[1] == '\0')
    return;
  size_t length = slash == name ? 1 : (size_t)(slash - name);
  if (self->directory_fd < 0 || length != self->directory_length ||
      memcmp(self->directory_of, name, length) != 0) {
    if (self->directory_fd >= 0)
      close(self->directory_fd);
    char directory[MAX_NAME_LENGTH + 1];
    memcpy(directory, name, length);
    directory[length] = '\0';
    self->directory_fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    self->directory_length = length;
    self->directory_of = name;
    self->directory_status_known = false;
  }
  if (self->directory_fd >= 0) {
    report->directory_fd = self->directory_fd;
    report->name_in_directory = slash + 1;
  }
}

// Whether the directory opened for a walked file is still the one the walk listed
// it in: one that was replaced since (by a link, say) is not read from.
bool same_directory(worker *self, const report_request &report,
                    const directory_identity &identity) {
  if (report.directory_fd == AT_FDCWD)
    return false;
  if (!self->directory_status_known) {
    if (fstat(self->directory_fd, &self->directory_status) != 0)
      return false;
    self->directory_status_known = true;
  }
  return self->directory_status.st_dev == identity.device &&
         self->directory_status.st_ino == identity.inode;
}

void close_directory(worker *self) {
  if (self->directory_fd >= 0)
    close(self->directory_fd);
  self->directory_fd = -1;
}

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
// - a worker held back holds image j after m, and the images of its claim that it
//   has not handed over lie between its first and j: after m too, since a claim
//   is a run of consecutive images and m is in another (m's own worker hands over
//   the images of its claim before m before it waits);
// - `writing` is held by a writer of done slots or by a report whose turn has
//   come, and neither waits; a report that has begun to stream is never run
//   again, so no worker waits with it.
// So the earliest image not written never waits on a later one, and is written;
// the retry's wait ends once the images before m are, and the readers of the
// images after it are done, held back or waiting to run again themselves.

// Wakes the retry's wait and the workers held back by it, when there is one.
void notify_retry(corpus_state *state) {
  if (state->retrying.load() == NO_RETRY)
    return;
  held_lock held(state->room_lock);
  state->room.notify_all();
}

// The worker no longer reads an image: phase is WORKER_CLAIMED or WORKER_IDLE.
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
    stop_reading(self, WORKER_CLAIMED);
    held_lock held(state->room_lock);
    state->waiting.fetch_add(1);
    state->room.wait(state->room_lock, [state, n] {
      uint64_t now = state->retrying.load();
      return halted(state) || now == NO_RETRY || n < now;
    });
    state->waiting.fetch_sub(1);
  }
}

// Whether another worker is at phase or past it (the phases are in order): past
// WORKER_IDLE it holds an image, which may have taken the memory this one's image
// lacked; past WORKER_CLAIMED it reads one or holds a read one for its turn.
bool another_worker_at(const worker *self, worker_phase phase) {
  const corpus_state *state = self->state;
  for (unsigned i = 0; i < state->worker_count; ++i)
    if (&state->activity[i] != self->activity && state->activity[i].phase.load() >= phase)
      return true;
  return false;
}

// Waits until image n may run again alone: no earlier image waits to run again,
// every image before it is written, and no other worker reads or waits for its
// turn. Meanwhile the images before it go on (they are written first in any
// case, and what they hold is given back before the retry starts), and those
// after it wait. Returns false when the batch has stopped.
bool wait_to_run_alone(worker *self, uint64_t n) {
  corpus_state *state = self->state;
  hand_over(state, &self->claim, self->current);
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

// A report that would hold more than its slot and the batch's budget allow waits
// until it is next in input order, then streams out as a single run's does,
// holding the writing until the image is done. The earlier images of its claim
// are handed over first, so that nothing before it waits for this worker. One
// that gives up its turn to an earlier image's retry writes nothing more.
void stream_when_next(worker *self, output_buffer *report) {
  corpus_state *state = self->state;
  uint64_t n = self->claim.first + self->current;
  hand_over(state, &self->claim, self->current);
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

// The report's over_limit: more of the budget, or streaming.
void report_over_limit(output_buffer *report, size_t needed) {
  auto *self = static_cast<worker *>(report->owner);
  corpus_state *state = self->state;
  corpus_slot *slot = slot_of(state, self->claim.first + self->current);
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
  self->claim.handed = self->current + 1;
  state->written.store(self->claim.first + self->current + 1);
  announce_written(state);
  write_done_slots(state);
  draw_progress(state);
  release_writing(state);
}

// The messages of an image, after its report, as its turn writes them.
void write_turn_messages(corpus_state *state, const output_buffer &messages,
                         int report_error) {
  if (messages.length > 0)
    erase_progress(state);
  (void)write_buffer(state->request->err_fd, messages);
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
    note_report_out_of_memory(input_name, &state->spare_messages);
    messages = &state->spare_messages;
  }
  account_slot(state, slot);
  write_turn_messages(state, *messages, error);
  end_turn(self, slot);
}

const char *fault_reason(name_fault fault) {
  return fault == NAME_HOLDS_NUL ? "File name holds a NUL byte" : "File name too long";
}

// How a report run in a slot ended.
enum slot_outcome {
  SLOT_DONE,
  SLOT_FAILED_FOR_MEMORY, // and nothing of the report was written
  SLOT_GAVE_UP_TURN,      // its report is to be thrown away
};

void note_unreadable_directory(output_buffer *messages, const char *name, int error) {
  char reason[FAILURE_MESSAGE_SIZE];
  buffer_printf(messages, "%s: Could not read directory %s - %s\n", program_name, name,
                strerror_r(error, reason, sizeof reason));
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
                              self->claim.errors[self->current]);
  int error = write_buffer(state->request->out_fd, state->spare_report);
  account_slot(state, slot);
  write_turn_messages(state, state->spare_messages, error);
  end_turn(self, slot);
  return SLOT_DONE;
}

// Reads the current image of the claim into its slot, the report streamed out if
// it grew past what it may hold. A reading that fails for want of memory is
// given up (to run again alone) unless it is the last one; a last one whose
// report or messages could not be kept writes the image's incomplete report.
slot_outcome read_into_slot(worker *self, corpus_slot *slot, bool last) {
  corpus_state *state = self->state;
  const corpus_request &request = *state->request;
  report_request report = request.report;
  report.input_name = claimed_name(self->claim, self->current);
  report.regular_files_only = true;
  report.input_buffer = self->input_buffer;
  report.reader_memory = self->reader_memory;
  open_directory_of(self, &report);
  slot->report.owner = self;
  slot->report.over_limit = report_over_limit;
  slot->report.hold_limit = REPORT_BYTES_PER_SLOT;
  name_fault fault = self->claim.faults[self->current];
  const directory_identity &identity = self->claim.directories[self->current];
  slot->image = fault != NAME_UNREADABLE_DIRECTORY;
  if (fault == NAME_UNREADABLE_DIRECTORY) {
    note_unreadable_directory(&slot->messages, report.input_name,
                              self->claim.errors[self->current]);
    slot->status = 1;
  } else if (fault == NAME_SOUND && identity.known &&
             !same_directory(self, report, identity))
    slot->status = report_unopened(report, READ_NOT_OPENED, ENOENT,
                                   "Directory replaced during the walk", &slot->report,
                                   &slot->messages);
  else if (fault != NAME_SOUND)
    slot->status = report_unopened(report, READ_NOT_OPENED,
                                   fault == NAME_TOO_LONG ? ENAMETOOLONG : 0,
                                   fault_reason(fault), &slot->report, &slot->messages);
  else
    slot->status = open_report_input(&report, &slot->report, &slot->messages);
  bool failed_for_memory = false;
  if (slot->status == 0)
    slot->status = run_report(report, &slot->report, &slot->messages, &failed_for_memory);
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

// Reads the current image of the claim. An image whose report fails for memory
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
  uint64_t n = self->claim.first + self->current;
  corpus_slot *slot = slot_of(state, n);
  start_reading(self, n);
  slot_outcome outcome = read_into_slot(self, slot, false);
  stop_reading(self, WORKER_CLAIMED);
  if (outcome == SLOT_DONE)
    return true;
  reuse_slot(state, slot);
  bool alone = wait_to_run_alone(self, n);
  if (alone) {
    give_back_memory(state);
    self->activity->phase.store(WORKER_READING);
    (void)read_into_slot(self, slot, true);
    self->activity->phase.store(WORKER_CLAIMED);
  }
  end_retry(state, n);
  return alone || state->ending_signal.load() == 0;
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

// A worker's own memory, had before it takes any image: a worker that cannot
// have it takes none, and the images are read by the others. False, with nothing
// held, when it cannot be had.
bool set_up_worker(worker *self, corpus_state *state) {
  *self = worker{};
  self->state = state;
  self->directory_fd = -1;
  self->claim.names =
      static_cast<char *>(malloc(IMAGES_PER_CLAIM * (MAX_NAME_LENGTH + 1)));
  self->input_buffer = static_cast<unsigned char *>(
      aligned_alloc(INPUT_BUFFER_ALIGNMENT, INPUT_BUFFER_SIZE));
  self->reader_memory = static_cast<unsigned char *>(malloc(READER_MEMORY_SIZE));
  if (self->claim.names != nullptr && self->input_buffer != nullptr &&
      self->reader_memory != nullptr)
    return true;
  free(self->claim.names);
  free(self->input_buffer);
  free(self->reader_memory);
  return false;
}

void release_worker(worker *self) {
  free(self->claim.names);
  free(self->input_buffer);
  free(self->reader_memory);
}

// Every open and close takes a lock on the descriptor table, which the threads of
// a process share; with a table of its own each worker opens its images without
// waiting for the others. Where that is not allowed, they share it, as under
// ThreadSanitizer, which keeps one table for the process and would take two
// workers' descriptors of one number for a race.
void own_thread_resources(const corpus_state *state) {
  if (state->window > CLAIMS_PER_JOB * IMAGES_PER_CLAIM) {
    if (!THREAD_SANITIZER)
      (void)unshare(CLONE_FILES);
    own_credentials();
  }
}

// Claims images and reads them until the names end or the batch stops.
void run_worker(worker *self) {
  corpus_state *state = self->state;
  own_thread_resources(state);
  self->activity = &state->activity[state->workers_registered.fetch_add(1)];
  for (;;) {
    take_images(state, &self->claim);
    if (self->claim.count == 0)
      break;
    self->activity->phase.store(WORKER_CLAIMED);
    // After a signal to end, the images not read yet are left out: the writer
    // stops at the first of them.
    for (self->current = self->claim.handed;
         self->current < self->claim.count && state->ending_signal.load() == 0;
         ++self->current)
      if (!run_image(self))
        break;
    close_directory(self);
    hand_over(state, &self->claim, self->current);
    self->activity->phase.store(WORKER_IDLE);
  }
}

// The signals that end a batch at a record's end, and how often their watcher
// looks whether the batch is over.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
constexpr long SIGNAL_WATCH_INTERVAL_NS = 100 * 1000 * 1000;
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
  const timespec interval = {0, SIGNAL_WATCH_INTERVAL_NS};
  while (!state->over.load()) {
    int signal_number = sigtimedwait(&set, nullptr, &interval);
    if (signal_number <= 0)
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

} // namespace

unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? (unsigned)count : 1;
}

namespace {

// Memory the allocator keeps for the next image instead of giving it back: each
// time a worker's heap shrinks and grows again, the address space is locked
// against the page faults of every other worker.
constexpr int KEPT_HEAP_BYTES = 64 << 20;

// Under an address-space limit, allocations from this size up are mapped for
// themselves, and given back whole when freed.
constexpr size_t LIMITED_MMAP_THRESHOLD = size_t{128} << 10;

// What a worker costs in address space besides the images' own memory: its stack
// (the run keeps its buffers on the heap) and, at most, an allocator arena of its
// own, which reserves 64 MiB.
constexpr size_t WORKER_STACK_SIZE = size_t{512} << 10;
constexpr size_t ARENA_ADDRESS_SPACE = size_t{64} << 20;
// The address space one job's images are given room for under a limit: a single
// run of a small image peaks far below it.
constexpr size_t JOB_ADDRESS_SPACE = size_t{8} << 20;

// How many workers and arenas the batch runs with, and what its waiting reports
// may hold. Under an address-space limit (ulimit -v) every job must fit beside
// the others: fewer workers share fewer arenas, rather than any image failing for
// want of memory.
struct corpus_shape {
  unsigned workers;
  unsigned arenas; // 0: the allocator's own choice
  size_t held_budget;
};

// The address space left under the limit; SIZE_MAX when there is no limit.
size_t free_address_space() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  size_t used = 0;
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[64] = {};
    if (read(fd, text, sizeof text - 1) > 0)
      used = (size_t)strtoull(text, nullptr, 10) * (size_t)sysconf(_SC_PAGESIZE);
    close(fd);
  }
  return limit.rlim_cur > used ? (size_t)(limit.rlim_cur - used) : 0;
}

corpus_shape shape_corpus(unsigned jobs) {
  size_t free = free_address_space();
  if (free == SIZE_MAX)
    return corpus_shape{jobs, 0, HELD_REPORT_BYTES};
  // A quarter of what is left for the arenas beside the main one, a quarter for
  // the waiting reports, and half for the workers.
  size_t arenas = 1 + free / 4 / ARENA_ADDRESS_SPACE;
  size_t workers = free / 2 / (WORKER_STACK_SIZE + JOB_ADDRESS_SPACE);
  corpus_shape shape;
  shape.workers = (unsigned)std::max<size_t>(1, std::min<size_t>(jobs, workers));
  shape.arenas = (unsigned)std::min<size_t>(shape.workers, arenas);
  shape.held_budget = std::min(HELD_REPORT_BYTES, free / 4);
  return shape;
}

// The names of a regular list, counted before the batch reads it, so that the
// progress line can say how many images there are; 0 when that cannot be known.
uint64_t count_listed_names(int fd, char separator) {
  char bytes[LIST_READ_SIZE];
  uint64_t names = 0;
  bool in_name = false;
  off_t at = lseek(fd, 0, SEEK_CUR); // where the batch starts to read it
  if (at < 0)
    return 0;
  for (;;) {
    ssize_t length = pread(fd, bytes, sizeof bytes, at);
    if (length < 0 && errno == EINTR)
      continue;
    if (length < 0)
      return 0;
    if (length == 0)
      break;
    at += length;
    for (ssize_t i = 0; i < length; ++i) {
      bool ends = bytes[i] == separator;
      names += ends && in_name ? 1 : 0;
      in_name = !ends;
    }
  }
  return names + (in_name ? 1 : 0);
}

void start_progress(corpus_state *state, bool list_regular) {
  const corpus_request &request = *state->request;
  progress_line &progress = state->progress;
  progress.enabled =
      request.progress == PROGRESS_SHOWN ||
      (request.progress == PROGRESS_WHEN_TERMINAL && isatty(request.err_fd));
  if (!progress.enabled)
    return;
  progress.erase_before_reports = isatty(request.out_fd);
  clock_gettime(CLOCK_MONOTONIC, &progress.started);
  progress.drawn_at = progress.started;
  if (!request.walk && (request.list_fd < 0 || list_regular)) {
    progress.listed = (uint64_t)request.name_count;
    if (request.list_fd >= 0)
      progress.listed += count_listed_names(request.list_fd, request.list_separator);
  }
}

// The line erased, and the summary: images, complete, incomplete, time.
void end_progress(corpus_state *state) {
  progress_line &progress = state->progress;
  if (!progress.enabled)
    return;
  erase_progress(state);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  dprintf(state->request->err_fd,
          "%s: %llu images, %llu complete, %llu incomplete, in %.2f s\n", program_name,
          (unsigned long long)progress.images,
          (unsigned long long)(progress.images - progress.incomplete),
          (unsigned long long)progress.incomplete,
          (double)milliseconds_between(progress.started, now) / 1000.0);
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
                         request.walk_all_files, request.walk_one_file_system};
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

int run_corpus(const corpus_request &request) {
  corpus_shape shape = shape_corpus(request.jobs);
  if (shape.arenas != 0) {
    // Under an address-space limit: fewer arenas, and every large buffer mapped
    // for itself and given back whole once freed, none kept for the next image,
    // so that an image that needs the memory finds it.
    mallopt(M_ARENA_MAX, (int)shape.arenas);
    mallopt(M_MMAP_THRESHOLD, (int)LIMITED_MMAP_THRESHOLD);
  } else if (shape.workers > 1) {
    mallopt(M_TRIM_THRESHOLD, KEPT_HEAP_BYTES);
    mallopt(M_TOP_PAD, KEPT_HEAP_BYTES / 4);
  }
  corpus_state state{};
  state.request = &request;
  state.held_budget = shape.held_budget;
  state.window = CLAIMS_PER_JOB * IMAGES_PER_CLAIM * shape.workers;
  state.retrying.store(NO_RETRY);
  state.worker_count = shape.workers;
  state.list.fd = request.list_fd;
  state.list.separator = request.list_separator;
  struct stat list_status;
  state.list.regular = request.list_fd >= 0 &&
                       fstat(request.list_fd, &list_status) == 0 &&
                       S_ISREG(list_status.st_mode);
  if (request.walk)
    state.next_word = request.name_count; // the words are the walk's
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
  if (watching)
    pthread_join(watcher, nullptr);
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
  release_batch(&state);
  if (int signal_number = state.ending_signal.load())
    return 128 + signal_number;
  return state.names_status | state.write_status;
}
