#include "output_buffer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

constexpr size_t INITIAL_BUFFER_CAPACITY = 4096;

int write_gathered(int fd, iovec *pieces, size_t count) {
  for (;;) {
    // Nothing to write is no system call, and no error on a closed descriptor.
    for (; count > 0 && pieces->iov_len == 0; ++pieces)
      --count;
    if (count == 0)
      return 0;
    ssize_t written = writev(fd, pieces, (int)count);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    for (; count > 0 && (size_t)written >= pieces->iov_len; ++pieces, --count)
      written -= (ssize_t)pieces->iov_len;
    if (count > 0) {
      pieces->iov_base = static_cast<char *>(pieces->iov_base) + written;
      pieces->iov_len -= (size_t)written;
    }
  }
}

static int write_bytes(int fd, const char *bytes, size_t length) {
  iovec piece = {const_cast<char *>(bytes), length};
  return write_gathered(fd, &piece, 1);
}

int flush_streamed(output_buffer *buffer) {
  if (!buffer->streams)
    return buffer->write_error;
  if (buffer->write_error == 0 && buffer->length > 0) {
    buffer->write_error = write_bytes(buffer->stream_fd, buffer->bytes, buffer->length);
    buffer->streamed += buffer->length;
  }
  buffer->length = 0;
  return buffer->write_error;
}

void stream_buffer(output_buffer *buffer, int fd) {
  buffer->streams = true;
  buffer->stream_fd = fd;
}

void hold_buffer(output_buffer *buffer, size_t limit, hold_policy policy) {
  buffer->hold_limit = limit;
  buffer->hold = policy;
}

// Makes room for length more bytes; false when the memory cannot be had.
static bool reserve(output_buffer *buffer, size_t length) {
  if (buffer->out_of_memory)
    return false;
  if (buffer->capacity - buffer->length >= length)
    return true;
  if (buffer->fixed) {
    buffer->out_of_memory = true;
    return false;
  }
  size_t capacity = buffer->capacity ? buffer->capacity : INITIAL_BUFFER_CAPACITY;
  while (capacity - buffer->length < length) {
    if (capacity > SIZE_MAX / 2) {
      buffer->out_of_memory = true;
      return false;
    }
    capacity *= 2;
  }
  void *grown = realloc(buffer->bytes, capacity);
  if (grown == nullptr) {
    buffer->out_of_memory = true;
    return false;
  }
  buffer->bytes = static_cast<char *>(grown);
  buffer->capacity = capacity;
  return true;
}

// Room for length more bytes in the buffer's memory, after writing out what it
// holds when it streams and a piece is full; false when the bytes cannot be kept.
// A held buffer past its limit asks its hold policy first, which may block.
// A streaming buffer never runs out: when a larger piece cannot be had, the piece
// held so far goes out and its memory takes the next one.
static bool make_room(output_buffer *buffer, size_t length) {
  if (!buffer->out_of_memory && buffer->capacity - buffer->length >= length)
    return true;
  if (buffer->hold_limit != 0 && !buffer->streams &&
      buffer->length + length > buffer->hold_limit)
    buffer->hold.over_limit(buffer->hold.context, buffer, buffer->length + length);
  if (!buffer->streams)
    return reserve(buffer, length);
  if (buffer->length + length > STREAMED_PIECE_SIZE)
    flush_streamed(buffer);
  if (reserve(buffer, length))
    return true;
  buffer->out_of_memory = false;
  flush_streamed(buffer);
  return buffer->capacity >= length;
}

void buffer_append_slowly(output_buffer *buffer, const void *bytes, size_t length) {
  if (length == 0)
    return;
  if (buffer->streams && buffer->capacity - buffer->length < length &&
      length > STREAMED_PIECE_SIZE) {
    // A huge text goes out as it stands.
    flush_streamed(buffer);
  } else if (make_room(buffer, length)) {
    memcpy(buffer->bytes + buffer->length, bytes, length);
    buffer->length += length;
    return;
  } else if (!buffer->streams) {
    return;
  }
  if (buffer->write_error == 0) {
    buffer->write_error =
        write_bytes(buffer->stream_fd, static_cast<const char *>(bytes), length);
    buffer->streamed += length;
  }
}

char *decimal_digits_before(char *end, uint64_t value) {
  do {
    *--end = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

static size_t decimal_digit_count(uint64_t value) {
  size_t count = 1;
  for (; value >= 10; value /= 10)
    ++count;
  return count;
}

// The digits go straight into the buffer where it has room for the most a
// number has, written from their end once their count is known: gathered first
// and copied in, each would be stored twice and read back at once, which stalls.
void buffer_put_decimal(output_buffer *buffer, uint64_t value) {
  if (!buffer->out_of_memory && buffer->capacity - buffer->length >= MAX_DECIMAL_DIGITS) {
    size_t count = decimal_digit_count(value);
    decimal_digits_before(buffer->bytes + buffer->length + count, value);
    buffer->length += count;
    return;
  }
  char digits[MAX_DECIMAL_DIGITS];
  char *end = digits + sizeof digits;
  char *start = decimal_digits_before(end, value);
  buffer_append(buffer, start, (size_t)(end - start));
}

void buffer_put_signed(output_buffer *buffer, int64_t value) {
  // The magnitude in unsigned arithmetic, which INT64_MIN has too.
  uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
  if (value < 0)
    buffer_putc(buffer, '-');
  buffer_put_decimal(buffer, magnitude);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style; the format attribute checks calls
void buffer_printf(output_buffer *buffer, const char *format, ...) {
  char small[256];
  va_list arguments;
  va_start(arguments, format);
  // The analyzer loses va_start's effect here (a false report of clang 14's).
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  int needed = vsnprintf(small, sizeof small, format, arguments);
  va_end(arguments);
  if (needed < 0)
    return;
  if ((size_t)needed < sizeof small) {
    buffer_append(buffer, small, (size_t)needed);
    return;
  }
  if (!make_room(buffer, (size_t)needed + 1)) {
    buffer->out_of_memory = true;
    return;
  }
  va_start(arguments, format);
  vsnprintf(buffer->bytes + buffer->length, (size_t)needed + 1, format, arguments);
  va_end(arguments);
  buffer->length += (size_t)needed;
}

void buffer_clear(output_buffer *buffer) {
  buffer->length = 0;
  buffer->out_of_memory = false;
  buffer->write_error = 0;
  buffer->streamed = 0;
}

void release_buffer(output_buffer *buffer) {
  if (buffer->fixed) {
    buffer_clear(buffer);
    return;
  }
  free(buffer->bytes);
  *buffer = output_buffer{};
}

output_buffer fixed_buffer(char *bytes, size_t capacity) {
  output_buffer buffer{};
  buffer.bytes = bytes;
  buffer.capacity = capacity;
  buffer.fixed = true;
  return buffer;
}

int write_buffer(int fd, const output_buffer &buffer) {
  return write_bytes(fd, buffer.bytes, buffer.length);
}
