// The CRCs of long image-data chunks taken by threads, against the sequential
// skip: images with one long chunk, with one longer than a walk holds, with many
// long and short ones over several walks; a CRC error in the first, a middle and
// the last piece of a chunk and in the stored CRC; files cut inside a piece, a
// stored CRC and a header; files that shrink after the walk, while the threads
// read; an input that starts past other bytes. Each run must end exactly as the
// sequential one: report, messages, status and where the input is left.
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/program_identity.h"
#include "png_builder.h"
#include "png_reading/chunk_types.h"
#include "png_reading/parallel_crc.h"
#include "report_run/report_run.h"
#include "run_process.h"

namespace {

// Small pieces and walks, so that small images cross every boundary.
constexpr uint32_t TEST_PIECE = 16 * 1024;
constexpr uint32_t TEST_WINDOW_PIECES = 16;

parallel_crc_settings small_settings(void (*walked)(void *) = nullptr,
                                     void *context = nullptr) {
  return parallel_crc_settings{
      4, TEST_PIECE, 64 * 1024, TEST_PIECE, TEST_WINDOW_PIECES, walked, context};
}

bool threads_can_run() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

std::string random_bytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i += 4) {
    uint32_t word = generator();
    memcpy(&bytes[i], &word, length - i < 4 ? length - i : 4);
  }
  return bytes;
}

// An image whose image data is IDAT chunks of the given lengths (random bytes:
// the run never inflates them), with text on both sides, and bytes after IEND
// that the run must leave unread.
struct test_image {
  std::string bytes;
  std::vector<size_t> data_at; // of each IDAT, in bytes
  std::vector<uint32_t> lengths;
};

const char TRAILER[] = "bytes after the image";

test_image image_of(const std::vector<uint32_t> &lengths) {
  test_image image;
  png_builder png = png_start();
  png.text("Before", "kept");
  for (size_t i = 0; i < lengths.size(); ++i) {
    image.data_at.push_back(png.bytes.size() + 8);
    png.chunk("IDAT", random_bytes(lengths[i], (uint32_t)i + 1));
  }
  png.text("After", "kept too").iend().raw(TRAILER);
  image.bytes = png.bytes;
  image.lengths = lengths;
  return image;
}

const std::vector<uint32_t> ONE_CHUNK = {200000};     // 13 pieces, one walk
const std::vector<uint32_t> ONE_BIG_CHUNK = {300000}; // more pieces than a walk holds
const std::vector<uint32_t> MANY_CHUNKS = {30000, 70000, 16384, 52000, 1000,  65536,
                                           81927, 40000, 24000, 99999, 16400, 5000};

struct run_outcome {
  std::string out, err;
  int status;
  off_t position; // of the input, once the run has closed it
};

// Runs a report in process on the file at path, its descriptor standing at start,
// as a shell would hand it over on standard input.
run_outcome run_on_file(const std::string &path, off_t start,
                        const parallel_crc_settings &settings) {
  program_name = "tavelin";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  lseek(fd, start, SEEK_SET);
  int watch = dup(fd); // shares the file offset
  report_request request{};
  request.in = nullptr;
  request.in_fd = fd;
  request.input_name = "stdin";
  request.format = OUTPUT_TEXT;
  request.all = 1;
  request.text_limit = NO_TEXT_LIMIT;
  request.directory_fd = AT_FDCWD;
  request.parallel_crc = settings;
  output_buffer report{}, messages{};
  run_outcome outcome;
  outcome.status = run_report(request, &report, &messages); // closes fd
  outcome.out.assign(report.bytes != nullptr ? report.bytes : "", report.length);
  outcome.err.assign(messages.bytes != nullptr ? messages.bytes : "", messages.length);
  release_buffer(&report);
  release_buffer(&messages);
  outcome.position = lseek(watch, 0, SEEK_CUR);
  close(watch);
  return outcome;
}

void expect_same_outcome(const run_outcome &threaded, const run_outcome &sequential,
                         const std::string &label, bool compare_position = true) {
  EXPECT_EQ(threaded.out, sequential.out) << label;
  EXPECT_EQ(threaded.err, sequential.err) << label;
  EXPECT_EQ(threaded.status, sequential.status) << label;
  if (compare_position) {
    EXPECT_EQ(threaded.position, sequential.position) << label;
  }
}

enum damage_kind {
  SOUND,
  FLIP_DATA_BYTE, // at offset within the chunk's data
  FLIP_STORED_CRC,
  CUT_BEFORE_RUN, // the file ends at offset from the chunk's data
  SHRINK_AFTER_WALK,
};

struct damage_case {
  const char *label;
  const std::vector<uint32_t> *lengths;
  damage_kind damage;
  size_t chunk;
  size_t offset;    // from the chunk's data; the chunk's length + n is past it
  size_t prefix;    // bytes before the image on the input
  int status;       // the sequential run's, as a check on the case itself
  bool threads_run; // false when the walk finds too little to read
};

struct shrink_hook {
  std::string path;
  off_t length;
  int walks;
};

void shrink_file(void *context) {
  auto *hook = static_cast<shrink_hook *>(context);
  if (hook->walks++ == 0 && hook->length >= 0) {
    EXPECT_EQ(truncate(hook->path.c_str(), hook->length), 0);
  }
}

const damage_case DAMAGE_CASES[] = {
    {"one long chunk", &ONE_CHUNK, SOUND, 0, 0, 0, 0, true},
    {"one chunk longer than a walk holds", &ONE_BIG_CHUNK, SOUND, 0, 0, 0, 0, true},
    {"many chunks over several walks, short ones between", &MANY_CHUNKS, SOUND, 0, 0, 0,
     0, true},
    {"an input that starts past other bytes", &MANY_CHUNKS, SOUND, 0, 0, 777, 0, true},
    {"CRC error in the first piece", &ONE_CHUNK, FLIP_DATA_BYTE, 0, 10, 0, 1, true},
    {"CRC error in a middle piece", &ONE_CHUNK, FLIP_DATA_BYTE, 0, 6 * TEST_PIECE + 3, 0,
     1, true},
    {"CRC error in the last piece", &ONE_CHUNK, FLIP_DATA_BYTE, 0, 200000 - 1, 0, 1,
     true},
    {"CRC error in a middle piece of a chunk longer than a walk", &ONE_BIG_CHUNK,
     FLIP_DATA_BYTE, 0, 150000, 0, 1, true},
    {"CRC error in the first chunk of many", &MANY_CHUNKS, FLIP_DATA_BYTE, 0, 29999, 0, 1,
     true},
    {"CRC error in a middle chunk", &MANY_CHUNKS, FLIP_DATA_BYTE, 6, 2 * TEST_PIECE + 1,
     0, 1, true},
    {"CRC error in the last long chunk", &MANY_CHUNKS, FLIP_DATA_BYTE, 10, 16399, 0, 1,
     true},
    {"CRC error behind bytes before the image", &MANY_CHUNKS, FLIP_DATA_BYTE, 7, 100,
     4096, 1, true},
    {"stored CRC wrong", &MANY_CHUNKS, FLIP_STORED_CRC, 5, 0, 0, 1, true},
    {"cut inside a piece", &MANY_CHUNKS, CUT_BEFORE_RUN, 6, 20000, 0, 1, true},
    {"cut inside a stored CRC", &MANY_CHUNKS, CUT_BEFORE_RUN, 3, 52000 + 2, 0, 1, true},
    {"cut inside the next header", &MANY_CHUNKS, CUT_BEFORE_RUN, 3, 52000 + 4 + 3, 0, 1,
     true},
    {"cut inside the only chunk", &ONE_CHUNK, CUT_BEFORE_RUN, 0, 150000, 0, 1, false},
    {"shrinks inside a piece while read", &MANY_CHUNKS, SHRINK_AFTER_WALK, 1, 17000, 0, 1,
     true},
    {"shrinks inside a later walk's chunk", &MANY_CHUNKS, SHRINK_AFTER_WALK, 9, 5, 0, 1,
     true},
    {"shrinks inside the only chunk", &ONE_CHUNK, SHRINK_AFTER_WALK, 0, 40000, 0, 1,
     true},
    {"shrinks to its first IDAT's data", &ONE_BIG_CHUNK, SHRINK_AFTER_WALK, 0, 0, 0, 1,
     true},
};

// The image of a case as the sequential run reads it: damaged, cut, or cut where
// the threaded run's file will shrink to.
std::string damaged_bytes(const damage_case &c, const test_image &image) {
  std::string bytes = std::string(c.prefix, 'p') + image.bytes;
  size_t data_at = c.prefix + image.data_at[c.chunk];
  switch (c.damage) {
  case SOUND:
    break;
  case FLIP_DATA_BYTE:
    bytes[data_at + c.offset] ^= 0x40;
    break;
  case FLIP_STORED_CRC:
    bytes[data_at + image.lengths[c.chunk] + 1] ^= 0x01;
    break;
  case CUT_BEFORE_RUN:
  case SHRINK_AFTER_WALK:
    bytes.resize(data_at + c.offset);
    break;
  }
  return bytes;
}

TEST(ParallelCrc, EveryOutcomeAsTheSequentialSkip) {
  if (!threads_can_run())
    GTEST_SKIP() << "one processor: the threads are never started";
  int case_number = 0;
  for (const damage_case &c : DAMAGE_CASES) {
    test_image image = image_of(*c.lengths);
    std::string expected_bytes = damaged_bytes(c, image);
    std::string number = std::to_string(case_number++);
    std::string sequential_path =
        write_scratch_file("sequential-" + number + ".png", expected_bytes);
    run_outcome sequential = run_on_file(sequential_path, (off_t)c.prefix, {});
    ASSERT_EQ(sequential.status, c.status) << c.label << ": " << sequential.err;

    bool shrinks = c.damage == SHRINK_AFTER_WALK;
    std::string threaded_path = write_scratch_file(
        "threaded-" + number + ".png",
        shrinks ? std::string(c.prefix, 'p') + image.bytes : expected_bytes);
    shrink_hook hook{threaded_path, shrinks ? (off_t)expected_bytes.size() : -1, 0};
    run_outcome threaded =
        run_on_file(threaded_path, (off_t)c.prefix, small_settings(shrink_file, &hook));
    EXPECT_EQ(hook.walks > 0, c.threads_run) << c.label << ": walks " << hook.walks;
    // Where a file that shrank meanwhile is left depends on how far it had been
    // read ahead when it shrank.
    expect_same_outcome(threaded, sequential, c.label, !shrinks);
    if (c.damage == SOUND) { // right after IEND
      EXPECT_EQ(sequential.position,
                (off_t)(c.prefix + image.bytes.size() - strlen(TRAILER)))
          << c.label;
    }
  }
}

// A pipe cannot be read at offsets: the skip stays sequential.
TEST(ParallelCrc, APipeStaysSequential) {
  signal(SIGPIPE, SIG_IGN); // the run stops reading at IEND, or at the damage
  test_image image = image_of(MANY_CHUNKS);
  std::string damaged = image.bytes;
  damaged[image.data_at[7] + 40] ^= 1;
  for (const std::string &bytes : {image.bytes, damaged}) {
    std::string path = write_scratch_file("piped.png", bytes);
    run_outcome from_file = run_on_file(path, 0, {});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = write(ends[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0)
          break;
        done += (size_t)n;
      }
      close(ends[1]);
    });
    shrink_hook hook{"", -1, 0};
    program_name = "tavelin";
    report_request request{};
    request.in_fd = ends[0];
    request.input_name = "stdin";
    request.all = 1;
    request.text_limit = NO_TEXT_LIMIT;
    request.directory_fd = AT_FDCWD;
    request.parallel_crc = small_settings(shrink_file, &hook);
    output_buffer report{}, messages{};
    int status = run_report(request, &report, &messages); // closes ends[0]
    writer.join();
    EXPECT_EQ(std::string(report.bytes, report.length), from_file.out);
    EXPECT_EQ(
        std::string(messages.bytes != nullptr ? messages.bytes : "", messages.length),
        from_file.err);
    EXPECT_EQ(status, from_file.status);
    EXPECT_EQ(hook.walks, 0);
    release_buffer(&report);
    release_buffer(&messages);
  }
}

// The skip itself: the input attached at the first IDAT's header, as the header
// read leaves it (its data partly read ahead into the buffer).
struct skip_fixture {
  int fd;
  png_input input;
  read_failure failure;
  chunk_header chunk;
};

void attach_at_first_idat(skip_fixture *f, const std::string &path, size_t header_at) {
  memset(f, 0, sizeof *f);
  f->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(f->fd, 0);
  lseek(f->fd, (off_t)header_at, SEEK_SET);
  ASSERT_EQ(attach_png_input(&f->input, nullptr, f->fd, false, nullptr, &f->failure),
            READ_OK);
  ASSERT_EQ(read_chunk_header(&f->input, &f->chunk), READ_OK);
  ASSERT_EQ(f->chunk.type, chunk_code('I', 'D', 'A', 'T'));
}

void detach(skip_fixture *f) {
  release_png_input(&f->input);
  close(f->fd);
}

// Where the next byte the input gives comes from, in the file.
off_t input_offset(skip_fixture *f) {
  return lseek(f->fd, 0, SEEK_CUR) - (off_t)(f->input.buffer_end - f->input.buffer_start);
}

// One walk over long chunks alone passes exactly the chunks before the first
// damaged one, and leaves the input at that chunk's data, which the sequential
// skip then reads as it would have without the threads.
TEST(ParallelCrc, PassesTheChunksBeforeTheFirstBadOne) {
  if (!threads_can_run())
    GTEST_SKIP() << "one processor: the threads are never started";
  const std::vector<uint32_t> lengths = {70000, 40000, 16384, 99999, 52000, 65536};
  test_image image = image_of(lengths);
  parallel_crc_settings settings = small_settings();
  settings.window_pieces = 64; // every chunk in one walk
  const struct {
    const char *label;
    size_t damaged_chunk; // lengths.size(): none
    size_t offset;
  } cases[] = {
      {"sound", lengths.size(), 0},
      {"first chunk, first byte", 0, 0},
      {"second chunk, last byte", 1, 39999},
      {"a middle piece", 3, 3 * TEST_PIECE + 7},
      {"last chunk", 5, 65535},
  };
  for (const auto &c : cases) {
    std::string bytes = image.bytes;
    if (c.damaged_chunk < lengths.size())
      bytes[image.data_at[c.damaged_chunk] + c.offset] ^= 0x80;
    std::string path = write_scratch_file("skip.png", bytes);
    skip_fixture f;
    attach_at_first_idat(&f, path, image.data_at[0] - 8);
    parallel_skip skip;
    begin_parallel_skip(&skip, settings);
    skip_checked_image_data(&skip, &f.input, &f.chunk);
    EXPECT_EQ(skip.passed_chunks, c.damaged_chunk) << c.label;
    if (c.damaged_chunk < lengths.size()) {
      EXPECT_EQ(input_offset(&f), (off_t)image.data_at[c.damaged_chunk]) << c.label;
      EXPECT_EQ(f.chunk.length, lengths[c.damaged_chunk]) << c.label;
      EXPECT_EQ(skip_chunk(&f.input, &f.chunk), READ_BAD_CRC) << c.label;
    } else { // at the text after the image data
      EXPECT_EQ(f.chunk.type, chunk_code('t', 'E', 'X', 't')) << c.label;
      EXPECT_EQ(input_offset(&f), (off_t)(image.data_at[5] + 65536 + 12)) << c.label;
      EXPECT_EQ(skip_chunk(&f.input, &f.chunk), READ_OK) << c.label;
    }
    end_parallel_skip(&skip);
    detach(&f);
  }
}

// Too little image data to pay for the threads, or short chunks: nothing is read
// and the input is left as it was, read-ahead buffer included.
TEST(ParallelCrc, TooLittleToPayLeavesTheInputAsItWas) {
  test_image image = image_of({40000, 20000, 1000});
  std::string path = write_scratch_file("little.png", image.bytes);
  parallel_crc_settings settings = small_settings();
  settings.least_walked_length = 61000; // the two long chunks hold 60,000 bytes
  parallel_crc_settings short_chunks = small_settings();
  short_chunks.long_chunk_length = 40001;
  for (const parallel_crc_settings &s : {settings, short_chunks}) {
    skip_fixture f;
    attach_at_first_idat(&f, path, image.data_at[0] - 8);
    png_input before = f.input;
    chunk_header chunk_before = f.chunk;
    parallel_skip skip;
    begin_parallel_skip(&skip, s);
    skip_checked_image_data(&skip, &f.input, &f.chunk);
    EXPECT_EQ(skip.passed_chunks, 0u);
    EXPECT_EQ(f.input.buffer_start, before.buffer_start);
    EXPECT_EQ(f.input.buffer_end, before.buffer_end);
    EXPECT_EQ(f.input.read_position, before.read_position);
    EXPECT_EQ(memcmp(&f.chunk, &chunk_before, sizeof f.chunk), 0);
    EXPECT_EQ(input_offset(&f), (off_t)image.data_at[0]);
    end_parallel_skip(&skip);
    detach(&f);
  }
}

// The settings of a single run: 4 MiB in chunks of 1 MiB start the threads once,
// and the run ends as the sequential one does, sound or damaged.
TEST(ParallelCrc, SingleRunSettingsOnAFiveMebibyteImage) {
  if (!threads_can_run())
    GTEST_SKIP() << "one processor: the threads are never started";
  const std::vector<uint32_t> lengths = {1 << 20, 1 << 20, 1 << 20,
                                         1 << 20, 1 << 20, 12345};
  test_image image = image_of(lengths);
  std::string damaged = image.bytes;
  damaged[image.data_at[3] + 500000] ^= 4;
  for (const std::string &bytes : {image.bytes, damaged}) {
    std::string path = write_scratch_file("five.png", bytes);
    shrink_hook hook{path, -1, 0};
    parallel_crc_settings settings = SINGLE_RUN_PARALLEL_CRC;
    settings.walked = shrink_file;
    settings.walked_context = &hook;
    run_outcome threaded = run_on_file(path, 0, settings);
    run_outcome sequential = run_on_file(path, 0, {});
    EXPECT_EQ(hook.walks, 1);
    expect_same_outcome(threaded, sequential, bytes == damaged ? "damaged" : "sound");
  }
}

// The built tool, on a file given on standard input, checks with threads; through
// a pipe, without. Both report alike, and the file is left right after the last
// byte consumed for whoever reads it next: after IEND, or after the CRC that did
// not match.
TEST(ParallelCrc, TheToolOnAFileAndThroughAPipe) {
  const std::vector<uint32_t> lengths = {1 << 20, 1 << 20, 1 << 20, 1 << 20, 3 << 19};
  test_image image = image_of(lengths);
  std::string damaged = image.bytes;
  damaged[image.data_at[2] + 700000] ^= 2;
  const struct {
    const char *label;
    std::string bytes;
    std::string status;
    size_t left; // bytes after the run
  } cases[] = {
      {"sound", image.bytes, "status 0", strlen(TRAILER)},
      {"damaged", damaged, "status 1",
       image.bytes.size() - (image.data_at[2] + lengths[2] + 4)},
      {"cut", image.bytes.substr(0, image.data_at[4] + 1000), "status 1", 0},
  };
  const std::string script = "\"$0\" --all; echo \"status $?\"";
  for (const auto &c : cases) {
    std::string path = write_scratch_file("tool.png", c.bytes);
    process_result from_file = run_command(
        {"sh", "-c", "{ " + script + "; wc -c; } <\"$1\"", TAVELIN_BINARY, path});
    process_result through_pipe =
        run_command({"sh", "-c", "cat \"$1\" | { " + script + "; cat >/dev/null; }",
                     TAVELIN_BINARY, path});
    EXPECT_EQ(from_file.out, through_pipe.out + std::to_string(c.left) + "\n") << c.label;
    EXPECT_EQ(from_file.err, through_pipe.err) << c.label;
    EXPECT_NE(through_pipe.out.find(c.status + "\n"), std::string::npos) << c.label;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVELIN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVELIN_TEST_SANITIZED 1
#endif
#endif

// count IDAT chunks of length zero bytes each, the data left as holes in a sparse
// file.
std::string write_sparse_image(const std::string &name, uint32_t count, uint32_t length) {
  std::string path = scratch_directory() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  std::string zeros(length, '\0');
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>("IDAT"), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()), length);
  std::string head = png_start().bytes, header = be32(length) + "IDAT",
              tail = be32((uint32_t)crc), end = png_builder().iend().bytes;
  off_t at = (off_t)head.size();
  bool written = pwrite(fd, head.data(), head.size(), 0) == (ssize_t)head.size();
  for (uint32_t i = 0; i < count && written; ++i) {
    written = pwrite(fd, header.data(), 8, at) == 8 &&
              pwrite(fd, tail.data(), 4, at + 8 + (off_t)length) == 4;
    at += 12 + (off_t)length;
  }
  written = written && pwrite(fd, end.data(), end.size(), at) == (ssize_t)end.size();
  EXPECT_TRUE(written) << path;
  close(fd);
  return path;
}

long least_peak_memory_kib(const std::string &path) {
  long least = 0;
  for (int i = 0; i < 3; ++i) {
    process_request request;
    request.argv = {"tavelin", path};
    process_result r = run_process(request);
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    if (least == 0 || r.peak_memory_kib < least)
      least = r.peak_memory_kib;
  }
  return least;
}

// The threads take a fixed budget: a run's peak memory on 192 MiB of image data
// (two walks of 64 KiB chunks) is that on 32 MiB (one walk, long enough that
// every thread takes pieces and touches its buffer), and within 2 MiB.
TEST(ParallelCrc, PeakMemoryDoesNotGrowWithTheImage) {
#ifdef TAVELIN_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured";
#endif
  long small = least_peak_memory_kib(write_sparse_image("sparse32.png", 512, 1 << 16));
  long large = least_peak_memory_kib(write_sparse_image("sparse192.png", 3072, 1 << 16));
  EXPECT_LE(large, small + 128) << "32 MiB: " << small << " KiB";
  EXPECT_LE(large, 2048);
}

} // namespace
