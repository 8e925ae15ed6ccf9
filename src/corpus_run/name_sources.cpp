#include "name_sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ordered_output.h"

void start_names(corpus_state *state) {
  const corpus_request &request = *state->request;
  state->list.fd = request.list_fd;
  state->list.separator = request.list_separator;
  struct stat list_status;
  state->list.regular = request.list_fd >= 0 &&
                        fstat(request.list_fd, &list_status) == 0 &&
                        S_ISREG(list_status.st_mode);
  if (request.walk)
    state->next_word = request.name_count; // the words are the walk's
}

namespace {

// Takes a name into the portion, NULs in it replaced by U+FFFD and anything past
// MAX_NAME_LENGTH left out, so that the report names what the list held.
void copy_name(name_portion *portion, const char *name, size_t length) {
  char *copy = portion_name(*portion, portion->count);
  portion->directories[portion->count].known = false;
  if (length <= MAX_NAME_LENGTH && memchr(name, '\0', length) == nullptr) {
    memcpy(copy, name, length); // the name as it is, as almost every name is
    copy[length] = '\0';
    portion->faults[portion->count] = NAME_SOUND;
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
  portion->faults[portion->count] = fault;
}

// Takes an entry of the walk into the portion: a file's name as the path of its
// directory and its name in it (a longer one is taken by its start, as a listed
// one is), or the unreadable directory's path.
void take_walked_entry(void *taker, const walk_entry &entry) {
  auto *portion = static_cast<name_portion *>(taker);
  size_t i = portion->count++;
  if (entry.kind == WALK_WORD) {
    portion->count = i;
    copy_name(portion, entry.name, strlen(entry.name));
    portion->count = i + 1;
    return;
  }
  const walked_directory &directory = *entry.directory;
  char *copy = portion_name(*portion, i);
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
  portion->faults[i] = fault;
  portion->errors[i] = entry.error;
  portion->directories[i] =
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

// Takes the next name of the list into the portion; false when there is none, or
// none at hand and the portion need not wait for one. Empty names are skipped; a
// name longer than any the system opens is taken by its start, and the rest of it
// passed over.
bool take_listed_name(corpus_state *state, name_portion *portion) {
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
        copy_name(portion, from, length);
        return true;
      }
      continue;
    } else if (left > MAX_NAME_LENGTH) {
      copy_name(portion, from, left);
      list->start = list->end;
      list->skipping = true;
      return true;
    }
    if (separator == nullptr || list->start == list->end)
      if (!read_list(state, portion->count == 0))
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

} // namespace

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

// Fills the portion from the request's sources, a portion of them at a time
// under names_lock (name_sources.h).
void take_portion(corpus_state *state, name_portion *portion) {
  const corpus_request &request = *state->request;
  portion->count = 0;
  portion->handed = 0;
  for (;;) {
    uint64_t full_at;
    {
      lock_names(state);
      held_lock held(state->names_lock, true);
      portion->first = state->next_image;
      uint64_t free_slots = state->written.load() + state->window - state->next_image;
      if (state->names_ended || halted(state))
        return;
      if (free_slots > 0 && state->walk != nullptr) {
        // The walk's entries come several under one lock of its queue.
        size_t most = (size_t)std::min<uint64_t>(IMAGES_PER_PORTION, free_slots);
        size_t taken = take_walk_entries(state->walk, most, take_walked_entry, portion);
        if (taken == 0) // it waited: the walk has ended
          state->names_ended = true;
        state->next_image += taken;
        return;
      }
      if (free_slots > 0) {
        while (portion->count < IMAGES_PER_PORTION && portion->count < free_slots) {
          if (state->next_word < request.name_count) {
            const char *word = request.names[state->next_word++];
            copy_name(portion, word, strlen(word));
          } else if (request.list_fd < 0 || !take_listed_name(state, portion)) {
            if (request.list_fd < 0 || state->list.ended)
              state->names_ended = true;
            break;
          }
          ++state->next_image;
          ++portion->count;
        }
        return; // with no name at hand, the list was read until one came or it ended
      }
      full_at = state->next_image;
    }
    wait_for_room(state, full_at);
  }
}
