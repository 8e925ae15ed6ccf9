/* The floor of the corpus figures: what any reader of many files in one process
 * pays the kernel, and nothing more.
 *
 *   corpus_floor [--safe] JOBS LIST
 *   corpus_floor --walk DIRECTORY
 *
 * LIST holds file names separated by NUL bytes, as for `tavelin --files-from
 * LIST --null`. Each name is opened (O_RDONLY | O_CLOEXEC), read to its end with
 * read(2) into a 64 KiB buffer, 64-byte aligned, of the reading thread's own,
 * and closed: what tavelin does with an image, less everything it does with the
 * bytes (tavelin reads every byte too, taking each chunk's CRC as it goes, and
 * stops after IEND). JOBS threads read, this one among them, taking 16 names at
 * a time from the list under one lock, as tavelin's workers do; with more than
 * one job each thread first gives itself a descriptor table and credentials of
 * its own (unshare(CLONE_FILES), capset), as they do too. Nothing is written
 * for the files; at the end one line on standard output gives the files read,
 * the bytes and the names that could not be opened or read. The status is 1
 * when there were any.
 *
 * --safe: what a reader pays that never opens anything but a regular file, as
 * tavelin's corpus mode never does: each name is looked up in its directory,
 * opened (O_PATH) once for the names in it that follow one another; the name is
 * stat'ed there first (a device or FIFO is never opened), opened with O_NONBLOCK
 * | O_NOCTTY, and the open file fstat'ed, so that a file swapped in between is
 * caught. Otherwise as above.
 *
 * --walk: the floor of `tavelin -r`: one thread walks the tree below DIRECTORY
 * (opendir, readdir, the type the listing gives), and opens, reads and closes
 * each regular file whose name ends in ".png" by its whole name, as above. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { NAMES_PER_CLAIM = 16, BUFFER_SIZE = 64 * 1024, BUFFER_ALIGNMENT = 64 };

static struct {
  pthread_mutex_t lock; /* guards what follows */
  FILE *list;
  char *line;
  size_t line_capacity;
  int ended;
} names = {PTHREAD_MUTEX_INITIALIZER, NULL, NULL, 0, 0};

static unsigned jobs;

struct totals {
  uint64_t files, bytes, failed;
};

/* A claim's names, copied into memory of the claiming thread's own. */
struct claim {
  size_t count;
  size_t name_at[NAMES_PER_CLAIM];
  char *names;
  size_t length, capacity;
};

static int copy_name(struct claim *claim, const char *name, size_t size) {
  if (size > claim->capacity - claim->length) {
    size_t capacity = claim->length + size + NAMES_PER_CLAIM * 64;
    char *grown = realloc(claim->names, capacity);
    if (grown == NULL)
      return 0;
    claim->names = grown;
    claim->capacity = capacity;
  }
  claim->name_at[claim->count++] = claim->length;
  memcpy(claim->names + claim->length, name, size);
  claim->length += size;
  return 1;
}

/* Up to NAMES_PER_CLAIM next names; none at the end of the list. */
static void take_names(struct claim *claim) {
  claim->count = 0;
  claim->length = 0;
  pthread_mutex_lock(&names.lock);
  while (!names.ended && claim->count < NAMES_PER_CLAIM) {
    ssize_t length = getdelim(&names.line, &names.line_capacity, '\0', names.list);
    if (length < 0) {
      names.ended = 1;
      break;
    }
    if (length > 0 && names.line[length - 1] == '\0')
      --length;
    if (length == 0) /* empty names are skipped, as tavelin skips them */
      continue;
    names.line[length] = '\0';
    if (!copy_name(claim, names.line, (size_t)length + 1)) {
      fprintf(stderr, "corpus_floor: out of memory\n");
      names.ended = 1;
    }
  }
  pthread_mutex_unlock(&names.lock);
}

static int safe;

/* The directory of the last name, for --safe. */
struct directory {
  int fd;
  size_t length; /* of its name */
  char name[4096];
};

/* Opens name as --safe does: -1 (errno set) for a name that is no regular file. */
static int open_regular(const char *name, struct directory *directory) {
  const char *slash = strrchr(name, '/');
  size_t length = slash == NULL ? 0 : slash == name ? 1 : (size_t)(slash - name);
  if (length >= sizeof directory->name) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (directory->fd < 0 || length != directory->length ||
      memcmp(directory->name, name, length) != 0) {
    if (directory->fd >= 0)
      close(directory->fd);
    memcpy(directory->name, name, length);
    directory->name[length] = '\0';
    directory->length = length;
    directory->fd =
        open(length == 0 ? "." : directory->name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory->fd < 0)
      return -1;
  }
  const char *base = slash == NULL ? name : slash + 1;
  struct stat status;
  if (fstatat(directory->fd, base, &status, 0) != 0)
    return -1;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int fd = openat(directory->fd, base, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

static void read_file(const char *name, unsigned char *buffer, struct directory *directory,
                      struct totals *totals) {
  int fd = safe ? open_regular(name, directory) : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ++totals->failed;
    return;
  }
  ssize_t n;
  do {
    n = read(fd, buffer, BUFFER_SIZE);
    if (n > 0)
      totals->bytes += (uint64_t)n;
  } while (n > 0 || (n < 0 && errno == EINTR));
  close(fd);
  ++totals->files;
  if (n < 0)
    ++totals->failed;
}

static void *work(void *argument) {
  struct totals *totals = argument;
  if (jobs > 1) {
    (void)unshare(CLONE_FILES);
    /* Setting the capabilities to what they are gives the thread a copy of the
     * credentials of its own, which every open file holds a reference to. */
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    memset(data, 0, sizeof data);
    if (syscall(SYS_capget, &header, data) == 0)
      (void)syscall(SYS_capset, &header, data);
  }
  unsigned char *buffer = aligned_alloc(BUFFER_ALIGNMENT, BUFFER_SIZE);
  struct claim claim = {0};
  struct directory *directory = malloc(sizeof *directory);
  if (buffer == NULL || directory == NULL) {
    fprintf(stderr, "corpus_floor: out of memory\n");
    ++totals->failed;
    return NULL;
  }
  for (;;) {
    take_names(&claim);
    if (claim.count == 0)
      break;
    directory->fd = -1; /* opened again for each claim, as tavelin does */
    for (size_t i = 0; i < claim.count; ++i)
      read_file(claim.names + claim.name_at[i], buffer, directory, totals);
    if (directory->fd >= 0)
      close(directory->fd);
  }
  free(claim.names);
  free(directory);
  free(buffer);
  return NULL;
}

/* Reads every .png file below path (of length bytes, in a buffer of PATH_MAX). */
static void walk(char *path, size_t length, unsigned char *buffer, struct totals *totals) {
  DIR *directory = opendir(path);
  if (directory == NULL) {
    ++totals->failed;
    return;
  }
  struct dirent *entry;
  while ((entry = readdir(directory)) != NULL) {
    const char *name = entry->d_name;
    size_t name_length = strlen(name);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        length + 1 + name_length >= PATH_MAX)
      continue;
    path[length] = '/';
    memcpy(path + length + 1, name, name_length + 1);
    if (entry->d_type == DT_DIR)
      walk(path, length + 1 + name_length, buffer, totals);
    else if (entry->d_type == DT_REG && name_length >= 4 &&
             strcmp(name + name_length - 4, ".png") == 0)
      read_file(path, buffer, NULL, totals);
    path[length] = '\0';
  }
  closedir(directory);
}

static int walk_tree(const char *root) {
  static char path[PATH_MAX];
  unsigned char *buffer = aligned_alloc(BUFFER_ALIGNMENT, BUFFER_SIZE);
  size_t length = strlen(root);
  if (buffer == NULL || length >= sizeof path) {
    fprintf(stderr, "corpus_floor: out of memory, or the name is too long\n");
    return 2;
  }
  memcpy(path, root, length + 1);
  struct totals totals = {0, 0, 0};
  walk(path, length, buffer, &totals);
  free(buffer);
  printf("%llu files, %llu bytes, %llu failed\n", (unsigned long long)totals.files,
         (unsigned long long)totals.bytes, (unsigned long long)totals.failed);
  return totals.failed > 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--walk") == 0)
    return walk_tree(argv[2]);
  if (argc == 4 && strcmp(argv[1], "--safe") == 0) {
    safe = 1;
    --argc;
    ++argv;
  }
  if (argc != 3 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: corpus_floor [--safe] JOBS LIST | --walk DIRECTORY\n");
    return 2;
  }
  jobs = (unsigned)atoi(argv[1]);
  names.list = fopen(argv[2], "re");
  if (names.list == NULL) {
    perror(argv[2]);
    return 2;
  }
  /* Each thread's totals on a cache line of its own. */
  struct padded {
    struct totals t;
    char pad[64 - sizeof(struct totals) % 64];
  } *totals = aligned_alloc(64, jobs * sizeof *totals);
  pthread_t *threads = calloc(jobs, sizeof *threads);
  if (totals == NULL || threads == NULL) {
    fprintf(stderr, "corpus_floor: out of memory\n");
    return 2;
  }
  memset(totals, 0, jobs * sizeof *totals);
  unsigned started = 0;
  while (started + 1 < jobs &&
         pthread_create(&threads[started], NULL, work, &totals[started + 1].t) == 0)
    ++started;
  work(&totals[0].t);
  for (unsigned i = 0; i < started; ++i)
    pthread_join(threads[i], NULL);
  struct totals sum = {0, 0, 0};
  for (unsigned i = 0; i < jobs; ++i) {
    sum.files += totals[i].t.files;
    sum.bytes += totals[i].t.bytes;
    sum.failed += totals[i].t.failed;
  }
  int list_failed = ferror(names.list);
  fclose(names.list);
  printf("%llu files, %llu bytes, %llu failed\n", (unsigned long long)sum.files,
         (unsigned long long)sum.bytes, (unsigned long long)sum.failed);
  return sum.failed > 0 || list_failed;
}
