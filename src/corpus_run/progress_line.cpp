#include "progress_line.h"

#include <cerrno>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "../platform/program_identity.h"

namespace {

// Bytes of a list read at once while its names are counted.
constexpr size_t COUNT_READ_SIZE = size_t{64} << 10;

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

// The names of a regular list, counted before the batch reads it, so that the
// progress line can say how many images there are; 0 when that cannot be known.
uint64_t count_listed_names(int fd, char separator) {
  char bytes[COUNT_READ_SIZE];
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

} // namespace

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
  if (state->request->messages_fd >= 0 && state->images_with_messages > 0)
    dprintf(state->request->err_fd, "%s: the messages of %llu images are in %s\n",
            program_name, (unsigned long long)state->images_with_messages,
            state->request->messages_name);
}

void note_left_out_tally(corpus_state *state) {
  const left_out_tally &tally = state->progress.left_out;
  char list[LEFT_OUT_LIST_SIZE];
  if (!state->request->report.counts_left_out ||
      !describe_left_out_tally(list, sizeof list, tally))
    return;
  dprintf(state->request->err_fd, "%s: also in %llu image%s: %s: see --details\n",
          program_name, (unsigned long long)tally.images, tally.images == 1 ? "" : "s",
          list);
}
