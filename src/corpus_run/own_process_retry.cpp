#include "own_process_retry.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_directory.h"
#include "ordered_output.h"
#include "progress_line.h"

extern char **environ;

namespace {

// The image's file, opened as the batch opens it, on a descriptor past the
// standard ones (the process gets it as its standard input); -1 when it is not
// one the batch would read (its reading here then says why).
int open_image(worker *self) {
  if (self->portion.faults[self->current] != NAME_SOUND)
    return -1;
  report_request report = current_image_request(self);
  if (directory_replaced(self, report))
    return -1;
  output_buffer unused_report{}, unused_messages{};
  int status = open_report_input(&report, &unused_report, &unused_messages);
  release_buffer(&unused_report);
  release_buffer(&unused_messages);
  if (status != 0)
    return -1;
  if (report.in_fd <= STDERR_FILENO) {
    close(report.in_fd);
    return -1;
  }
  return report.in_fd;
}

// Copies what the process writes to its standard error into messages_fd, until
// it ends. True when it wrote anything.
bool relay_messages(worker *self, int from, int to) {
  bool any = false;
  for (;;) {
    ssize_t got = read(from, self->input_buffer, INPUT_BUFFER_SIZE);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return any;
    any = true;
    iovec piece{self->input_buffer, (size_t)got};
    (void)write_gathered(to, &piece, 1);
  }
}

// Whether OWN_PROGRAM is this program as it runs. Under a tool that runs the
// program in its own process (valgrind's), it is the tool, which the name the
// tool gives for it (readlink) is not; and a program replaced on disk since
// would be another one.
bool own_program_is_this_one() {
  char path[PATH_MAX];
  ssize_t length = readlink(OWN_PROGRAM, path, sizeof path - 1);
  if (length <= 0)
    return false;
  path[length] = '\0';
  struct stat running, named;
  return stat(OWN_PROGRAM, &running) == 0 && stat(path, &named) == 0 &&
         running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

// How the process ended.
enum process_end { ENDED_COMPLETE, ENDED_INCOMPLETE, ENDED_BY_SIGNAL, ENDED_UNSEEN };

process_end wait_for(pid_t pid, int *signal_number) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return ENDED_UNSEEN;
  if (WIFSIGNALED(status)) {
    *signal_number = WTERMSIG(status);
    return ENDED_BY_SIGNAL;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ENDED_COMPLETE
                                                       : ENDED_INCOMPLETE;
}

} // namespace

bool read_in_own_process(worker *self, corpus_slot *slot) {
  corpus_state *state = self->state;
  const corpus_request &request = *state->request;
  if (request.single_run_word_count <= 0 ||
      request.single_run_word_count > MAX_SINGLE_RUN_WORDS || !own_program_is_this_one())
    return false;
  const char *name = portion_name(self->portion, self->current);
  int image_fd = open_image(self);
  if (image_fd < 0)
    return false;
  // Messages for --messages-to's file pass through a pipe, to be counted for the
  // summary; those for standard error go straight there, to show on a terminal
  // as the batch's own do.
  bool relayed = request.messages_fd >= 0;
  int message_pipe[2] = {-1, -1};
  if (relayed && (pipe2(message_pipe, O_CLOEXEC) != 0 ||
                  message_pipe[0] <= STDERR_FILENO || message_pipe[1] <= STDERR_FILENO)) {
    for (int fd : message_pipe)
      if (fd >= 0)
        close(fd);
    close(image_fd);
    return false;
  }
  const char *words[MAX_SINGLE_RUN_WORDS + 2];
  for (int i = 0; i < request.single_run_word_count; ++i)
    words[i] = request.single_run_words[i];
  words[request.single_run_word_count] = name;
  words[request.single_run_word_count + 1] = nullptr;

  stream_when_next(self, &slot->report);
  bool spawned = false;
  pid_t pid = -1;
  if (self->streaming) {
    erase_progress(state);
    // A process whose end is not to be waited for cannot say how it ended.
    struct sigaction child_signal;
    if (sigaction(SIGCHLD, nullptr, &child_signal) == 0 &&
        child_signal.sa_handler == SIG_IGN) {
      child_signal.sa_handler = SIG_DFL;
      (void)sigaction(SIGCHLD, &child_signal, nullptr);
    }
    // The process takes this thread's signal mask, the ending signals blocked
    // while the batch's watcher takes them: a signal to end lets it finish its
    // report, as the batch finishes the reports it has begun.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) == 0) {
      if (posix_spawn_file_actions_adddup2(&actions, image_fd, STDIN_FILENO) == 0 &&
          posix_spawn_file_actions_adddup2(&actions, request.out_fd, STDOUT_FILENO) ==
              0 &&
          posix_spawn_file_actions_adddup2(
              &actions, relayed ? message_pipe[1] : request.err_fd, STDERR_FILENO) == 0)
        spawned = posix_spawn(&pid, OWN_PROGRAM, &actions, nullptr,
                              const_cast<char *const *>(words), environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
    }
    if (!spawned)
      give_back_turn(self, &slot->report);
  } else {
    self->gave_up_turn = false;
    spawned = true; // the batch has stopped: nothing more is written
  }
  close(image_fd);
  if (message_pipe[1] >= 0)
    close(message_pipe[1]);
  if (!spawned || !self->streaming) {
    if (message_pipe[0] >= 0)
      close(message_pipe[0]);
    return spawned;
  }
  if (relayed && relay_messages(self, message_pipe[0], request.messages_fd))
    state->images_with_messages++; // the writer's: the writing is held
  if (message_pipe[0] >= 0)
    close(message_pipe[0]);
  int signal_number = 0;
  process_end ended = wait_for(pid, &signal_number);
  slot->image = true;
  slot->status = ended == ENDED_COMPLETE ? 0 : 1;
  slot->left_out = left_out_summary{};
  account_slot(state, slot);
  // A report that may be cut short is said to be, so that none is taken for whole.
  output_buffer *note = &state->spare_messages;
  buffer_clear(note);
  if (ended == ENDED_BY_SIGNAL) {
    note_named(note, "the process that read ", name, " once more ended by signal ",
               request.report.message_view);
    buffer_printf(note, "%d\n", signal_number);
  } else if (ended == ENDED_UNSEEN) {
    note_named(note, "the process that read ", name, " once more ended unseen\n",
               request.report.message_view);
  }
  if (note->length > 0)
    write_turn_messages(state, *note, 0);
  end_turn(self, slot);
  return true;
}
