// The state a batch's workers share, the slots its reports wait in, and each
// worker's own: the one place where anything mutable is shared between images.
// Every member says who writes it, who reads it, and under which lock or atomic.
// "Before the workers" means set by run_corpus before any thread of the batch
// starts and only read while they run; "the writer" is whichever thread holds
// `writing` (a worker writing done slots, or one whose report streams).
#ifndef TAVELIN_CORPUS_STATE_H
#define TAVELIN_CORPUS_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>

#include "corpus_run.h"
#include "directory_walk.h"
#include "thread_sync.h"

// Images a worker takes at once, as one portion: one lock for several images
// keeps the workers from queueing on it when images take microseconds each.
constexpr size_t IMAGES_PER_PORTION = 16;

// Portions in flight per worker: done reports wait here for the ones before them.
// A wide window keeps the workers going while one of them is preempted; what the
// reports in it may hold is bounded in bytes (corpus_run.h).
constexpr size_t PORTIONS_PER_JOB = 8;

constexpr size_t CACHE_LINE = 64;

// No image is being run again.
constexpr uint64_t NO_RETRY = UINT64_MAX;

// One image of the batch: its report and messages once it is done. Until done is
// set, every member but done belongs to the worker that holds the image alone;
// from then until the writer clears done again, to the writer alone.
struct corpus_slot {
  output_buffer report;
  output_buffer messages;
  size_t held; // bytes of the batch's budget that the report holds
  int status;
  left_out_summary left_out; // with request.report.counts_left_out
  bool image;                // false for the message of a directory that cannot be read
  std::atomic<bool> done;    // set by its worker, cleared by the writer
};

// The list of names, read in pieces of the batch's own: a list that comes from a
// pipe is never waited on while names are at hand. Under names_lock.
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

// The progress line on err_fd and the counts of the summary: the writer's alone.
struct progress_line {
  bool enabled;
  bool erase_before_reports; // out_fd is a terminal as well
  bool drawn;                // the line stands on the terminal now
  unsigned rows;             // the rows it took there: more than one when it wrapped
  uint64_t images, incomplete;
  uint64_t listed;         // the names of a regular list and the file words; 0 if unknown
  left_out_tally left_out; // what the plain reports left out, for the closing line
  timespec started, drawn_at;
};

// What a worker is doing, for the retry of an image that failed for memory: it
// holds no image (it waits for room, or has finished), it holds a portion but
// reads none of its images (between images, or waiting for a retry), it reads an
// image, or it holds a read image whose report waits for its turn to stream.
enum worker_phase : unsigned char { // in this order: see another_worker_at
  WORKER_IDLE,
  WORKER_HOLDING,
  WORKER_READING,
  WORKER_WAITING_TURN, // a read image's report waits to stream
};

// Each on a cache line of its own: its worker writes it twice per image, the
// others read it when an image is to run again alone.
struct alignas(CACHE_LINE) worker_activity {
  std::atomic<worker_phase> phase;
};

// The workers meet at three points, none of which holds one up for long: the
// names (a lock held while a portion's names are read), the writing of done
// reports (taken by whichever worker finds it free; the others go on reading)
// and, only when every slot is in flight, a wait for room. The padding between
// the groups is the point of their alignment.
struct corpus_state { // NOLINT(clang-analyzer-optin.performance.Padding)
  // Before the workers.
  const corpus_request *request;
  corpus_slot *slots; // slot n % window holds image n, numbered in input order
  size_t window;

  // Each group on cache lines of its own: the workers that write one of them
  // would otherwise keep taking the others' lines away from them.
  // Under names_lock, for whichever worker takes names (and for give_back_memory,
  // which reads next_image); names_status is read by run_corpus after the workers.
  alignas(CACHE_LINE) plain_mutex names_lock;
  int next_word; // the file words first, then the list
  name_list list;
  // --recursive: the names come from it. The pointer is set before the workers;
  // the walk locks its own queue, and the signal watcher and the progress line
  // call it too.
  directory_walk *walk;
  uint64_t next_image;
  bool names_ended;
  int names_status;

  // Stored by the writer alone, read by every worker.
  alignas(CACHE_LINE) std::atomic<uint64_t> written;
  std::atomic<bool> writing; // a worker writes to out_fd: taken by exchange
  std::atomic<bool> stopped; // a write failed: no more images are started
  // A signal to end came (its number), stored by the signal watcher: no image is
  // started any more, and the reports done before the first one not read are
  // written.
  std::atomic<int> ending_signal;
  int write_status;              // the writer's alone
  uint64_t images_with_messages; // the writer's alone: written to messages_fd
  progress_line progress;        // the writer's alone
  // Set aside before the workers, for the incomplete report of an image whose
  // own could not be kept: used by the writer alone.
  output_buffer spare_report, spare_messages;
  char *spare_bytes; // theirs

  // Of held_budget (set before the workers): added to by a report that grows
  // past its slot, given back by the writer as the slot is reused.
  alignas(CACHE_LINE) std::atomic<size_t> held;
  size_t held_budget;

  alignas(CACHE_LINE) plain_mutex room_lock;
  plain_condition room; // a slot was written, a retry moved, or the batch stopped
  std::atomic<unsigned> waiting; // workers waiting on room: only they need waking

  // The image that failed for memory and waits to run again alone (or runs),
  // NO_RETRY when none: no worker starts an image after it meanwhile. Read by
  // every worker before each image; changed under room_lock.
  alignas(CACHE_LINE) std::atomic<uint64_t> retrying;
  worker_activity *activity; // one per worker, each written by its own worker
  unsigned worker_count;     // before the workers
  std::atomic<unsigned> workers_registered; // each worker takes its activity by it
  int start_error; // the walk's thread could not be started: why (run_corpus's)
  // The signal watcher: told by run_corpus to end when the batch is over; it
  // writes to wake_fds[1] (set before the workers) to wake a names reader
  // waiting on a pipe.
  std::atomic<bool> over;
  int wake_fds[2]; // -1 when there is no such pipe
};

// No more images are to be started: a write failed, or a signal came.
inline bool halted(const corpus_state *state) {
  return state->stopped.load() || state->ending_signal.load() != 0;
}

// The slot of image n.
inline corpus_slot *slot_of(corpus_state *state, uint64_t n) {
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

// A portion: a run of consecutive images that one worker reads, with their names,
// copied into memory of the worker's own: memory that another worker's allocator
// arena holds would be locked against that worker on every copy. Its worker's
// alone.
struct name_portion {
  uint64_t first; // the number of the first image
  size_t count;
  size_t handed; // the first images already handed to the writer
  char *names;   // IMAGES_PER_PORTION names of up to MAX_NAME_LENGTH bytes
  name_fault faults[IMAGES_PER_PORTION];
  int errors[IMAGES_PER_PORTION]; // NAME_UNREADABLE_DIRECTORY: the errno
  directory_identity directories[IMAGES_PER_PORTION];
};

inline char *portion_name(const name_portion &portion, size_t i) {
  return portion.names + i * (MAX_NAME_LENGTH + 1);
}

// One worker's images: the portion, and the image being read. Its own thread's
// alone, but for what its report's hold policy (ordered_output) does with it,
// which runs on that same thread.
struct worker {
  corpus_state *state;
  name_portion portion;
  size_t current; // of the portion
  bool streaming; // the current report goes straight to out_fd; writing is held
  worker_activity *activity; // its own, in the batch's
  bool gave_up_turn; // the current report gave its turn to an earlier image's retry
  // The directory of the last name, for the names of the portion in it: looked
  // up once, where a whole path would be looked up twice per image (to see what
  // it names, then to open it). Closed with the portion, so that it is never
  // older than a few images.
  int directory_fd;
  size_t directory_length;      // of its name, the start of the image's name
  const char *directory_of;     // the name it was opened for
  struct stat directory_status; // of directory_fd, once a walked file asks for it
  bool directory_status_known;
  unsigned char *input_buffer; // lent to each image's run
  reused_decoders *decoders;   // and these, kept from image to image
};

#endif
