#include "run_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TAVELIN_BINARY
#error "TAVELIN_BINARY must name the binary under test"
#endif

process_result run_tavelin(const std::vector<std::string> &argv, const std::string &input,
                           const std::string &cwd, standard_output output) {
  signal(SIGPIPE, SIG_IGN); // the tool may exit before it reads all of its input
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd :
         {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    if (output == standard_output::closed)
      close(1);
    if (output == standard_output::full_device) {
      int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) < 0)
        _exit(126);
      close(full);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      _exit(126);
    std::vector<char *> args;
    for (const std::string &word : argv)
      args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
    execv(TAVELIN_BINARY, args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

  process_result result{};
  size_t written = 0;
  int to_child = in_pipe[1];
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  int from_out = out_pipe[0], from_err = err_pipe[0];
  while (from_out >= 0 || from_err >= 0) {
    pollfd fds[3];
    int count = 0;
    if (from_out >= 0)
      fds[count++] = {from_out, POLLIN, 0};
    if (from_err >= 0)
      fds[count++] = {from_err, POLLIN, 0};
    if (to_child >= 0)
      fds[count++] = {to_child, POLLOUT, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (fds[i].fd == to_child) {
        ssize_t n = write(to_child, input.data() + written, input.size() - written);
        if (n > 0)
          written += (size_t)n;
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
      std::string &sink = fds[i].fd == from_out ? result.out : result.err;
      if (n > 0) {
        sink.append(buffer, (size_t)n);
      } else {
        close(fds[i].fd);
        (fds[i].fd == from_out ? from_out : from_err) = -1;
      }
    }
  }
  if (to_child >= 0)
    close(to_child);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

static std::string scratch_root;

static void remove_scratch() {
  if (!scratch_root.empty()) {
    std::string command = "rm -rf '" + scratch_root + "'";
    if (system(command.c_str()) != 0)
      return;
  }
}

std::string scratch_directory() {
  if (scratch_root.empty()) {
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
