#include "png_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "chunk_types.h"

// First allocation for chunk data, before the data proves to be longer.
constexpr size_t INITIAL_CHUNK_DATA_CAPACITY = 4096;

constexpr uint64_t NO_READ_LIMIT = UINT64_MAX;

read_status attach_png_input(png_input *input, FILE *stream, int fd, bool owned_file,
                             unsigned char *lent_buffer, read_failure *failure) {
  input->stream = stream;
  input->failure = failure;
  input->fd = stream != nullptr ? fileno(stream) : fd; // -1: a stream without one
  input->owned_file = owned_file && stream == nullptr;
  // Pipes, sockets and terminals refuse to seek.
  off_t start = input->owned_file || input->fd < 0 ? 0 : lseek(input->fd, 0, SEEK_CUR);
  input->seekable = input->owned_file || (input->fd >= 0 && start >= 0);
  input->start_offset = start > 0 ? (uint64_t)start : 0;
  input->layout.next_header_at = PNG_SIGNATURE_SIZE;
  input->layout.read_limit =
      input->seekable ? NO_READ_LIMIT : PNG_SIGNATURE_SIZE + CHUNK_HEADER_SIZE;
  input->buffer_lent = lent_buffer != nullptr;
  input->buffer = lent_buffer != nullptr
                      ? lent_buffer
                      : static_cast<unsigned char *>(
                            aligned_alloc(INPUT_BUFFER_ALIGNMENT, INPUT_BUFFER_SIZE));
  if (input->buffer == nullptr)
    return fail(failure, READ_NO_MEMORY, "Out of memory");
  return READ_OK;
}

// Follows the chunk headers in bytes just read at stream position at, and moves
// the read limit to the end of the next header (or of IEND's CRC).
static void follow_layout(chunk_layout *layout, const unsigned char *bytes, size_t length,
                          uint64_t at) {
  uint64_t end = at + length;
  while (!layout->iend_seen) {
    uint64_t header_at = layout->next_header_at;
    uint64_t from = header_at + layout->header_filled;
    if (from < at || from >= end) // every byte passes here in order, so from >= at
      return;
    size_t piece = (size_t)(CHUNK_HEADER_SIZE - layout->header_filled);
    if (piece > end - from)
      piece = (size_t)(end - from);
    memcpy(layout->header + layout->header_filled, bytes + (from - at), piece);
    layout->header_filled += piece;
    if (layout->header_filled < CHUNK_HEADER_SIZE)
      return;
    uint64_t chunk_end =
        header_at + CHUNK_HEADER_SIZE + read_be32(layout->header) + CHUNK_CRC_SIZE;
    if (read_be32(layout->header + 4) == CHUNK_IEND) {
      layout->iend_seen = true;
      layout->read_limit = chunk_end;
      return;
    }
    layout->next_header_at = chunk_end;
    layout->header_filled = 0;
    layout->read_limit = chunk_end + CHUNK_HEADER_SIZE;
  }
}

// One read of at most length bytes; 0 at the end of the input or on an error,
// which is recorded (the message is libpng's own for both).
static size_t read_some(png_input *input, unsigned char *bytes, size_t length) {
  size_t got;
  bool failed;
  if (input->fd >= 0) {
    ssize_t n;
    do
      n = read(input->fd, bytes, length);
    while (n < 0 && errno == EINTR);
    got = n > 0 ? (size_t)n : 0;
    failed = n < 0;
  } else {
    got = fread(bytes, 1, length, input->stream);
    failed = got == 0 && ferror(input->stream);
  }
  if (got == 0) {
    int error_number = errno;
    fail(input->failure, failed ? READ_FAILED : READ_END_OF_INPUT, "Read Error");
    if (failed)
      input->failure->error_number = error_number;
  }
  if (!input->seekable)
    follow_layout(&input->layout, bytes, got, input->read_position);
  input->read_position += got;
  return got;
}

// Refills the empty buffer when wanted more bytes are needed: as far as the
// buffer and the read limit allow, and at least what is wanted (as far as the
// buffer allows). Returns false at the end of the input or on an error.
static bool refill_buffer(png_input *input, size_t wanted) {
  size_t size = INPUT_BUFFER_SIZE;
  uint64_t limit = input->layout.read_limit;
  if (limit != NO_READ_LIMIT) {
    uint64_t allowed = limit > input->read_position ? limit - input->read_position : 0;
    if (allowed < size)
      size = (size_t)allowed;
  }
  if (size < wanted)
    size = wanted < INPUT_BUFFER_SIZE ? wanted : INPUT_BUFFER_SIZE;
  input->buffer_start = 0;
  input->buffer_end = read_some(input, input->buffer, size);
  return input->buffer_end > 0;
}

// The failure that a read which got nothing recorded.
static read_status input_failure(png_input *input) {
  read_status status = input->failure->status;
  return status != READ_OK ? status
                           : fail(input->failure, READ_END_OF_INPUT, "Read Error");
}

read_status read_input(png_input *input, void *bytes, size_t length) {
  auto *out = static_cast<unsigned char *>(bytes);
  while (length > 0) {
    size_t available = input->buffer_end - input->buffer_start;
    if (available == 0) {
      if (length >= INPUT_BUFFER_SIZE) { // large data goes straight to its place
        size_t got = read_some(input, out, length);
        if (got == 0)
          return input_failure(input);
        out += got;
        length -= got;
      } else if (!refill_buffer(input, length)) {
        return input_failure(input);
      }
      continue;
    }
    size_t piece = available < length ? available : length;
    memcpy(out, input->buffer + input->buffer_start, piece);
    input->buffer_start += piece;
    out += piece;
    length -= piece;
  }
  return READ_OK;
}

read_status skip_input(png_input *input, uint32_t length, uint32_t *crc) {
  while (length > 0) {
    if (input->buffer_start == input->buffer_end && !refill_buffer(input, length))
      return input_failure(input);
    size_t available = input->buffer_end - input->buffer_start;
    size_t piece = available < length ? available : length;
    if (crc != nullptr)
      *crc = chunk_crc(*crc, input->buffer + input->buffer_start, piece);
    input->buffer_start += piece;
    length -= (uint32_t)piece;
  }
  return READ_OK;
}

static bool grow_chunk_data(png_input *input, size_t wanted) {
  size_t capacity = input->chunk_data_capacity * 2;
  if (capacity < INITIAL_CHUNK_DATA_CAPACITY)
    capacity = INITIAL_CHUNK_DATA_CAPACITY;
  if (capacity > wanted)
    capacity = wanted;
  void *grown = realloc(input->chunk_data, capacity);
  if (grown == nullptr)
    return false;
  input->chunk_data = static_cast<unsigned char *>(grown);
  input->chunk_data_capacity = capacity;
  return true;
}

read_status read_chunk_data(png_input *input, uint32_t length, uint32_t *crc) {
  size_t needed = (size_t)length + 1; // room for the terminating NUL
  size_t filled = 0;
  while (input->chunk_data_capacity < needed || filled < length) {
    if (input->chunk_data_capacity < needed && filled + 1 >= input->chunk_data_capacity &&
        !grow_chunk_data(input, needed))
      return fail(input->failure, READ_NO_MEMORY, "Out of memory");
    size_t piece = input->chunk_data_capacity - 1 - filled;
    if (piece > length - filled)
      piece = length - filled;
    if (read_status status = read_input(input, input->chunk_data + filled, piece))
      return status;
    if (crc != nullptr)
      *crc = chunk_crc(*crc, input->chunk_data + filled, piece);
    filled += piece;
  }
  input->chunk_data[length] = '\0';
  return READ_OK;
}

read_status read_stored_crc(png_input *input, uint32_t *stored) {
  if (input->buffer_end - input->buffer_start >= CHUNK_CRC_SIZE) {
    *stored = read_be32(input->buffer + input->buffer_start);
    input->buffer_start += CHUNK_CRC_SIZE;
    return READ_OK;
  }
  unsigned char bytes[CHUNK_CRC_SIZE] = {
      0}; // set, for the analyzer, which cannot see fail()
  if (read_status status = read_input(input, bytes, sizeof bytes))
    return status;
  *stored = read_be32(bytes);
  return READ_OK;
}

void release_png_input(png_input *input) {
  // What was read ahead is given back, so that whoever reads the file next (a
  // shell script sharing standard input, say) starts right after the last byte
  // consumed. Nothing can be done about a failure here.
  size_t unconsumed = input->buffer_end - input->buffer_start;
  if (input->seekable && !input->owned_file && unconsumed > 0)
    (void)lseek(input->fd, -(off_t)unconsumed, SEEK_CUR);
  input->seekable = false;
  if (!input->buffer_lent)
    free(input->buffer);
  input->buffer = nullptr;
  input->buffer_start = input->buffer_end = 0;
  free(input->chunk_data);
  input->chunk_data = nullptr;
  input->chunk_data_capacity = 0;
}
