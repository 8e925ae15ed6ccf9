// The walk of --recursive: one thread reads the named directories, depth first
// and each directory's names in byte order, and queues the files to report for
// the corpus workers, which take them in that order.
#ifndef TAVELIN_DIRECTORY_WALK_H
#define TAVELIN_DIRECTORY_WALK_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Entries queued at once: the walk runs ahead of the workers by at most this many
// names, held in at most WALK_AHEAD_NAME_BYTES bytes (each name within its
// directory, and its NUL). Enough that the walk of a tree of a few hundred
// thousand images ends while the first ones are read, and the progress line can
// give the total; a larger tree's walk is paced by the workers again.
constexpr size_t WALK_AHEAD_NAMES = size_t{1} << 18;
constexpr size_t WALK_AHEAD_NAME_BYTES = size_t{8} << 20;
// Under an address-space limit the images get that room: the walk is paced by
// the workers from a few thousand names on.
constexpr size_t WALK_AHEAD_NAMES_UNDER_LIMIT = 4096;
constexpr size_t WALK_AHEAD_NAME_BYTES_UNDER_LIMIT = size_t{1} << 20;

// The longest name within a directory (NAME_MAX).
constexpr size_t WALK_NAME_SIZE = 256;

struct walk_settings {
  const char *const *roots; // the named directories, in order
  int root_count;
  char *const *more_roots; // then these
  int more_root_count;
  bool all_files;          // every regular file, not only *.png and *.apng
  bool one_file_system;    // no directory on another file system than its root
  bool under_memory_limit; // the *_UNDER_LIMIT look-ahead
};

// A directory of the walk as the queue names it: its path as the report names
// it, and what it is, so that a worker that opens it again by that path can tell
// that it opened the same directory. Freed by the walk once the walk is done
// with it and its last entry has been taken.
struct walked_directory {
  char *path;
  size_t path_length;
  dev_t device;
  ino_t inode;
  uint64_t last_entry;            // the number of its last entry queued, from 1
  walked_directory *next_retired; // the walk is done with it: a list to free
};

enum walk_entry_kind {
  WALK_FILE,       // name within directory
  WALK_WORD,       // a named root that is no directory: read as it is named
  WALK_UNREADABLE, // directory could not be read: error
};

struct walk_entry {
  walk_entry_kind kind;
  int error;                   // WALK_UNREADABLE: the errno
  walked_directory *directory; // null for WALK_WORD
  // WALK_FILE: the name within directory, in the walk's names until taken (at
  // most WALK_NAME_SIZE - 1 bytes); WALK_WORD: the root as named; else empty.
  const char *name;
  uint64_t name_end; // the walk's own count of its names' bytes once this is queued
};

struct directory_walk;

// Starts the walk on a thread of its own; null when it cannot be started, with
// *error ENOMEM or why the thread could not be created.
directory_walk *start_walk(const walk_settings &settings, int *error);

// Hands up to most next entries of the walk to take, one at a time, while the
// queue is held (so that their directories stay valid); waits for one when the
// queue is empty. Returns how many were taken: 0 at the end of the walk.
size_t take_walk_entries(directory_walk *walk, size_t most,
                         void (*take)(void *taker, const walk_entry &entry), void *taker);

// Files queued so far, and whether the walk has found them all.
uint64_t walk_files_found(directory_walk *walk, bool *finished);

// Stops the walk where it is, and wakes a taker waiting for entries: it takes
// none. Safe from any thread while the walk runs.
void interrupt_walk(directory_walk *walk);

// Stops the walk where it is, waits for its thread and frees it.
void end_walk(directory_walk *walk);

// Whether a file name is one that the walk reports without all_files.
bool png_file_name(const char *name, size_t length);

#endif
