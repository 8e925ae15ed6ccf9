// A report or a run's messages, gathered in memory and handed to the kernel whole,
// so that one report is one write(2) and reports from concurrent runs or workers
// never splice into each other.
#ifndef TAVELIN_OUTPUT_BUFFER_H
#define TAVELIN_OUTPUT_BUFFER_H

#include <cstddef>

struct output_buffer {
  char *bytes;
  size_t length;
  size_t capacity;
  bool out_of_memory; // some bytes could not be kept; the buffer is incomplete
};

void buffer_append(output_buffer *buffer, const void *bytes, size_t length);
void buffer_puts(output_buffer *buffer, const char *text);
void buffer_putc(output_buffer *buffer, char c);
void buffer_printf(output_buffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Empties the buffer and keeps its memory for the next report.
void buffer_clear(output_buffer *buffer);
void release_buffer(output_buffer *buffer);

// Writes the whole buffer to fd, resuming after short writes and interruptions.
// Returns 0, or the errno of the write that failed.
int write_buffer(int fd, const output_buffer &buffer);

#endif
