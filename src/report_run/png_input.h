// The run's view of the input: libpng's read callback, and the reads, skips and
// CRC checks of the post-image scan. All failures leave through png_error.
#ifndef TAVELIN_PNG_INPUT_H
#define TAVELIN_PNG_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <png.h>

// Skipped chunk data passes through this buffer; memory does not grow with the image.
constexpr size_t SKIP_BUFFER_SIZE = 8192;

// A chunk header as laid out in the file: length, then type.
constexpr size_t CHUNK_HEADER_SIZE = 8;
constexpr size_t CHUNK_CRC_SIZE = 4;

struct png_input {
  FILE *stream;
  // Copy of libpng's most recent read when it was at most 8 bytes: a chunk header
  // or a CRC. It tells the run the first IDAT's length and a chunk's stored CRC.
  unsigned char last_read[CHUNK_HEADER_SIZE];
  size_t last_read_length;
  // Reused buffer for the data of text chunks after the image data.
  unsigned char *chunk_data;
  size_t chunk_data_capacity;
  unsigned char skip_buffer[SKIP_BUFFER_SIZE];
};

// Gives libpng the input; libpng then reads through png_input_read.
void attach_png_input(png_structp reader, png_input *input);

// libpng's read callback.
void png_input_read(png_structp reader, png_bytep bytes, size_t length);

// Reads exactly length bytes or fails with libpng's "Read Error".
void read_input(png_structp reader, png_input *input, void *bytes, size_t length);

// Reads and discards length bytes, folding them into crc; returns the new crc.
uint32_t skip_input(png_structp reader, png_input *input, uint32_t length, uint32_t crc);

// Reads a chunk's data into input->chunk_data, NUL-terminated, folding it into *crc.
// The buffer grows only as the data actually arrives, whatever the declared length.
unsigned char *read_chunk_data(png_structp reader, png_input *input, uint32_t length,
                               uint32_t *crc);

// Reads the 4-byte CRC that follows a chunk's data and compares it with crc.
bool read_crc_matches(png_structp reader, png_input *input, uint32_t crc);

uint32_t chunk_crc(uint32_t crc, const void *bytes, size_t length);

inline uint32_t read_be32(const unsigned char *bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
         (uint32_t)bytes[3];
}

void release_png_input(png_input *input);

#endif
