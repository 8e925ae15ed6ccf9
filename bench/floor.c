/* The start-up floor: a static C program that opens the file, reads it through
 * and prints one line about it. Nothing a PNG reader does can cost less. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  static unsigned char buffer[65536];
  unsigned long total = 0;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    total += (unsigned long)n;
  close(fd);
  printf("%s: %lu bytes\n", argv[1], total);
  return n < 0;
}
