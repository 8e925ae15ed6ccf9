/*
 * Forks a child, wires its three standard descriptors, and turns what it writes and how it ends
 * into one result. The words for exec are built before the fork; after it the parent drops its
 * copies of the child's pipe ends, moves the bytes in one poll loop, and reaps the child once both
 * output pipes have ended. The shorter entry points fill in a request and take the same path. The
 * scratch helpers share one directory, made on first use and removed at exit.
 */
#include "run_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TAVELIN_BINARY
#error "TAVELIN_BINARY must name the binary under test"
#endif

namespace {

// Exit statuses of a child that never got to run the program.
constexpr int SETUP_FAILED = 126;
// The wait status carries this like an ordinary exit, so a program that itself exits with 127
// looks the same to the caller.
constexpr int EXEC_FAILED = 127;

using clock_type = std::chrono::steady_clock;

// The words the child executes; all prepared before the fork, so that the child
// only calls what is safe between fork and exec.
struct command_words {
  // Owns the bytes that pointers refers to; changing words after pointers is filled would leave it
  // dangling.
  std::vector<std::string> words;
  std::vector<char *> pointers;
};

// Word 0 is the file to execute and the rest is the argv it sees. With wrapper {valgrind, -q} and
// argv {tavelin, a.png} the words are valgrind, valgrind, -q, the binary, a.png.
command_words words_of(const process_request &request) {
  command_words command;
  const std::string binary = request.binary.empty() ? TAVELIN_BINARY : request.binary;
  if (request.wrapper.empty()) {
    command.words = request.argv;
    command.words.insert(command.words.begin(), binary); // the file to execute
  } else {
    command.words = request.wrapper;
    command.words.insert(command.words.begin(), request.wrapper[0]);
    command.words.push_back(binary);
    // An empty argv has no element to skip, and begin() + 1 would then pass the end.
    if (!request.argv.empty())
      command.words.insert(command.words.end(), request.argv.begin() + 1,
                           request.argv.end());
  }
  // Taken after the last insertion, since a growing vector moves its strings and short ones keep
  // their bytes inside the object.
  for (std::string &word : command.words)
    command.pointers.push_back(&word[0]);
  command.pointers.push_back(nullptr);
  return command;
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit limit{soft, hard};
  if (setrlimit(resource, &limit) != 0)
    _exit(SETUP_FAILED);
}

// Accepts the result of open unchecked, so a failed open ends here too. _exit skips the atexit
// handlers inherited from the test, among them the one that deletes the scratch directory.
void redirect(int fd, int target) {
  if (fd < 0 || dup2(fd, target) < 0)
    _exit(SETUP_FAILED);
}

// In the child: standard input, output and error, the directory and the limits,
// then the program. pipes: in, out, err, each {read end, write end}.
[[noreturn]] void become_program(const process_request &request, const int pipes[3][2],
                                 char *const *words) {
  if (request.input_fd >= 0)
    redirect(request.input_fd, 0);
  else if (!request.input_path.empty())
    redirect(open(request.input_path.c_str(), O_RDONLY), 0);
  else
    redirect(pipes[0][0], 0);
  if (request.output == standard_output::file)
    redirect(open(request.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
  else
    redirect(pipes[1][1], 1);
  redirect(pipes[2][1], 2);
  if (request.output == standard_output::closed)
    close(1);
  // Comes after the opens, so relative input and output paths are resolved in the test's
  // directory, while a relative binary path is resolved in the new one.
  if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0)
    _exit(SETUP_FAILED);
  if (request.address_space_bytes > 0)
    set_limit(RLIMIT_AS, request.address_space_bytes, request.address_space_bytes);
  if (request.cpu_seconds > 0) // SIGXCPU at the soft limit, SIGKILL a second later
    set_limit(RLIMIT_CPU, request.cpu_seconds, request.cpu_seconds + 1);
  // Returns only on failure. A name without a slash is looked up on PATH.
  execvp(words[0], words + 1);
  _exit(EXEC_FAILED);
}

// Feeds the input pipe and drains the output pipes until the child has closed
// both; kills the child once the deadline has passed.
void exchange(pid_t pid, const std::string &input, int to_child, int from_out,
              int from_err, unsigned timeout_seconds, process_result *result) {
  size_t written = 0;
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  } else {
    // A blocking write of a large input could stall while the child is itself stuck on a full
    // output pipe that nobody drains.
    fcntl(to_child, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = clock_type::now() + std::chrono::seconds(timeout_seconds);
  bool watching_time = timeout_seconds > 0;
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3];
    int count = 0;
    if (from_out >= 0)
      fds[count++] = {from_out, POLLIN, 0};
    if (from_err >= 0)
      fds[count++] = {from_err, POLLIN, 0};
    if (to_child >= 0)
      fds[count++] = {to_child, POLLOUT, 0};
    int wait_ms = -1;
    if (watching_time) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - clock_type::now());
      // Clamped to zero because poll takes a negative timeout as no timeout.
      wait_ms = left.count() > 0 ? (int)left.count() : 0;
    }
    int ready = poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error("poll failed");
    }
    if (ready == 0 && watching_time) {
      kill(pid, SIGKILL);
      result->timed_out = true;
      // The loop goes on without a deadline to collect what the pipes still hold, and ends when
      // they close.
      watching_time = false;
      continue;
    }
    for (int i = 0; i < count; ++i) {
      // Hang-ups and errors also set revents, so a closed pipe reaches the read or write below and
      // is retired there.
      if (fds[i].revents == 0)
        continue;
      if (fds[i].fd == to_child) {
        ssize_t n = write(to_child, input.data() + written, input.size() - written);
        if (n > 0)
          written += (size_t)n;
        // Counting the rest as written lets the next test close the pipe.
        if (n < 0 && errno != EAGAIN) // the child closed its input
          written = input.size();
        if (written == input.size()) {
          close(to_child);
          to_child = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      std::string &sink = fds[i].fd == from_out ? result->out : result->err;
      if (n > 0) {
        sink.append(buffer, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == from_out ? from_out : from_err) = -1;
      }
    }
  }
  if (to_child >= 0)
    close(to_child);
}

} // namespace

process_result run_process(const process_request &request) {
  // The setting covers the whole test process and stays in force; a write to a closed pipe then
  // fails with EPIPE, which exchange handles.
  signal(SIGPIPE, SIG_IGN); // the program may exit before it reads all of its input
  command_words command = words_of(request);
  int pipes[3][2];
  // Close-on-exec removes the child's spare pipe ends, while the dup2 copies survive. Otherwise
  // the program would hold the write end of its own input and never see it end.
  for (auto &ends : pipes)
    if (pipe2(ends, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0)
    become_program(request, pipes, command.pointers.data());
  // While the parent held these write ends, its reads from the output pipes would never reach the
  // end.
  close(pipes[0][0]);
  close(pipes[1][1]);
  close(pipes[2][1]);

  process_result result;
  exchange(pid, request.input, pipes[0][1], pipes[1][0], pipes[2][0],
           request.timeout_seconds, &result);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peak_memory_kib = usage.ru_maxrss;
  return result;
}

process_result run_tavelin(const std::vector<std::string> &argv, const std::string &input,
                           const std::string &cwd, standard_output output,
                           const std::string &output_path) {
  process_request request;
  request.argv = argv;
  request.input = input;
  request.cwd = cwd;
  request.output = output;
  request.output_path = output_path;
  return run_process(request);
}

process_result run_command(const std::vector<std::string> &argv) {
  process_request request;
  request.argv = argv;
  // argv[0] serves both as the file to look up and as the name the command sees; at() throws when
  // argv is empty.
  request.binary = argv.at(0);
  return run_process(request);
}

bool command_installed(const std::string &name) {
  const char *path = getenv("PATH");
  std::string directories = path != nullptr ? path : "";
  size_t start = 0;
  for (;;) {
    size_t end = directories.find(':', start);
    // On the last entry end is npos, and substr cuts the oversized count to what is left.
    // "/bin::/usr/bin" yields "/bin", "" and "/usr/bin"; the empty one stands for the current
    // directory.
    std::string directory = directories.substr(start, end - start);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    struct stat status;
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return true;
    if (end == std::string::npos)
      return false;
    start = end + 1;
  }
}

static std::string scratch_root;

static void remove_scratch() {
  if (!scratch_root.empty()) {
    std::string command = "rm -rf '" + scratch_root + "'";
    if (system(command.c_str()) != 0)
      return;
  }
}

// Callers in one process get the same directory, so reusing a file name overwrites the earlier
// file.
std::string scratch_directory() {
  if (scratch_root.empty()) {
    // A writable array, because mkdtemp replaces the X's in place.
    char name[] = "/tmp/tavelin-test-XXXXXX";
    if (mkdtemp(name) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    scratch_root = name;
    atexit(remove_scratch);
  }
  return scratch_root;
}

std::string write_scratch_file(const std::string &name, const std::string &bytes) {
  std::string path = scratch_directory() + "/" + name;
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    throw std::runtime_error("cannot write " + path);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
  return path;
}

// Reads from the current position and leaves closing the stream to the caller.
std::string read_stream(FILE *stream) {
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, stream)) > 0)
    bytes.append(buffer, n);
  return bytes;
}

std::string read_file(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr)
    return "";
  std::string bytes = read_stream(file);
  fclose(file);
  return bytes;
}
