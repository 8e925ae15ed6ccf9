#include "directory_walk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "thread_sync.h"

namespace {

// Tries for the queue's lock this many times before sleeping on it.
constexpr int QUEUE_LOCK_SPINS = 2000;

// The walk keeps its levels and listings on the heap.
constexpr size_t WALK_STACK_SIZE = size_t{256} << 10;

// Entries the walk writes into the ring before it publishes them under one lock:
// published one by one, each would cost the workers a wait on the lock and often
// a wake-up.
constexpr size_t STAGED_ENTRIES = 64;
static_assert(STAGED_ENTRIES <= WALK_AHEAD_NAMES_UNDER_LIMIT / 2,
              "a run fits a half ring");

// The room a name is queued only with: its bytes and NUL, and the end of the ring
// of names that it may not fit in and leaves unused.
constexpr size_t NAME_ROOM = 2 * WALK_NAME_SIZE;
static_assert(NAME_ROOM <= WALK_AHEAD_NAME_BYTES_UNDER_LIMIT / 2,
              "a name fits a half ring");

// Bytes of directory entries read at once.
constexpr size_t DIRECTORY_READ_SIZE = size_t{32} << 10;

// Directories the walk holds open at once, the deepest levels: a level above them
// is opened again when the walk comes back to it, so that no depth of tree runs
// the process out of descriptors.
constexpr size_t OPEN_LEVELS = 8;

// The room a listing starts with; it doubles as a directory needs.
constexpr size_t FIRST_LISTING_NAMES = 64;
constexpr size_t FIRST_LISTING_BYTES = 4096;

// The record that getdents64 fills, as the kernel lays it out.
struct kernel_dirent {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

struct listed_name {
  uint32_t offset; // in the listing's bytes
  uint32_t length;
  unsigned char type; // DT_*
};

// One directory's names, sorted once read whole.
struct listing {
  char *bytes;
  size_t used, capacity;
  listed_name *names;
  size_t count, room;
};

// A directory the walk is in. Only the deepest OPEN_LEVELS levels hold a
// descriptor; the ones above them are opened again for the names after the one
// the walk went into.
struct walk_level {
  int fd;                      // -1 while closed
  walked_directory *directory; // its path, device and inode
  size_t name_offset;          // its name within its parent, in directory->path
  listing names;
  size_t next;
  bool read;
  bool gone; // it could not be opened again as the directory that was listed
  dev_t root_device;
};

} // namespace

struct directory_walk {
  walk_settings settings;
  pthread_t thread;

  plain_mutex lock; // guards published, taken and the flags after them
  plain_condition not_empty, not_full;
  // The look-ahead: WALK_AHEAD_NAMES and WALK_AHEAD_NAME_BYTES, or their
  // *_UNDER_LIMIT counterparts. Set before the walk starts.
  size_t ahead_names, ahead_name_bytes;
  // ahead_names entries, a ring: the walk writes the entries after the last one
  // published without the lock, the slots no taker reads, then publishes them
  // under it.
  walk_entry *queue;
  uint64_t published, taken; // entries ever published, and taken; under the lock
  // ahead_name_bytes, a ring of the queued files' names, written as the
  // entries are; each is whole, and one that would not fit before the ring's end
  // starts it again. Counted in bytes ever written: names_published, of the
  // entries published, and names_freed, up to the end of the last one taken.
  char *names;
  uint64_t names_published, names_freed; // under the lock
  bool finished, stopped;
  bool taker_waiting, walker_waiting;
  std::atomic<uint64_t> files_found;
  std::atomic<bool> all_found;

  uint64_t written;          // the walk's own: entries written into the ring
  uint64_t free_until;       // the walk's own: slots before it are free to write
  uint64_t names_written;    // the walk's own: bytes of names written, or passed
  uint64_t names_free_until; // the walk's own: bytes before it are free to write
  walked_directory *retired; // the walk's own
  char *read_buffer;         // DIRECTORY_READ_SIZE
  walk_level *levels;
  size_t depth, level_room;
  const char *root; // the named directory being walked
};

bool png_file_name(const char *name, size_t length) {
  return (length >= 4 && strcasecmp(name + length - 4, ".png") == 0) ||
         (length >= 5 && strcasecmp(name + length - 5, ".apng") == 0);
}

namespace {

void free_directory(walked_directory *directory) {
  free(directory->path);
  free(directory);
}

// A directory record for path (within parent's path unless parent is null).
walked_directory *new_directory(const walked_directory *parent, const char *name,
                                const struct stat *status) {
  auto *directory = static_cast<walked_directory *>(calloc(1, sizeof(walked_directory)));
  if (directory == nullptr)
    return nullptr;
  size_t name_length = strlen(name);
  size_t parent_length = parent != nullptr ? parent->path_length : 0;
  bool slash =
      parent != nullptr && (parent_length == 0 || parent->path[parent_length - 1] != '/');
  directory->path_length = parent_length + (slash ? 1 : 0) + name_length;
  directory->path = static_cast<char *>(malloc(directory->path_length + 1));
  if (directory->path == nullptr) {
    free(directory);
    return nullptr;
  }
  if (parent != nullptr)
    memcpy(directory->path, parent->path, parent_length);
  if (slash)
    directory->path[parent_length] = '/';
  memcpy(directory->path + directory->path_length - name_length, name, name_length + 1);
  if (status != nullptr) {
    directory->device = status->st_dev;
    directory->inode = status->st_ino;
  }
  return directory;
}

// The walk is done with a directory: it is freed once its last entry is taken.
void retire(directory_walk *walk, walked_directory *directory) {
  directory->next_retired = walk->retired;
  walk->retired = directory;
}

// Frees the retired directories none of whose entries is still to be taken, when
// taken were taken.
void free_taken(directory_walk *walk, uint64_t taken) {
  walked_directory **link = &walk->retired;
  while (*link != nullptr) {
    walked_directory *directory = *link;
    if (directory->last_entry <= taken) {
      *link = directory->next_retired;
      free_directory(directory);
    } else {
      link = &directory->next_retired;
    }
  }
}

// Whether the rings have drained by half, for a walk that waits on them; under
// the lock.
bool drained(const directory_walk *walk) {
  return walk->published - walk->taken <= walk->ahead_names / 2 &&
         walk->names_published - walk->names_freed <= walk->ahead_name_bytes / 2;
}

// Publishes the entries written, then waits while either ring is full; false once
// the walk is stopped.
bool publish_entries(directory_walk *walk) {
  uint64_t taken, names_freed;
  {
    held_lock held(walk->lock);
    if (walk->stopped)
      return false;
    if (walk->published != walk->written) {
      walk->published = walk->written;
      walk->names_published = walk->names_written;
      if (walk->taker_waiting)
        walk->not_empty.notify_one();
    }
    // A full ring is left to drain by half: woken for every few entries taken,
    // the walk would cost the workers a wake-up each time.
    if (walk->published - walk->taken == walk->ahead_names ||
        walk->names_published + NAME_ROOM > walk->names_freed + walk->ahead_name_bytes) {
      walk->walker_waiting = true;
      walk->not_full.wait(walk->lock, [walk] { return drained(walk) || walk->stopped; });
      walk->walker_waiting = false;
      if (walk->stopped)
        return false;
    }
    taken = walk->taken;
    names_freed = walk->names_freed;
  }
  walk->free_until = taken + walk->ahead_names;
  walk->names_free_until = names_freed + walk->ahead_name_bytes;
  free_taken(walk, taken);
  return true;
}

// Writes an entry into the ring, publishing those written first when they are
// STAGED_ENTRIES or fill the room known to be free; false once the walk is
// stopped.
bool queue_entry(directory_walk *walk, walk_entry_kind kind, walked_directory *directory,
                 const char *word, int error, const char *name, size_t name_length) {
  if ((walk->written - walk->published == STAGED_ENTRIES ||
       walk->written == walk->free_until ||
       walk->names_written + NAME_ROOM > walk->names_free_until) &&
      !publish_entries(walk))
    return false;
  walk_entry *entry = &walk->queue[walk->written++ % walk->ahead_names];
  entry->kind = kind;
  entry->directory = directory;
  entry->name = kind == WALK_WORD ? word : "";
  entry->error = error;
  if (kind == WALK_FILE) {
    name_length = name_length < WALK_NAME_SIZE ? name_length : WALK_NAME_SIZE - 1;
    size_t at = (size_t)(walk->names_written % walk->ahead_name_bytes);
    if (at + name_length + 1 > walk->ahead_name_bytes) {
      walk->names_written += walk->ahead_name_bytes - at;
      at = 0;
    }
    memcpy(walk->names + at, name, name_length);
    walk->names[at + name_length] = '\0';
    walk->names_written += name_length + 1;
    entry->name = walk->names + at;
  }
  entry->name_end = walk->names_written;
  if (directory != nullptr)
    directory->last_entry = walk->written;
  if (kind != WALK_UNREADABLE)
    walk->files_found.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// An unreadable directory: a record of its own, named by its entry.
bool queue_unreadable(directory_walk *walk, const walked_directory *parent,
                      const char *name, int error) {
  walked_directory *directory = new_directory(parent, name, nullptr);
  if (directory == nullptr)
    return true; // nothing to name it by; the walk goes on
  bool queued = queue_entry(walk, WALK_UNREADABLE, directory, nullptr, error, "", 0);
  retire(walk, directory);
  return queued;
}

bool grow(void **memory, size_t *room, size_t first, size_t unit, size_t needed) {
  if (needed <= *room)
    return true;
  size_t wanted = *room == 0 ? first : *room;
  while (wanted < needed)
    wanted *= 2;
  void *grown = realloc(*memory, wanted * unit);
  if (grown == nullptr)
    return false;
  *memory = grown;
  *room = wanted;
  return true;
}

// Reads the whole of a directory into its listing, sorted by name bytes; the
// errno of the read that failed, or 0.
int read_listing(directory_walk *walk, int fd, listing *names) {
  names->used = 0;
  names->count = 0;
  for (;;) {
    long length = syscall(SYS_getdents64, fd, walk->read_buffer, DIRECTORY_READ_SIZE);
    if (length < 0 && errno == EINTR)
      continue;
    if (length < 0)
      return errno;
    if (length == 0)
      break;
    for (long at = 0; at < length;) {
      auto *record = reinterpret_cast<kernel_dirent *>(walk->read_buffer + at);
      at += record->length;
      const char *name = record->name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        continue;
      size_t name_length = strlen(name);
      if (!grow(reinterpret_cast<void **>(&names->bytes), &names->capacity,
                FIRST_LISTING_BYTES, 1, names->used + name_length + 1) ||
          !grow(reinterpret_cast<void **>(&names->names), &names->room,
                FIRST_LISTING_NAMES, sizeof(listed_name), names->count + 1))
        return ENOMEM;
      memcpy(names->bytes + names->used, name, name_length + 1);
      names->names[names->count++] =
          listed_name{(uint32_t)names->used, (uint32_t)name_length, record->type};
      names->used += name_length + 1;
    }
  }
  const char *bytes = names->bytes;
  std::sort(names->names, names->names + names->count,
            [bytes](const listed_name &a, const listed_name &b) {
              return strcmp(bytes + a.offset, bytes + b.offset) < 0;
            });
  return 0;
}

// Opens a directory below the walk's current level and makes it the next level;
// false when the walk was stopped.
bool enter_directory(directory_walk *walk, walk_level *level, const char *name) {
  int fd = openat(level->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Replaced by a link or a file since it was listed: not a directory to walk.
    if (errno == ENOTDIR || errno == ELOOP)
      return true;
    return queue_unreadable(walk, level->directory, name, errno);
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int error = errno;
    close(fd);
    return queue_unreadable(walk, level->directory, name, error);
  }
  if (walk->settings.one_file_system && status.st_dev != level->root_device) {
    close(fd);
    return true;
  }
  walked_directory *directory = new_directory(level->directory, name, &status);
  dev_t root_device = level->root_device;
  if (directory == nullptr ||
      !grow(reinterpret_cast<void **>(&walk->levels), &walk->level_room, 16,
            sizeof(walk_level), walk->depth + 1)) {
    close(fd);
    if (directory != nullptr)
      free_directory(directory);
    return queue_unreadable(walk, level->directory, name, ENOMEM);
  }
  // level may have moved with the levels.
  walk->levels[walk->depth++] = walk_level{
      fd,    directory,  directory->path_length - strlen(name), listing{}, 0, false,
      false, root_device};
  if (walk->depth > OPEN_LEVELS) {
    walk_level *above = &walk->levels[walk->depth - 1 - OPEN_LEVELS];
    if (above->fd >= 0)
      close(above->fd);
    above->fd = -1;
  }
  return true;
}

// Whether fd is the directory that the walk listed as directory.
bool same_directory(int fd, const walked_directory &directory) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_dev == directory.device &&
         status.st_ino == directory.inode;
}

// Opens a directory of the walk again within the descriptor of its parent (or,
// for the named root, by its name); -1 unless it is still the one listed.
int open_again(directory_walk *walk, int parent_fd, const walk_level &level) {
  int fd = parent_fd < 0 ? open(walk->root, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : openat(parent_fd, level.directory->path + level.name_offset,
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !same_directory(fd, *level.directory)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Opens level `at` again, the walk being back in it from the level below: as the
// parent of that one (below_fd, when it is open) if that is the directory
// listed, otherwise by its name down from the deepest open level above it (or
// the root). A level that is not the directory listed any more is gone: its
// files are still named (their readers see that the directory was replaced),
// and nothing below it is walked.
void reopen_level(directory_walk *walk, size_t at, int below_fd) {
  walk_level *level = &walk->levels[at];
  int fd = below_fd < 0
               ? -1
               : openat(below_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && same_directory(fd, *level->directory)) {
    level->fd = fd;
    return;
  }
  if (fd >= 0)
    close(fd);
  size_t from = at;
  while (from > 0 && walk->levels[from - 1].fd < 0)
    --from;
  int parent_fd = from > 0 ? walk->levels[from - 1].fd : -1;
  for (size_t i = from; i <= at; ++i) {
    fd = open_again(walk, i == 0 ? -1 : parent_fd, walk->levels[i]);
    if (i > from && parent_fd >= 0)
      close(parent_fd);
    parent_fd = fd;
    if (fd < 0)
      break;
  }
  level->fd = parent_fd;
  level->gone = parent_fd < 0;
}

// Leaves the deepest level, the one above it opened again first if it was closed
// (here, where the way up is still open; see walk_levels).
void leave_directory(directory_walk *walk, bool going_on) {
  walk_level *level = &walk->levels[--walk->depth];
  if (going_on && walk->depth > 0 && level->fd >= 0 &&
      walk->levels[walk->depth - 1].fd < 0 && !walk->levels[walk->depth - 1].gone)
    reopen_level(walk, walk->depth - 1, level->fd);
  if (level->fd >= 0)
    close(level->fd);
  free(level->names.bytes);
  free(level->names.names);
  retire(walk, level->directory);
}

// The type of a listed name, asked of the file system where the listing does not say.
unsigned char type_of(int fd, const char *name, unsigned char listed) {
  if (listed != DT_UNKNOWN || fd < 0)
    return listed;
  struct stat status;
  if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return DT_UNKNOWN;
  if (S_ISREG(status.st_mode))
    return DT_REG;
  if (S_ISDIR(status.st_mode))
    return DT_DIR;
  return DT_UNKNOWN;
}

// Walks below the levels pushed, depth first; false when the walk was stopped.
bool walk_levels(directory_walk *walk) {
  while (walk->depth > 0) {
    walk_level *level = &walk->levels[walk->depth - 1];
    if (level->fd < 0 && !level->gone) // left by a level below that was gone
      reopen_level(walk, walk->depth - 1, -1);
    if (!level->read) {
      // What was found so far goes to the workers before the walk waits on the
      // file system again.
      if (!publish_entries(walk))
        return false;
      level->read = true;
      int error = read_listing(walk, level->fd, &level->names);
      if (error != 0) {
        level->names.count = 0;
        if (!queue_entry(walk, WALK_UNREADABLE, level->directory, nullptr, error, "", 0))
          return false;
      }
    }
    bool entered = false;
    while (!entered && level->next < level->names.count) {
      const listed_name &listed = level->names.names[level->next++];
      const char *name = level->names.bytes + listed.offset;
      unsigned char type = type_of(level->fd, name, listed.type);
      if (type == DT_REG &&
          (walk->settings.all_files || png_file_name(name, listed.length))) {
        if (!queue_entry(walk, WALK_FILE, level->directory, nullptr, 0, name,
                         listed.length))
          return false;
      } else if (type == DT_DIR && level->fd >= 0) {
        size_t depth = walk->depth;
        if (!enter_directory(walk, level, name))
          return false;
        entered = walk->depth > depth;
      }
    }
    if (!entered)
      leave_directory(walk, true);
  }
  return true;
}

// A named root: walked when it is a directory, read as an image otherwise.
bool walk_root(directory_walk *walk, const char *word) {
  int fd = open(word, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat status;
  if (fd < 0) {
    int error = errno;
    if (stat(word, &status) == 0 && S_ISDIR(status.st_mode))
      return queue_unreadable(walk, nullptr, word, error);
    return queue_entry(walk, WALK_WORD, nullptr, word, 0, "", 0);
  }
  walked_directory *directory = nullptr;
  if (fstat(fd, &status) != 0 ||
      (directory = new_directory(nullptr, word, &status)) == nullptr ||
      !grow(reinterpret_cast<void **>(&walk->levels), &walk->level_room, 16,
            sizeof(walk_level), 1)) {
    int error = errno != 0 ? errno : ENOMEM;
    close(fd);
    if (directory != nullptr)
      free_directory(directory);
    return queue_unreadable(walk, nullptr, word, error);
  }
  walk->root = word;
  walk->levels[walk->depth++] =
      walk_level{fd, directory, 0, listing{}, 0, false, false, status.st_dev};
  return walk_levels(walk);
}

void *run_walk(void *argument) {
  auto *walk = static_cast<directory_walk *>(argument);
  bool going = true;
  const walk_settings &settings = walk->settings;
  for (int i = 0; going && i < settings.root_count; ++i)
    going = walk_root(walk, settings.roots[i]);
  for (int i = 0; going && i < settings.more_root_count; ++i)
    going = walk_root(walk, settings.more_roots[i]);
  if (going)
    (void)publish_entries(walk);
  while (walk->depth > 0) // left by a stop
    leave_directory(walk, false);
  walk->all_found.store(true);
  held_lock held(walk->lock);
  walk->finished = true;
  walk->not_empty.notify_all();
  return nullptr;
}

} // namespace

directory_walk *start_walk(const walk_settings &settings, int *error) {
  *error = ENOMEM;
  auto *walk = static_cast<directory_walk *>(calloc(1, sizeof(directory_walk)));
  if (walk != nullptr)
    new (walk) directory_walk();
  if (walk == nullptr)
    return nullptr;
  walk->settings = settings;
  walk->ahead_names =
      settings.under_memory_limit ? WALK_AHEAD_NAMES_UNDER_LIMIT : WALK_AHEAD_NAMES;
  walk->ahead_name_bytes = settings.under_memory_limit ? WALK_AHEAD_NAME_BYTES_UNDER_LIMIT
                                                       : WALK_AHEAD_NAME_BYTES;
  walk->queue = static_cast<walk_entry *>(malloc(walk->ahead_names * sizeof(walk_entry)));
  walk->names = static_cast<char *>(malloc(walk->ahead_name_bytes));
  walk->read_buffer = static_cast<char *>(malloc(DIRECTORY_READ_SIZE));
  walk->free_until = walk->ahead_names;
  walk->names_free_until = walk->ahead_name_bytes;
  pthread_attr_t attributes;
  bool small_stack = pthread_attr_init(&attributes) == 0 &&
                     pthread_attr_setstacksize(&attributes, WALK_STACK_SIZE) == 0;
  bool started =
      walk->queue != nullptr && walk->names != nullptr && walk->read_buffer != nullptr;
  if (started) {
    int created = pthread_create(&walk->thread, small_stack ? &attributes : nullptr,
                                 run_walk, walk);
    started = created == 0;
    *error = created;
  }
  pthread_attr_destroy(&attributes);
  if (!started) {
    free(walk->queue);
    free(walk->names);
    free(walk->read_buffer);
    free(walk);
    return nullptr;
  }
  return walk;
}

namespace {

// The queue's lock, taken by a worker that holds the batch's names lock: a short
// wait on the processor first, as for that lock, since the walk holds it only to
// publish.
void lock_queue(directory_walk *walk) {
  for (int i = 0; i < QUEUE_LOCK_SPINS; ++i) {
    if (walk->lock.try_lock())
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  walk->lock.lock();
}

} // namespace

size_t take_walk_entries(directory_walk *walk, size_t most,
                         void (*take)(void *taker, const walk_entry &entry),
                         void *taker) {
  lock_queue(walk);
  held_lock held(walk->lock, true);
  while (walk->published == walk->taken && !walk->finished && !walk->stopped) {
    walk->taker_waiting = true;
    walk->not_empty.wait(walk->lock);
    walk->taker_waiting = false;
  }
  size_t taken = 0;
  if (walk->stopped)
    return 0;
  for (; taken < most && walk->taken + taken < walk->published; ++taken)
    take(taker, walk->queue[(walk->taken + taken) % walk->ahead_names]);
  walk->taken += taken;
  if (taken > 0)
    walk->names_freed = walk->queue[(walk->taken - 1) % walk->ahead_names].name_end;
  if (walk->walker_waiting && drained(walk))
    walk->not_full.notify_one();
  return taken;
}

uint64_t walk_files_found(directory_walk *walk, bool *finished) {
  *finished = walk->all_found.load();
  return walk->files_found.load(std::memory_order_relaxed);
}

void interrupt_walk(directory_walk *walk) {
  held_lock held(walk->lock);
  walk->stopped = true;
  walk->not_full.notify_all();
  walk->not_empty.notify_all();
}

void end_walk(directory_walk *walk) {
  {
    held_lock held(walk->lock);
    walk->stopped = true;
    walk->not_full.notify_all();
  }
  pthread_join(walk->thread, nullptr);
  // Every directory is retired once the thread has ended; entries never taken
  // after a stop hold none any more.
  while (walk->retired != nullptr) {
    walked_directory *directory = walk->retired;
    walk->retired = directory->next_retired;
    free_directory(directory);
  }
  free(walk->levels);
  free(walk->queue);
  free(walk->names);
  free(walk->read_buffer);
  free(walk);
}
