// A report or a run's messages, gathered in memory and handed to the kernel whole,
// so that one report is one write(2) and reports from concurrent runs or workers
// never splice into each other.
#ifndef TAVELIN_OUTPUT_BUFFER_H
#define TAVELIN_OUTPUT_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

struct output_buffer {
  char *bytes;
  size_t length;
  size_t capacity;
  bool out_of_memory; // some bytes could not be kept; the buffer is incomplete
  // With a descriptor set (stream_buffer), what is gathered beyond
  // STREAMED_PIECE_SIZE is written out ahead, so that a report of huge texts is not
  // held a second time. A write that fails keeps its errno here, and nothing more
  // is written.
  bool streams;
  int stream_fd;
  int write_error;
  uint64_t streamed; // bytes written ahead so far: they cannot be taken back
  // A buffer whose memory is counted (a batch's report waiting for its turn):
  // before it holds more than hold_limit bytes it calls over_limit, which either
  // raises hold_limit or makes it stream. 0: no limit.
  size_t hold_limit;
  void (*over_limit)(output_buffer *buffer, size_t needed);
  void *owner; // for over_limit
  // bytes is memory of the owner's, of capacity bytes, set aside beforehand: the
  // buffer never grows past it and never frees it.
  bool fixed;
};

// A buffer over memory set aside beforehand, for what must be written when no
// more memory can be had.
output_buffer fixed_buffer(char *bytes, size_t capacity);

// Reports up to this size are one write.
constexpr size_t STREAMED_PIECE_SIZE = size_t{16} << 20;

// Lets the buffer write to fd ahead of its end once it holds a whole piece. Only
// what comes after the opening of a report can fill a piece (the opening names
// the input and the header, far below it), and the items come once the whole
// file has been read, so nothing streamed is ever taken back.
void stream_buffer(output_buffer *buffer, int fd);

void buffer_append(output_buffer *buffer, const void *bytes, size_t length);
void buffer_puts(output_buffer *buffer, const char *text);
void buffer_putc(output_buffer *buffer, char c);
void buffer_put_decimal(output_buffer *buffer, uint64_t value);

// The most decimal digits a uint64_t has.
constexpr size_t MAX_DECIMAL_DIGITS = 20;

// Writes the decimal digits of value to end just before end; returns where they
// start (at most MAX_DECIMAL_DIGITS before end).
char *decimal_digits_before(char *end, uint64_t value);
void buffer_printf(output_buffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Empties the buffer and keeps its memory for the next report.
void buffer_clear(output_buffer *buffer);
// Gives its memory back (not a fixed buffer's) and empties it.
void release_buffer(output_buffer *buffer);

// Writes the whole buffer to fd, resuming after short writes and interruptions.
// Returns 0, or the errno of the write that failed.
int write_buffer(int fd, const output_buffer &buffer);

// Writes the pieces whole, in order, resuming after short writes and
// interruptions. Returns 0, or the errno of the write that failed.
int write_gathered(int fd, iovec *pieces, size_t count);

// Writes what the buffer holds to the descriptor it streams to, then empties it.
// Returns 0, or the errno of this or an earlier write that failed.
int flush_streamed(output_buffer *buffer);

#endif
