/*
 * Reads one stream for both libpng and the run's own chunk scan, so the two share a file position
 * and bytes must be taken in file order. For a chunk, the caller passes a running CRC through
 * skip_input or read_chunk_data, then gives the result to read_crc_matches. Only reads made
 * through the callback update last_read; the direct ones leave it alone.
 */
#include "png_input.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

// First allocation for chunk data, before the data proves to be longer.
constexpr size_t INITIAL_CHUNK_DATA_CAPACITY = size_t{64} * 1024;

void attach_png_input(png_structp reader, png_input *input) {
  png_set_read_fn(reader, input, png_input_read);
}

void read_input(png_structp reader, png_input *input, void *bytes, size_t length) {
  if (fread(bytes, 1, length, input->stream) != length)
    png_error(reader, "Read Error");
}

void png_input_read(png_structp reader, png_bytep bytes, size_t length) {
  auto *input = static_cast<png_input *>(png_get_io_ptr(reader));
  read_input(reader, input, bytes, length);
  if (length <= sizeof input->last_read) {
    memcpy(input->last_read, bytes, length);
    input->last_read_length = length;
  } else {
    // A longer read clears the length, so bytes of an earlier header or CRC cannot pass for the
    // latest read.
    input->last_read_length = 0;
  }
}

uint32_t chunk_crc(uint32_t crc, const void *bytes, size_t length) {
  return (uint32_t)crc32_z(crc, static_cast<const Bytef *>(bytes), length);
}

uint32_t skip_input(png_structp reader, png_input *input, uint32_t length, uint32_t crc) {
  while (length > 0) {
    size_t piece = length < SKIP_BUFFER_SIZE ? length : SKIP_BUFFER_SIZE;
    read_input(reader, input, input->skip_buffer, piece);
    crc = chunk_crc(crc, input->skip_buffer, piece);
    length -= (uint32_t)piece;
  }
  return crc;
}

static void grow_chunk_data(png_structp reader, png_input *input, size_t wanted) {
  size_t capacity = input->chunk_data_capacity * 2;
  if (capacity < INITIAL_CHUNK_DATA_CAPACITY)
    capacity = INITIAL_CHUNK_DATA_CAPACITY;
  if (capacity > wanted)
    capacity = wanted;
  void *grown = realloc(input->chunk_data, capacity);
  if (grown == nullptr)
    png_error(reader, "Out of memory");
  // Stored only after realloc succeeds: on failure the old block is still owned by input and
  // release_png_input can free it.
  input->chunk_data = static_cast<unsigned char *>(grown);
  input->chunk_data_capacity = capacity;
}

unsigned char *read_chunk_data(png_structp reader, png_input *input, uint32_t length,
                               uint32_t *crc) {
  size_t needed = (size_t)length + 1; // room for the terminating NUL
  size_t filled = 0;
  // The capacity test makes an empty chunk still get its one byte for the NUL. For 200000 bytes
  // the buffer grows from nothing to 65536, 131072, then 200001.
  while (input->chunk_data_capacity < needed || filled < length) {
    if (input->chunk_data_capacity < needed && filled + 1 >= input->chunk_data_capacity)
      grow_chunk_data(reader, input, needed);
    // One byte stays reserved for the NUL; growing first keeps this subtraction from wrapping when
    // the capacity is 0.
    size_t piece = input->chunk_data_capacity - 1 - filled;
    if (piece > length - filled)
      piece = length - filled;
    read_input(reader, input, input->chunk_data + filled, piece);
    *crc = chunk_crc(*crc, input->chunk_data + filled, piece);
    filled += piece;
  }
  input->chunk_data[length] = '\0';
  return input->chunk_data;
}

bool read_crc_matches(png_structp reader, png_input *input, uint32_t crc) {
  unsigned char stored[CHUNK_CRC_SIZE];
  read_input(reader, input, stored, sizeof stored);
  return read_be32(stored) == crc;
}

void release_png_input(png_input *input) {
  free(input->chunk_data);
  input->chunk_data = nullptr;
  input->chunk_data_capacity = 0;
}
