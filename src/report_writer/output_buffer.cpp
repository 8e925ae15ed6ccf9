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
  if (buffer->write_error == 0 && buffer->length > 0)
    buffer->write_error = write_bytes(buffer->stream_fd, buffer->bytes, buffer->length);
  buffer->length = 0;
  return buffer->write_error;
}

void stream_buffer(output_buffer *buffer, int fd) {
  buffer->streams = true;
  buffer->stream_fd = fd;
}

// Makes room for length more bytes; false when the memory cannot be had.
static bool reserve(output_buffer *buffer, size_t length) {
  if (buffer->out_of_memory)
    return false;
  if (buffer->capacity - buffer->length >= length)
    return true;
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

void buffer_append(output_buffer *buffer, const void *bytes, size_t length) {
  if (length == 0)
    return;
  if (buffer->streams && buffer->length + length > STREAMED_PIECE_SIZE) {
    flush_streamed(buffer);
    if (length > STREAMED_PIECE_SIZE) { // a huge text goes out as it stands
      if (buffer->write_error == 0)
        buffer->write_error =
            write_bytes(buffer->stream_fd, static_cast<const char *>(bytes), length);
      return;
    }
  }
  if (!reserve(buffer, length))
    return;
  memcpy(buffer->bytes + buffer->length, bytes, length);
  buffer->length += length;
}

void buffer_puts(output_buffer *buffer, const char *text) {
  buffer_append(buffer, text, strlen(text));
}

void buffer_putc(output_buffer *buffer, char c) {
  if (reserve(buffer, 1))
    buffer->bytes[buffer->length++] = c;
}

void buffer_put_decimal(output_buffer *buffer, uint64_t value) {
  char digits[20];
  size_t at = sizeof digits;
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  buffer_append(buffer, digits + at, sizeof digits - at);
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
  if (!reserve(buffer, (size_t)needed + 1))
    return;
  va_start(arguments, format);
  vsnprintf(buffer->bytes + buffer->length, (size_t)needed + 1, format, arguments);
  va_end(arguments);
  buffer->length += (size_t)needed;
}

void buffer_clear(output_buffer *buffer) {
  buffer->length = 0;
  buffer->out_of_memory = false;
  buffer->write_error = 0;
}

void release_buffer(output_buffer *buffer) {
  free(buffer->bytes);
  *buffer = output_buffer{};
}

int write_buffer(int fd, const output_buffer &buffer) {
  return write_bytes(fd, buffer.bytes, buffer.length);
}
