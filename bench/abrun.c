/* Times commands alternately: every round runs each command once, starting with
 * a different one each round, so that the load of a shared machine falls on all
 * of them alike. Prints one line per command: its name, the median, first and
 * third quartile of the wall time in milliseconds, the number of runs, and the
 * median processor time (user and system, every thread) in milliseconds. Then,
 * for each command, a line "rounds NAME" with its wall times of every round in
 * round order, and one "cpu NAME" with its processor times: a ratio of two
 * commands can be taken round by round, between runs that shared the same load.
 *
 *   abrun ROUNDS NAME ARGV... [::: NAME ARGV...]...
 *
 * Standard input, output and error of the commands are /dev/null. A command that
 * ends with a status other than 0 stops the measurement. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { MAX_COMMANDS = 16 };

struct command {
  const char *name;
  char **argv;
  double *times;
  double *cpu_times;
};

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* The q-quantile of sorted values, interpolated between neighbours. */
static double quantile(const double *sorted, int count, double q) {
  double position = q * (count - 1);
  int below = (int)position;
  if (below + 1 >= count)
    return sorted[count - 1];
  return sorted[below] + (position - below) * (sorted[below + 1] - sorted[below]);
}

static double seconds_of(struct timeval t) {
  return (double)t.tv_sec + (double)t.tv_usec * 1e-6;
}

/* The wall time of one run; *cpu gets its user and system time. */
static double run_once(const struct command *c, posix_spawn_file_actions_t *actions,
                       double *cpu) {
  pid_t pid;
  double start = seconds_now();
  if (posix_spawnp(&pid, c->argv[0], actions, NULL, c->argv, environ) != 0) {
    fprintf(stderr, "abrun: cannot start %s\n", c->argv[0]);
    exit(1);
  }
  int status;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("abrun: wait4");
    exit(1);
  }
  double elapsed = seconds_now() - start;
  *cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "abrun: %s failed (status %d)\n", c->name, status);
    exit(1);
  }
  return elapsed;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: abrun ROUNDS NAME ARGV... [::: NAME ARGV...]...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  struct command commands[MAX_COMMANDS];
  int count = 0;
  for (int i = 2; i < argc;) {
    if (count == MAX_COMMANDS || i + 1 >= argc) {
      fprintf(stderr, "abrun: too many commands, or a name without a command\n");
      return 2;
    }
    commands[count].name = argv[i];
    commands[count].argv = argv + i + 1;
    int end = i + 1;
    while (end < argc && strcmp(argv[end], ":::") != 0)
      ++end;
    argv[end < argc ? end : argc] = NULL; /* argv[argc] is already NULL */
    commands[count].times = malloc(sizeof(double) * (size_t)rounds);
    commands[count].cpu_times = malloc(sizeof(double) * (size_t)rounds);
    ++count;
    i = end + 1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  int warmup = rounds / 10 < 2 ? 2 : rounds / 10;
  for (int round = -warmup; round < rounds; ++round) {
    for (int k = 0; k < count; ++k) {
      int which = ((round + warmup) + k) % count;
      double cpu;
      double t = run_once(&commands[which], &actions, &cpu);
      if (round >= 0) {
        commands[which].times[round] = t;
        commands[which].cpu_times[round] = cpu;
      }
    }
  }
  for (int k = 0; k < count; ++k) {
    printf("rounds %s", commands[k].name);
    for (int round = 0; round < rounds; ++round)
      printf(" %.4f", 1e3 * commands[k].times[round]);
    printf("\ncpu %s", commands[k].name);
    for (int round = 0; round < rounds; ++round)
      printf(" %.4f", 1e3 * commands[k].cpu_times[round]);
    printf("\n");
  }
  for (int k = 0; k < count; ++k) {
    qsort(commands[k].times, (size_t)rounds, sizeof(double), compare_doubles);
    qsort(commands[k].cpu_times, (size_t)rounds, sizeof(double), compare_doubles);
    printf("%s %.4f %.4f %.4f %d %.4f\n", commands[k].name,
           1e3 * quantile(commands[k].times, rounds, 0.5),
           1e3 * quantile(commands[k].times, rounds, 0.25),
           1e3 * quantile(commands[k].times, rounds, 0.75), rounds,
           1e3 * quantile(commands[k].cpu_times, rounds, 0.5));
  }
  return 0;
}
