// CRC-32 by folding: the data is cut into 128-bit blocks, and a running remainder
// is carried forward over a fixed distance by two carry-less multiplications with
// x^(distance+-32) mod P, independently in several registers so that the
// multiplier never waits. At the end the registers are folded into one and a
// Barrett reduction gives the 32-bit CRC. The bits are reflected throughout, as
// the CRC of PNG and zlib is; the constants below are derived from the polynomial
// at compile time. The tail of fewer than 16 bytes goes byte by byte through a
// table, and so do inputs too short to fold where the processor cannot fold.
#include "chunk_crc.h"

#include <atomic>

#include <zlib.h>

// The processor's features come from glibc (2.33 and later), which has read them
// at start-up already.
#if (defined(__x86_64__) || defined(__i386__)) &&                                        \
    (defined(__GNUC__) || defined(__clang__)) && __has_include(<sys/platform/x86.h>)
#define TAVELIN_CRC_FOLDING 1
#include <immintrin.h>
#if defined(__clang__)
// The header is written in C; clang's C++ knows no _Bool, g++ takes it as bool.
#define _Bool bool // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

static uint32_t zlib_crc(uint32_t crc, const unsigned char *bytes, size_t length) {
  return (uint32_t)crc32_z(crc, bytes, length);
}

namespace {

constexpr uint32_t REFLECTED_POLYNOMIAL = 0xEDB88320;

struct byte_table {
  uint32_t entries[256];
};

constexpr byte_table make_byte_table() {
  byte_table table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ ((crc & 1) != 0 ? REFLECTED_POLYNOMIAL : 0);
    table.entries[byte] = crc;
  }
  return table;
}

// Read-only data: nothing is built at run time.
constexpr byte_table BYTE_TABLE = make_byte_table();
static_assert(BYTE_TABLE.entries[1] == 0x77073096 &&
              BYTE_TABLE.entries[255] == 0x2D02EF8D);

} // namespace

// A few bytes, as the tail of the folding leaves them and as small chunks hold
// them: a call into zlib costs more than the bytes themselves.
static uint32_t table_crc(uint32_t crc, const unsigned char *bytes, size_t length) {
  crc = ~crc;
  for (size_t i = 0; i < length; ++i)
    crc = (crc >> 8) ^ BYTE_TABLE.entries[(crc ^ bytes[i]) & 0xff];
  return ~crc;
}

// Inputs this short go through the table rather than zlib.
constexpr size_t TABLE_CRC_MOST = 64;

static uint32_t short_or_zlib_crc(uint32_t crc, const unsigned char *bytes,
                                  size_t length) {
  return length < TABLE_CRC_MOST ? table_crc(crc, bytes, length)
                                 : zlib_crc(crc, bytes, length);
}

#ifdef TAVELIN_CRC_FOLDING

namespace {

constexpr uint64_t CRC_POLYNOMIAL = 0x104C11DB7; // x^32 + ... + 1, normal bit order

// x^n mod P, in normal bit order.
constexpr uint32_t x_power_mod_p(unsigned n) {
  uint64_t remainder = 1;
  for (unsigned i = 0; i < n; ++i) {
    remainder <<= 1;
    if (remainder & (uint64_t{1} << 32))
      remainder ^= CRC_POLYNOMIAL;
  }
  return (uint32_t)remainder;
}

constexpr uint32_t reflect32(uint32_t value) {
  uint32_t reflected = 0;
  for (int i = 0; i < 32; ++i)
    if (value & (uint32_t{1} << i))
      reflected |= uint32_t{1} << (31 - i);
  return reflected;
}

// The multiplier for x^n in the reflected domain; the shift makes up for the
// product of two reflected 64-bit values being one bit short.
constexpr uint64_t fold_constant(unsigned n) {
  return uint64_t{reflect32(x_power_mod_p(n))} << 1;
}

// Carrying a 128-bit block forward over distance bits: its low half is multiplied
// by x^(distance+32) mod P, its high half by x^(distance-32) mod P.
struct fold_pair {
  uint64_t low, high;
};
constexpr fold_pair fold_over(unsigned distance) {
  return {fold_constant(distance + 32), fold_constant(distance - 32)};
}

constexpr fold_pair FOLD_128 = fold_over(128);
constexpr fold_pair FOLD_256 = fold_over(256);
constexpr fold_pair FOLD_512 = fold_over(512);
constexpr fold_pair FOLD_2048 = fold_over(2048);
constexpr uint64_t FOLD_64 = fold_constant(64);
// Barrett reduction: P itself and floor(x^64 / P), both reflected (33 bits).
constexpr uint64_t BARRETT_P = 0x1DB710641;
constexpr uint64_t BARRETT_MU = 0x1F7011641;

// The published constants of the 128-bit folding method, as a check on the
// derivation.
static_assert(FOLD_128.low == 0x1751997d0 && FOLD_128.high == 0x0ccaa009e);
static_assert(FOLD_512.low == 0x154442bd4 && FOLD_512.high == 0x1c6e41596);
static_assert(FOLD_64 == 0x163cd6124);

#define TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
#define TARGET_VPCLMUL __attribute__((target("pclmul,sse4.1,avx2,vpclmulqdq")))

TARGET_PCLMUL inline __m128i fold_constants(fold_pair pair) {
  return _mm_set_epi64x((long long)pair.high, (long long)pair.low);
}

TARGET_PCLMUL inline __m128i fold_block(__m128i block, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00),
                       _mm_clmulepi64_si128(block, constants, 0x11));
}

TARGET_PCLMUL inline __m128i load_block(const unsigned char *bytes) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
}

// Folds the remaining whole 16-byte blocks into x, then reduces x to the CRC
// register. Returns the register (not yet inverted).
TARGET_PCLMUL inline uint32_t finish_folding(__m128i x, const unsigned char *bytes,
                                             size_t blocks) {
  const __m128i fold_128 = fold_constants(FOLD_128);
  for (; blocks > 0; --blocks, bytes += 16)
    x = _mm_xor_si128(fold_block(x, fold_128), load_block(bytes));

  const __m128i low_32_bits = _mm_set_epi32(0, 0, 0, -1);
  // 128 to 96 bits: the low half moves over 64 bits.
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, fold_128, 0x10));
  // 96 to 64 bits.
  x = _mm_xor_si128(_mm_srli_si128(x, 4),
                    _mm_clmulepi64_si128(_mm_and_si128(x, low_32_bits),
                                         _mm_set_epi64x(0, (long long)FOLD_64), 0x00));
  // 64 to 32 bits.
  const __m128i barrett = _mm_set_epi64x((long long)BARRETT_MU, (long long)BARRETT_P);
  __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(x, low_32_bits), barrett, 0x10);
  __m128i product =
      _mm_clmulepi64_si128(_mm_and_si128(quotient, low_32_bits), barrett, 0x00);
  return (uint32_t)_mm_extract_epi32(_mm_xor_si128(x, product), 1);
}

// length >= 64. Returns the CRC after the whole 16-byte blocks; *done tells how
// many bytes that is.
TARGET_PCLMUL uint32_t pclmul_crc(uint32_t crc, const unsigned char *bytes, size_t length,
                                  size_t *done) {
  size_t blocks = length / 16;
  *done = blocks * 16;
  __m128i x0 = _mm_xor_si128(load_block(bytes), _mm_cvtsi32_si128((int)~crc));
  __m128i x1 = load_block(bytes + 16);
  __m128i x2 = load_block(bytes + 32);
  __m128i x3 = load_block(bytes + 48);
  bytes += 64;
  blocks -= 4;
  const __m128i fold_512 = fold_constants(FOLD_512);
  for (; blocks >= 4; blocks -= 4, bytes += 64) {
    x0 = _mm_xor_si128(fold_block(x0, fold_512), load_block(bytes));
    x1 = _mm_xor_si128(fold_block(x1, fold_512), load_block(bytes + 16));
    x2 = _mm_xor_si128(fold_block(x2, fold_512), load_block(bytes + 32));
    x3 = _mm_xor_si128(fold_block(x3, fold_512), load_block(bytes + 48));
  }
  const __m128i fold_128 = fold_constants(FOLD_128);
  __m128i x = _mm_xor_si128(fold_block(x0, fold_128), x1);
  x = _mm_xor_si128(fold_block(x, fold_128), x2);
  x = _mm_xor_si128(fold_block(x, fold_128), x3);
  return ~finish_folding(x, bytes, blocks);
}

// 16 <= length < 64: the whole 16-byte blocks folded one at a time.
TARGET_PCLMUL uint32_t pclmul_short_crc(uint32_t crc, const unsigned char *bytes,
                                        size_t length, size_t *done) {
  size_t blocks = length / 16;
  *done = blocks * 16;
  __m128i x = _mm_xor_si128(load_block(bytes), _mm_cvtsi32_si128((int)~crc));
  return ~finish_folding(x, bytes + 16, blocks - 1);
}

TARGET_VPCLMUL inline __m256i fold_lanes(__m256i lanes, __m256i constants) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(lanes, constants, 0x00),
                          _mm256_clmulepi64_epi128(lanes, constants, 0x11));
}

TARGET_VPCLMUL inline __m256i load_lanes(const unsigned char *bytes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes));
}

TARGET_VPCLMUL inline __m256i lane_constants(fold_pair pair) {
  return _mm256_set_epi64x((long long)pair.high, (long long)pair.low,
                           (long long)pair.high, (long long)pair.low);
}

// Eight 256-bit registers in flight: 256 bytes per round. length >= 256.
TARGET_VPCLMUL uint32_t vpclmul256_crc(uint32_t crc, const unsigned char *bytes,
                                       size_t length, size_t *done) {
  size_t blocks = length / 16;
  *done = blocks * 16;
  __m256i y[8];
  for (size_t i = 0; i < 8; ++i)
    y[i] = load_lanes(bytes + 32 * i);
  y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128((int)~crc)));
  bytes += 256;
  blocks -= 16;
  const __m256i fold_2048 = lane_constants(FOLD_2048);
  for (; blocks >= 16; blocks -= 16, bytes += 256)
    for (size_t i = 0; i < 8; ++i)
      y[i] = _mm256_xor_si256(fold_lanes(y[i], fold_2048), load_lanes(bytes + 32 * i));

  const __m256i fold_256 = lane_constants(FOLD_256);
  __m256i folded = y[0];
  for (int i = 1; i < 8; ++i)
    folded = _mm256_xor_si256(fold_lanes(folded, fold_256), y[i]);
  __m128i x =
      _mm_xor_si128(fold_block(_mm256_castsi256_si128(folded), fold_constants(FOLD_128)),
                    _mm256_extracti128_si256(folded, 1));
  return ~finish_folding(x, bytes, blocks);
}

// No CPUID here: under a hypervisor every CPUID instruction is a trip out of the
// virtual machine, and a handful of them cost a report on a small image a tenth
// of its time.
bool cpu_has_pclmul() {
  return CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE4_1);
}

bool cpu_has_vpclmul256() {
  return cpu_has_pclmul() && CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(VPCLMULQDQ);
}

} // namespace

crc_method best_crc_method() {
  // Decided on first use; constant-initialised, so no code runs before main. The
  // workers of a batch may all decide at once, and they decide alike.
  static std::atomic<int> decided{0}; // 0: not yet, else method + 1
  int method = decided.load(std::memory_order_relaxed);
  if (method == 0) {
    method = 1 + (cpu_has_vpclmul256() ? CRC_VPCLMUL256
                  : cpu_has_pclmul()   ? CRC_PCLMUL
                                       : CRC_ZLIB);
    decided.store(method, std::memory_order_relaxed);
  }
  return (crc_method)(method - 1);
}

uint32_t chunk_crc_by(crc_method method, uint32_t crc, const void *bytes, size_t length) {
  const auto *data = static_cast<const unsigned char *>(bytes);
  size_t done = 0;
  if (method == CRC_ZLIB)
    return short_or_zlib_crc(crc, data, length);
  if (method == CRC_VPCLMUL256 && length >= 256)
    crc = vpclmul256_crc(crc, data, length, &done);
  else if (length >= 64)
    crc = pclmul_crc(crc, data, length, &done);
  else if (length >= 16)
    crc = pclmul_short_crc(crc, data, length, &done);
  return table_crc(crc, data + done, length - done);
}

#else // no carry-less multiplication here

crc_method best_crc_method() {
  return CRC_ZLIB;
}

uint32_t chunk_crc_by(crc_method, uint32_t crc, const void *bytes, size_t length) {
  return short_or_zlib_crc(crc, static_cast<const unsigned char *>(bytes), length);
}

#endif

uint32_t chunk_crc(uint32_t crc, const void *bytes, size_t length) {
  return chunk_crc_by(best_crc_method(), crc, bytes, length);
}
