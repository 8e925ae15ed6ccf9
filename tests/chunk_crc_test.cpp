// Every CRC-32 method this processor supports against zlib's crc32_z: random data
// at every start alignment, lengths across the folding block and register sizes
// (0, tails of 1 to 15 bytes, the 64- and 256-byte thresholds) and continued CRCs.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "png_reading/chunk_crc.h"

namespace {

const crc_method METHODS[] = {CRC_ZLIB, CRC_PCLMUL, CRC_VPCLMUL256};
const char *const METHOD_NAMES[] = {"zlib", "PCLMULQDQ", "VPCLMULQDQ/AVX2"};

uint32_t zlib_crc(uint32_t crc, const unsigned char *bytes, size_t length) {
  return (uint32_t)crc32_z(crc, bytes, length);
}

std::vector<unsigned char> random_bytes(size_t length) {
  std::mt19937 generator(20261222);
  std::vector<unsigned char> bytes(length);
  for (unsigned char &byte : bytes)
    byte = (unsigned char)generator();
  return bytes;
}

TEST(ChunkCrc, KnownValue) {
  const std::string check = "123456789"; // the CRC-32 check value
  for (crc_method method : METHODS) {
    if (method <= best_crc_method()) {
      EXPECT_EQ(chunk_crc_by(method, 0, check.data(), check.size()), 0xCBF43926u)
          << METHOD_NAMES[method];
    }
  }
  EXPECT_EQ(chunk_crc(0, "IEND", 4), 0xAE426082u);
}

TEST(ChunkCrc, MatchesZlibOnRandomData) {
  const std::vector<unsigned char> data = random_bytes(70000);
  std::mt19937 generator(7);
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 600; ++length)
    lengths.push_back(length);
  for (size_t length : {1023, 1024, 1025, 4096 + 15, 65536, 65536 + 255, 69000})
    lengths.push_back(length);
  for (crc_method method : METHODS) {
    if (method > best_crc_method()) {
      printf("this processor has no %s; not tested\n", METHOD_NAMES[method]);
      continue;
    }
    int mismatches = 0;
    for (size_t offset = 0; offset < 32; ++offset) {
      for (size_t length : lengths) {
        if (offset + length > data.size())
          continue;
        uint32_t start = offset % 3 == 0 ? 0 : (uint32_t)generator();
        uint32_t expected = zlib_crc(start, data.data() + offset, length);
        if (chunk_crc_by(method, start, data.data() + offset, length) != expected &&
            ++mismatches <= 5)
          ADD_FAILURE() << METHOD_NAMES[method] << ": offset " << offset << ", length "
                        << length;
      }
    }
    EXPECT_EQ(mismatches, 0) << METHOD_NAMES[method];
  }
}

// A CRC taken in pieces, as the skip loop takes it buffer by buffer, is the CRC of
// the whole.
TEST(ChunkCrc, PiecesContinueTheWhole) {
  const std::vector<unsigned char> data = random_bytes(300000);
  const uint32_t whole = zlib_crc(0, data.data(), data.size());
  std::mt19937 generator(11);
  for (int trial = 0; trial < 20; ++trial) {
    uint32_t crc = 0;
    size_t at = 0;
    while (at < data.size()) {
      size_t piece = generator() % 70000;
      if (piece > data.size() - at)
        piece = data.size() - at;
      crc = chunk_crc(crc, data.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(crc, whole) << "trial " << trial;
  }
}

} // namespace
