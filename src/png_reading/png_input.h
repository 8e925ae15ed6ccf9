// The run's input: exact reads, skips with the CRC taken in place, chunk data and
// stored CRCs. Every function returns a read_status and records a failure in
// input->failure; nothing here jumps.
//
// The input is read straight from the stream's file descriptor into one buffer,
// bypassing stdio. Either way the input ends up standing on the first byte the run
// did not consume (right after IEND on success): input that can seek (a file) may
// be read ahead, and is set back when the input is released; any other input (a
// pipe, a terminal) is never read beyond the next chunk header that the chunk
// lengths read so far promise, nor beyond the CRC of an IEND chunk.
#ifndef TAVELIN_PNG_INPUT_H
#define TAVELIN_PNG_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "chunk_crc.h"
#include "read_status.h"

// Large enough that a read costs little beside the copy, small enough to stay in
// the processor's second-level cache while its CRC is taken, and to keep the peak
// memory of a large image close to that of a small one.
constexpr size_t INPUT_BUFFER_SIZE = size_t{64} * 1024;
// The kernel's copy into the buffer runs at a quarter of its speed on some
// processors when the destination is not 32-byte aligned (malloc promises 16).
constexpr size_t INPUT_BUFFER_ALIGNMENT = 64;

// A chunk header as laid out in the file: length, then type.
constexpr size_t CHUNK_HEADER_SIZE = 8;
constexpr size_t CHUNK_CRC_SIZE = 4;
constexpr size_t PNG_SIGNATURE_SIZE = 8;

// Where the chunks are, followed as the bytes arrive, so that input that cannot be
// put back is never read past what the run is sure to consume.
struct chunk_layout {
  uint64_t next_header_at; // stream position of the next chunk header
  unsigned char header[CHUNK_HEADER_SIZE];
  size_t header_filled;
  uint64_t read_limit; // no read ahead goes past this position
  bool iend_seen;      // read_limit is the end of IEND's CRC
};

struct png_input {
  FILE *stream;
  int fd;                // the stream's descriptor; -1 when it has none (then fread)
  bool seekable;         // may be read ahead and set back
  bool owned_file;       // a regular file of the run's own: read ahead, never set back
  unsigned char *buffer; // INPUT_BUFFER_SIZE bytes
  bool buffer_lent;      // the caller's, kept when the input is released
  size_t buffer_start, buffer_end; // the bytes read and not yet consumed
  uint64_t read_position; // stream position of buffer[buffer_end], from the hand-off
  chunk_layout layout;    // followed unless seekable
  read_failure *failure;  // where a failure is recorded
  uint64_t start_offset;  // file offset of the first byte, when seekable
  // Reused buffer for the data of the chunks the run reads whole.
  unsigned char *chunk_data;
  size_t chunk_data_capacity;
};

// Prepares to read stream, or the descriptor fd when stream is null; nothing has
// been read from either yet. owned_file: fd is a regular file that the run opened
// and closes itself, so it can seek and is never set back. lent_buffer, when not
// null, is the caller's INPUT_BUFFER_SIZE bytes (aligned to INPUT_BUFFER_ALIGNMENT)
// to read into: a caller that reads many images keeps one, where a buffer of its
// own for each image would cost an allocation that the allocator consolidates its
// heap for.
read_status attach_png_input(png_input *input, FILE *stream, int fd, bool owned_file,
                             unsigned char *lent_buffer, read_failure *failure);

// Reads exactly length bytes.
read_status read_input(png_input *input, void *bytes, size_t length);

// Reads and discards length bytes, folding them into *crc unless crc is null.
read_status skip_input(png_input *input, uint32_t length, uint32_t *crc);

// Reads a chunk's data into input->chunk_data, NUL-terminated, folding it into *crc
// unless crc is null.
// The buffer grows only as the data actually arrives, whatever the declared length.
read_status read_chunk_data(png_input *input, uint32_t length, uint32_t *crc);

// Reads the 4-byte CRC that follows a chunk's data.
read_status read_stored_crc(png_input *input, uint32_t *stored);

inline uint32_t read_be32(const unsigned char *bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
         (uint32_t)bytes[3];
}

inline uint16_t read_be16(const unsigned char *bytes) {
  return (uint16_t)(bytes[0] << 8 | bytes[1]);
}

// The position of the next byte to be consumed, from the hand-off: the run hands
// the input over at the start of the PNG datastream.
inline uint64_t consumed_position(const png_input &input) {
  return input.read_position - (input.buffer_end - input.buffer_start);
}

// Sets seekable input back to the first byte not consumed and frees the buffers.
// The stream itself stays open.
void release_png_input(png_input *input);

#endif
