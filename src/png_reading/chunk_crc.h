// The CRC-32 of chunk types and data (ISO 3309, as PNG and zlib define it). Every
// CRC of the run is computed here: skipped image data is most of the work of a
// report on a large image, so the CRC runs on carry-less multiplication where the
// processor has it, and on zlib's crc32 elsewhere.
#ifndef TAVELIN_CHUNK_CRC_H
#define TAVELIN_CHUNK_CRC_H

#include <cstddef>
#include <cstdint>

// Continues crc (0 to start) over length bytes, like zlib's crc32_z.
uint32_t chunk_crc(uint32_t crc, const void *bytes, size_t length);

// The ways chunk_crc can compute the CRC, fastest last.
enum crc_method {
  CRC_ZLIB,      // zlib's crc32_z
  CRC_PCLMUL,    // 128-bit folding with PCLMULQDQ
  CRC_VPCLMUL256 // 256-bit folding with VPCLMULQDQ on AVX2 registers
};

// The fastest method this processor (and its operating system) supports; the one
// chunk_crc uses.
crc_method best_crc_method();

// chunk_crc by a given method, which must be supported; for tests and benchmarks.
uint32_t chunk_crc_by(crc_method method, uint32_t crc, const void *bytes, size_t length);

#endif
