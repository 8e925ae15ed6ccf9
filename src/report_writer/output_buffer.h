// A report or a run's messages, gathered in memory and handed to the kernel whole,
// so that one report is one write(2) and reports from concurrent runs or workers
// never splice into each other.
#ifndef TAVELIN_OUTPUT_BUFFER_H
#define TAVELIN_OUTPUT_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

struct output_buffer;

// What a buffer whose memory is counted does before it would hold more than its
// hold limit: over_limit(context, buffer, needed) is called from within the
// append that would pass the limit, with needed the length the buffer would then
// have. It either raises buffer->hold_limit to at least needed, or makes the
// buffer stream (stream_buffer), or sets buffer->streams with a write_error so
// that nothing more is kept or written. It may block: a report of the corpus run
// waits there until every report before it is written, then streams. So any
// append to a held buffer, a writer's single byte too, may sleep; the writers
// need not know it, since they never hold a lock while they append.
struct hold_policy {
  void (*over_limit)(void *context, output_buffer *buffer, size_t needed);
  void *context;
};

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
  // A buffer whose memory is counted (hold_buffer): before it holds more than
  // hold_limit bytes it asks its hold policy. 0: no limit.
  size_t hold_limit;
  hold_policy hold;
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

// Counts the buffer's memory: before it holds more than limit bytes (not 0) it
// calls policy.over_limit, which may block (see hold_policy). Until the buffer
// is released (release_buffer clears it) or set again.
void hold_buffer(output_buffer *buffer, size_t limit, hold_policy policy);

// Appends what does not fit, or to a buffer that streams or ran out of memory.
void buffer_append_slowly(output_buffer *buffer, const void *bytes, size_t length);

// Inline: a report is written in many short pieces, most of them literals, and
// nearly every one fits the memory the buffer holds already.
inline void buffer_append(output_buffer *buffer, const void *bytes, size_t length) {
  if (length != 0 && !buffer->out_of_memory &&
      buffer->capacity - buffer->length >= length) {
    __builtin_memcpy(buffer->bytes + buffer->length, bytes, length);
    buffer->length += length;
    return;
  }
  buffer_append_slowly(buffer, bytes, length);
}
// Inline, so that the length of a literal is known where it is written.
inline void buffer_puts(output_buffer *buffer, const char *text) {
  buffer_append(buffer, text, __builtin_strlen(text));
}
inline void buffer_putc(output_buffer *buffer, char c) {
  if (!buffer->out_of_memory && buffer->length < buffer->capacity)
    buffer->bytes[buffer->length++] = c;
  else
    buffer_append_slowly(buffer, &c, 1);
}
void buffer_put_decimal(output_buffer *buffer, uint64_t value);
void buffer_put_signed(output_buffer *buffer, int64_t value);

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
