// The CRCs of long image-data chunks, taken by several threads at once. A walk of
// the chunk headers (one read of 12 bytes per chunk: the stored CRC and the next
// header) finds the chunks ahead; the threads then read pieces of them with pread
// into buffers of their own and take each piece's CRC, and the run's thread joins
// the pieces' CRCs chunk by chunk (zlib's crc32_combine). Only chunks whose every
// piece was read whole and whose CRC matches are passed over: the sequential skip
// takes over from the start of the first other chunk, so that a bad CRC, a short
// or failing read and a file that shrinks meanwhile end the run as they would
// without the threads.
//
// Only a regular file with a descriptor is read this way: a pipe cannot be read
// at an offset, and anything else might not give the same bytes twice.
#ifndef TAVELIN_PARALLEL_CRC_H
#define TAVELIN_PARALLEL_CRC_H

#include <cstdint>

#include "chunk_header.h"
#include "png_input.h"

struct parallel_crc_settings {
  unsigned most_threads; // the run's own thread among them; 0 or 1: no threads
  // IDAT chunks shorter than this are left to the sequential skip: the walk,
  // one read of 12 bytes per chunk on the run's thread alone, costs more than the
  // threads save on chunks of 16 KiB and less on chunks of 64 KiB.
  uint32_t long_chunk_length;
  // Threads are started only for a walk that found this much data in long chunks.
  uint64_t least_walked_length;
  uint32_t piece_length; // what a thread reads and checks at a time
  // The pieces of one walk (each chunk is one piece or more): the memory taken.
  uint32_t window_pieces;
  // For tests: called after each walk that starts threads, before any piece is
  // read, so that the file can be changed in between.
  void (*walked)(void *context);
  void *walked_context;
};

// A single run, one image per process, has the processors to itself: eight
// threads (fewer on fewer processors), for a walk of at least 4 MiB in chunks of
// at least 64 KiB. Against four, eight took the 351 MB image from 0.70 to 0.43
// times dd for 9 % more processor time, and 276 KiB more touched memory.
constexpr parallel_crc_settings SINGLE_RUN_PARALLEL_CRC = {
    8, 64 * 1024, 4 * 1024 * 1024, 256 * 1024, 2048, nullptr, nullptr};

struct walked_chunk;
struct crc_piece;

// The state of one image's skip; plain data, set up by begin_parallel_skip.
struct parallel_skip {
  parallel_crc_settings settings;
  bool checked_input; // whether input may be read at offsets has been decided
  bool unusable;      // no threads, no regular file, or no memory for them
  unsigned threads;
  uint64_t origin; // the file offset of the input's stream position 0
  // The file offset up to which chunks were walked and left to the sequential
  // skip, too few to pay for the threads; they are not walked again.
  uint64_t walked_until;
  walked_chunk *chunks;   // window_pieces of them
  crc_piece *pieces;      // window_pieces
  unsigned char *buffers; // INPUT_BUFFER_SIZE for each thread beside the run's
  uint64_t passed_chunks; // chunks passed over with their CRCs checked
  uint64_t passed_length; // and their data
};

void begin_parallel_skip(parallel_skip *skip, const parallel_crc_settings &settings);

// *chunk is an image-data chunk whose header has been read and none of its data.
// Passes over it and the long IDAT chunks after it whose CRCs the threads find
// right, as far as one walk reaches, and leaves *chunk and the input at the first
// chunk not passed: its header read, none of its data. Leaves both as they are
// when the threads would not pay.
void skip_checked_image_data(parallel_skip *skip, png_input *input, chunk_header *chunk);

// Frees what the skip allocated.
void end_parallel_skip(parallel_skip *skip);

#endif
