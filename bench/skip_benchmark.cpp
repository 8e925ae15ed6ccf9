// Micro-benchmarks of the skip-and-verify loop, in bytes per second:
//   Crc/<method>/<size>     chunk_crc on data in the cache, by method (and
//                           libdeflate's crc32 when it is available, for comparison)
//   SkipAndVerify           tavelin's own skip_input over the large file
//   ReadCrc/<buffer>        read(2) into a buffer of that size, CRC in place
//   MmapCrc/<window>        the file mapped window by window (0: all at once), CRC
//                           on the mapping
// The file is TAVELIN_BENCH_FILE (default /var/tmp/tavelin-bench/large.png), in the
// page cache (the bench script reads it once first).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "png_reading/chunk_crc.h"
#include "png_reading/png_input.h"

#ifdef TAVELIN_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

const char *bench_file() {
  const char *name = getenv("TAVELIN_BENCH_FILE");
  return name ? name : "/var/tmp/tavelin-bench/large.png";
}

size_t file_size(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 ? (size_t)status.st_size : 0;
}

std::vector<unsigned char> random_bytes(size_t length) {
  std::vector<unsigned char> bytes(length);
  uint32_t state = 12345;
  for (unsigned char &byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = (unsigned char)(state >> 16);
  }
  return bytes;
}

void Crc(benchmark::State &state) {
  auto method = (crc_method)state.range(0);
  if (method > best_crc_method()) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  std::vector<unsigned char> data = random_bytes((size_t)state.range(1));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = chunk_crc_by(method, crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(1));
}
BENCHMARK(Crc)->ArgsProduct({{CRC_ZLIB, CRC_PCLMUL, CRC_VPCLMUL256}, {64, 4096, 65536}});

#ifdef TAVELIN_BENCH_LIBDEFLATE
void CrcLibdeflate(benchmark::State &state) {
  std::vector<unsigned char> data = random_bytes((size_t)state.range(0));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = libdeflate_crc32(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(CrcLibdeflate)->Arg(64)->Arg(4096)->Arg(65536);
#endif

// The run's own loop: the whole file skipped as if it were one chunk's data.
void SkipAndVerify(benchmark::State &state) {
  size_t total = 0;
  for (auto _ : state) {
    int fd = open(bench_file(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("no benchmark file");
      return;
    }
    total = file_size(fd);
    png_input input{};
    read_failure failure{};
    uint32_t crc = 0;
    if (attach_png_input(&input, nullptr, fd, true, nullptr, &failure) != READ_OK ||
        skip_input(&input, (uint32_t)total, &crc) != READ_OK)
      state.SkipWithError("read error");
    benchmark::DoNotOptimize(crc);
    release_png_input(&input);
    close(fd);
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * total));
}
BENCHMARK(SkipAndVerify)->Unit(benchmark::kMillisecond);

void ReadCrc(benchmark::State &state) {
  size_t buffer_size = (size_t)state.range(0);
  auto *buffer = static_cast<unsigned char *>(aligned_alloc(4096, buffer_size));
  size_t total = 0;
  for (auto _ : state) {
    int fd = open(bench_file(), O_RDONLY);
    total = file_size(fd);
    uint32_t crc = 0;
    ssize_t n;
    while ((n = read(fd, buffer, buffer_size)) > 0)
      crc = chunk_crc(crc, buffer, (size_t)n);
    benchmark::DoNotOptimize(crc);
    close(fd);
  }
  free(buffer);
  state.SetBytesProcessed((int64_t)(state.iterations() * total));
}
BENCHMARK(ReadCrc)
    ->RangeMultiplier(2)
    ->Range(16 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond);

void MmapCrc(benchmark::State &state) {
  size_t window = (size_t)state.range(0);
  size_t total = 0;
  for (auto _ : state) {
    int fd = open(bench_file(), O_RDONLY);
    total = file_size(fd);
    size_t step = window ? window : total;
    uint32_t crc = 0;
    for (size_t at = 0; at < total; at += step) {
      size_t length = total - at < step ? total - at : step;
      void *mapped = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, (off_t)at);
      if (mapped == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        break;
      }
      crc = chunk_crc(crc, mapped, length);
      munmap(mapped, length);
    }
    benchmark::DoNotOptimize(crc);
    close(fd);
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * total));
}
BENCHMARK(MmapCrc)->Arg(64 << 10)->Arg(2 << 20)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
