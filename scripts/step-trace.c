/* Runs a program one instruction at a time (ptrace single steps) and prints the
 * address of every instruction it executes, each once, in the order first
 * executed, one hexadecimal address a line. Natively, unlike an emulator: the
 * code the C library picks by processor is the code this machine runs, and the
 * start before main and the exit after it are in the trace too. Only the first
 * thread is followed. scripts/startup-order maps the addresses to functions.
 *
 *   step-trace PROGRAM ARGS...   (the program's output goes to /dev/null) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

/* Open addressing over instruction addresses; a start-up runs some tens of
 * thousands of distinct ones. */
enum { SEEN_SLOTS = 1 << 22, MAX_STEPS = 200 * 1000 * 1000 };

static uint64_t seen[SEEN_SLOTS];

static int first_time(uint64_t address) {
  uint64_t slot = (address * 0x9E3779B97F4A7C15ull) >> 42;
  for (uint64_t probes = 0; probes < SEEN_SLOTS; ++probes) {
    uint64_t *entry = &seen[(slot + probes) & (SEEN_SLOTS - 1)];
    if (*entry == address)
      return 0;
    if (*entry == 0) {
      *entry = address;
      return 1;
    }
  }
  fprintf(stderr, "step-trace: too many distinct addresses\n");
  exit(1);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: step-trace PROGRAM ARGS...\n");
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("step-trace: fork");
    return 1;
  }
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    fprintf(stderr, "step-trace: %s did not start\n", argv[1]);
    return 1;
  }
  ptrace(PTRACE_SETOPTIONS, child, NULL, (void *)PTRACE_O_EXITKILL);
  for (long steps = 0; steps < MAX_STEPS; ++steps) {
    struct user_regs_struct registers;
    if (ptrace(PTRACE_GETREGS, child, NULL, &registers) != 0)
      break;
    if (first_time(registers.rip))
      printf("%016llx\n", (unsigned long long)registers.rip);
    int signal_to_pass = 0;
    for (;;) {
      if (ptrace(PTRACE_SINGLESTEP, child, NULL, (void *)(long)signal_to_pass) != 0)
        return 0;
      if (waitpid(child, &status, 0) != child || WIFEXITED(status) || WIFSIGNALED(status))
        return 0;
      int stop = WSTOPSIG(status);
      if (stop == SIGTRAP)
        break;
      signal_to_pass = stop; /* the program's own signal: deliver it and step on */
    }
  }
  return 0;
}
