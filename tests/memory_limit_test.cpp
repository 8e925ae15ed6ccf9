// A text that the run cannot store is a failure, before and after the image data
// alike. Under an address-space limit a 300 MiB tEXt chunk, or a zTXt chunk whose
// text inflates to 300 MiB (a run of one byte, so the file is small), ends the run
// with libpng's allocation message, the read-error line and status 1, and no text
// item reaches standard output. The same image without the limit, and the same
// chunk with a small text under the limit, give complete reports. An eXIf chunk of
// 300 MiB, which the JSON record decodes from its first 64 KiB alone, gives a
// complete report under the same limit, in JSON and in the plain format. An eXIf
// chunk of 57 KB whose 4,000 tags share one value of 57,000 bytes (libexif would
// copy it for each, 228 MB) costs a JSON run little memory: the block is left out
// with a warning and the record is whole, alone, under the limit and in a batch.
// The images are made in the scratch directory for each run.
#include <algorithm>
#include <elf.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "png_builder.h"
#include "report_texts.h"
#include "run_process.h"

namespace {

constexpr size_t MEBIBYTE = size_t{1} << 20;
constexpr size_t BIG_TEXT = 300 * MEBIBYTE;
constexpr size_t SMALL_TEXT = MEBIBYTE;
constexpr char TEXT_BYTE = 'A';
// As `ulimit -v 250000`: room for the program and a small text, not for a big one.
constexpr uint64_t ADDRESS_SPACE_LIMIT = uint64_t{250000} * 1024;
constexpr unsigned CPU_SECONDS = 60;
constexpr unsigned TIMEOUT_SECONDS = 120;
// As `ulimit -v 200000`: far less than libexif's copies of the shared value.
constexpr uint64_t EXIF_ADDRESS_SPACE_LIMIT = uint64_t{200000} * 1024;
constexpr size_t SHARED_VALUE_TAGS = 4000;
constexpr uint32_t SHARED_VALUE_SIZE = 57000;
constexpr long EXIF_PEAK_MEMORY_KIB = 30 * 1024;

void write_bytes(FILE *file, const char *bytes, size_t size) {
  if (fwrite(bytes, 1, size, file) != size)
    throw std::runtime_error("cannot write a test image");
}
void write_bytes(FILE *file, const std::string &bytes) {
  write_bytes(file, bytes.data(), bytes.size());
}

// A chunk whose data is prefix and then count copies of TEXT_BYTE, written piece
// by piece with its CRC.
void write_run_chunk(FILE *file, const std::string &type, const std::string &prefix,
                     size_t count) {
  const std::string head = type + prefix;
  write_bytes(file, be32((uint32_t)(prefix.size() + count)) + head);
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(head.data()), (uInt)head.size());
  const std::string block(MEBIBYTE, TEXT_BYTE);
  for (size_t left = count; left > 0;) {
    size_t piece = left < block.size() ? left : block.size();
    write_bytes(file, block.data(), piece);
    crc = crc32_z(crc, reinterpret_cast<const Bytef *>(block.data()), piece);
    left -= piece;
  }
  write_bytes(file, be32((uint32_t)crc));
}

// A zlib stream of count copies of TEXT_BYTE, compressed piece by piece.
std::string compressed_run(size_t count) {
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("deflateInit failed");
  std::string block(MEBIBYTE, TEXT_BYTE), compressed;
  size_t left = count;
  int status;
  do {
    size_t piece = left < block.size() ? left : block.size();
    stream.next_in = reinterpret_cast<Bytef *>(&block[0]);
    stream.avail_in = (uInt)piece;
    left -= piece;
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      unsigned char out[65536];
      stream.next_out = out;
      stream.avail_out = sizeof out;
      status = deflate(&stream, flush);
      compressed.append(reinterpret_cast<char *>(out), sizeof out - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (left > 0);
  deflateEnd(&stream);
  if (status != Z_STREAM_END)
    throw std::runtime_error("deflate did not finish");
  return compressed;
}

struct text_case {
  const char *name;
  bool compressed;   // zTXt, else tEXt
  bool before_image; // the chunk stands before the image data, else after it
};

// A 1x1 image with a small text before the image data and the text chunk "Big"
// of text_size bytes where the case puts it.
std::string write_image(const text_case &c, size_t text_size) {
  std::string path =
      scratch_directory() + "/" + c.name + "-" + std::to_string(text_size) + ".png";
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    throw std::runtime_error("cannot create " + path);
  auto write_text = [&] {
    if (c.compressed)
      write_bytes(
          file, png_chunk("zTXt", std::string("Big\0\0", 5) + compressed_run(text_size)));
    else
      write_run_chunk(file, "tEXt", std::string("Big\0", 4), text_size);
  };
  write_bytes(file, png_start().text("Small", "ok").bytes);
  if (c.before_image)
    write_text();
  write_bytes(file, png_builder().image_data().bytes);
  if (!c.before_image)
    write_text();
  write_bytes(file, png_builder().iend().bytes);
  if (fclose(file) != 0)
    throw std::runtime_error("cannot write " + path);
  return path;
}

process_result run_on(const std::string &path, uint64_t address_space_limit,
                      const std::string &output_path = "", const char *format = nullptr) {
  process_request request;
  request.argv = {"tavelin", path};
  if (format != nullptr)
    request.argv.insert(request.argv.begin() + 1, format);
  request.address_space_bytes = address_space_limit;
  request.cpu_seconds = CPU_SECONDS;
  request.timeout_seconds = TIMEOUT_SECONDS;
  if (!output_path.empty()) {
    request.output = standard_output::file;
    request.output_path = output_path;
  }
  return run_process(request);
}

// Whether the file holds prefix, count copies of TEXT_BYTE, then suffix; read
// piece by piece, so that a report of 300 MiB costs the test no memory.
bool file_holds(const std::string &path, const std::string &prefix, size_t count,
                const std::string &suffix) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr)
    return false;
  auto next_is = [file](const std::string &expected) {
    std::string got(expected.size(), '\0');
    return fread(&got[0], 1, got.size(), file) == got.size() && got == expected;
  };
  bool same = next_is(prefix);
  const std::string block(MEBIBYTE, TEXT_BYTE);
  for (size_t left = count; same && left > 0;) {
    size_t piece = left < block.size() ? left : block.size();
    same = next_is(block.substr(0, piece));
    left -= piece;
  }
  same = same && next_is(suffix) && fgetc(file) == EOF;
  fclose(file);
  return same;
}

void PrintTo(const text_case &c, std::ostream *os) {
  *os << c.name;
}

class UnstorableText : public testing::TestWithParam<text_case> {};

TEST_P(UnstorableText, FailsUnderAnAddressSpaceLimit) {
  const text_case &c = GetParam();
  const std::string path = write_image(c, BIG_TEXT);
  const std::string banner = plain_banner(path);

  process_result limited = run_on(path, ADDRESS_SPACE_LIMIT);
  EXPECT_FALSE(limited.timed_out);
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err,
            "libpng error: Out of memory\ntavelin: libpng read error for " + path + "\n");
  // Nothing after a failure in the read up to the image data, only the banner after the
  // image data: never a text item, not even the small one before the big chunk.
  EXPECT_EQ(limited.out, c.before_image ? "" : banner);

  const std::string report_path = path + ".report";
  process_result unlimited = run_on(path, 0, report_path);
  EXPECT_FALSE(unlimited.timed_out);
  EXPECT_EQ(unlimited.status, 0) << unlimited.err;
  EXPECT_EQ(unlimited.err, "");
  EXPECT_TRUE(file_holds(report_path, banner + "Small: ok\nBig: ", BIG_TEXT, "\n"))
      << "the report without the limit is not the whole text";
  remove(report_path.c_str());
  remove(path.c_str());

  const std::string small_path = write_image(c, SMALL_TEXT);
  process_result small = run_on(small_path, ADDRESS_SPACE_LIMIT);
  EXPECT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.err, "");
  EXPECT_TRUE(small.out == plain_banner(small_path) + "Small: ok\nBig: " +
                               std::string(SMALL_TEXT, TEXT_BYTE) + "\n")
      << "the report of the small text differs";
}

const text_case CASES[] = {
    {"TextBeforeTheImageData", false, true},
    {"TextAfterTheImageData", false, false},
    {"CompressedTextBeforeTheImageData", true, true},
    {"CompressedTextAfterTheImageData", true, false},
};

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterTheImageData, UnstorableText,
                         testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<text_case> &info) {
                           return std::string(info.param.name);
                         });

// A big-endian TIFF block whose IFD 0 holds one tag, Make, and nothing after it.
std::string exif_with_make() {
  const std::string make("Example Optics\0", 15);
  std::string ifd = std::string("\0\x01\x01\x0f\0\x02", 6) + be32((uint32_t)make.size()) +
                    be32(26) + be32(0);
  return std::string("MM\0*", 4) + be32(8) + ifd + make;
}

std::string write_exif_image(bool before_image) {
  std::string path =
      scratch_directory() + "/huge-exif-" + (before_image ? "before" : "after") + ".png";
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr)
    throw std::runtime_error("cannot create " + path);
  write_bytes(file, png_start().text("Small", "ok").bytes);
  if (before_image)
    write_run_chunk(file, "eXIf", exif_with_make(), BIG_TEXT);
  write_bytes(file, png_builder().image_data().bytes);
  if (!before_image)
    write_run_chunk(file, "eXIf", exif_with_make(), BIG_TEXT);
  write_bytes(file, png_builder().iend().bytes);
  if (fclose(file) != 0)
    throw std::runtime_error("cannot write " + path);
  return path;
}

class HugeExif : public testing::TestWithParam<bool> {};

TEST_P(HugeExif, DecodedFromItsFirst64KiBUnderAnAddressSpaceLimit) {
  const bool before_image = GetParam();
  const std::string path = write_exif_image(before_image);
  const std::string size = std::to_string(exif_with_make().size() + BIG_TEXT);

  process_result json = run_on(path, ADDRESS_SPACE_LIMIT, "", "--json");
  EXPECT_FALSE(json.timed_out);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const std::string exif = std::string("\"exif\":{\"after_image\":") +
                           (before_image ? "false" : "true") + ",\"size\":" + size +
                           ",\"tags\":[{\"ifd\":\"0\",\"id\":271,\"tag\":\"Make\","
                           "\"value\":\"Example Optics\",\"type\":\"ASCII\",\"count\":15,"
                           "\"text\":\"Example Optics\"}]}";
  EXPECT_NE(json.out.find(exif), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(",\"warnings\":[\"eXIf: "), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"key\":\"Small\",\"value\":\"ok\""), std::string::npos);

  process_result plain = run_on(path, ADDRESS_SPACE_LIMIT);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, plain_banner(path) + "Small: ok\n");
  remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterTheImageData, HugeExif, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Before" : "After");
                         });

// A big-endian TIFF block of SHARED_VALUE_SIZE bytes whose IFD 0 holds
// SHARED_VALUE_TAGS tags (numbers from 0x1000 up), each an UNDEFINED value of
// SHARED_VALUE_SIZE bytes at offset 0: the block itself, IFD and all.
std::string shared_value_exif() {
  std::string ifd = std::string(1, (char)(SHARED_VALUE_TAGS >> 8)) +
                    std::string(1, (char)(SHARED_VALUE_TAGS & 0xff));
  for (size_t i = 0; i < SHARED_VALUE_TAGS; ++i) {
    uint32_t tag = 0x1000 + (uint32_t)i, undefined = 7;
    ifd += be32(tag << 16 | undefined) + be32(SHARED_VALUE_SIZE) + be32(0);
  }
  std::string block = std::string("MM\0*", 4) + be32(8) + ifd + be32(0);
  block.resize(SHARED_VALUE_SIZE, '\0');
  return block;
}

// The block before the image data, a text after it: the block meets the whole of
// --text-limit.
std::string write_shared_value_image() {
  return write_scratch_file("shared-value-exif.png",
                            png_start()
                                .raw(png_chunk("eXIf", shared_value_exif()))
                                .image_data()
                                .text("Title", "shared")
                                .iend()
                                .bytes);
}

// What a JSON record says, as Python's json module reads it.
struct json_record {
  std::string name;
  std::string complete;
  std::string items;      // how many
  std::string exif_error; // "-" for none
  std::string warnings;   // joined by "|"
};

const char READ_RECORDS[] = R"(import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    print("\t".join([r["name"], str(r["complete"]), str(len(r.get("items", []))),
                     r.get("exif", {}).get("error", "-"), "|".join(r.get("warnings", []))]))
)";

// Every line of the output, each of which must parse as a JSON record.
std::vector<json_record> read_records(const std::string &out) {
  EXPECT_TRUE(!out.empty() && out.back() == '\n') << "a line is cut short";
  const std::string path = write_scratch_file("records.jsonl", out);
  process_result read = run_command({"python3", "-c", READ_RECORDS, path});
  EXPECT_EQ(read.status, 0) << read.err << "\nthe output:\n" << out;
  std::vector<json_record> records;
  for (size_t at = 0; at < read.out.size();) {
    size_t end = read.out.find('\n', at);
    if (end == std::string::npos)
      break;
    std::vector<std::string> fields;
    for (size_t field = at; field <= end;) {
      size_t tab = std::min(read.out.find('\t', field), end);
      fields.push_back(read.out.substr(field, tab - field));
      field = tab + 1;
    }
    fields.resize(5);
    records.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
    at = end + 1;
  }
  return records;
}

struct exif_bomb_case {
  const char *name;
  std::vector<std::string> options;
  const char *limit; // the memory the block is allowed, as the record says it
  const char *bound; // what bounds it
};

void PrintTo(const exif_bomb_case &c, std::ostream *os) {
  *os << c.name;
}

class SharedValueExif : public testing::TestWithParam<exif_bomb_case> {};

TEST_P(SharedValueExif, LeftOutWithAWarningInLittleMemory) {
  const exif_bomb_case &c = GetParam();
  const std::string path = write_shared_value_image();
  for (uint64_t address_space : {uint64_t{0}, EXIF_ADDRESS_SPACE_LIMIT}) {
    process_request request;
    request.argv = {"tavelin", "--json"};
    request.argv.insert(request.argv.end(), c.options.begin(), c.options.end());
    request.argv.push_back(path);
    request.address_space_bytes = address_space;
    request.cpu_seconds = CPU_SECONDS;
    request.timeout_seconds = TIMEOUT_SECONDS;
    process_result r = run_process(request);
    SCOPED_TRACE(address_space ? "under the address-space limit" : "without a limit");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.peak_memory_kib, EXIF_PEAK_MEMORY_KIB);
    std::vector<json_record> records = read_records(r.out);
    ASSERT_EQ(records.size(), 1u) << r.out;
    const json_record &record = records[0];
    EXPECT_EQ(record.complete, "True");
    EXPECT_EQ(record.items, "1");
    EXPECT_EQ(record.exif_error, std::string("more than ") + c.limit +
                                     " bytes of memory to decode the block");
    EXPECT_EQ(record.warnings, std::string("eXIf: decoding takes more than the ") +
                                   c.limit + " bytes of memory allowed" + c.bound +
                                   "; no tag is read");
  }
}

const exif_bomb_case BOMB_CASES[] = {
    {"BuiltInLimit", {}, "4194304", ""},
    {"SmallerTextLimit", {"--text-limit", "1M"}, "1048576", " by --text-limit"},
};

INSTANTIATE_TEST_SUITE_P(Limits, SharedValueExif, testing::ValuesIn(BOMB_CASES),
                         [](const testing::TestParamInfo<exif_bomb_case> &info) {
                           return std::string(info.param.name);
                         });

// Beside sound images in a batch under the address-space limit: a whole record
// each, in order, the sound ones complete without a warning.
TEST(SharedValueExifInABatch, EveryRecordWholeUnderAnAddressSpaceLimit) {
  const std::string sound = write_scratch_file(
      "sound.png", png_start().text("Title", "sound").image_data().iend().bytes);
  const std::string bomb = write_shared_value_image();
  const std::string list =
      write_scratch_file("exif-batch.list", sound + "\n" + bomb + "\n" + sound + "\n");
  process_request request;
  request.argv = {"tavelin", "--json", "--jobs", "3", "--files-from", list};
  request.address_space_bytes = EXIF_ADDRESS_SPACE_LIMIT;
  request.cpu_seconds = CPU_SECONDS;
  request.timeout_seconds = TIMEOUT_SECONDS;
  process_result r = run_process(request);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<json_record> records = read_records(r.out);
  ASSERT_EQ(records.size(), 3u) << r.out;
  for (size_t i : {0, 2}) {
    EXPECT_EQ(records[i].name, sound);
    EXPECT_EQ(records[i].complete, "True");
    EXPECT_EQ(records[i].exif_error, "-");
    EXPECT_EQ(records[i].warnings, "");
  }
  EXPECT_EQ(records[1].name, bomb);
  EXPECT_EQ(records[1].complete, "True");
  EXPECT_NE(records[1].warnings.find("bytes of memory allowed"), std::string::npos)
      << records[1].warnings;
}

#if defined(TAVELIN_EXPECT_STATIC) && defined(__x86_64__)
// The address space the kernel maps for the binary's loadable segments.
uint64_t mapped_segment_bytes(const std::string &path) {
  const std::string image = read_file(path);
  Elf64_Ehdr header;
  if (image.size() < sizeof header)
    return 0;
  memcpy(&header, image.data(), sizeof header);
  uint64_t total = 0;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    size_t at = header.e_phoff + (size_t)i * header.e_phentsize;
    if (at + sizeof segment > image.size())
      return 0;
    memcpy(&segment, image.data() + at, sizeof segment);
    if (segment.p_type == PT_LOAD)
      total += ((segment.p_vaddr + segment.p_memsz + 4095) / 4096 - segment.p_vaddr / 4096) *
               4096;
  }
  return total;
}

// From the first limit at which the kernel starts the program (its segments and
// initial stack) up to one that every run here fits, in steps of a few pages:
// each run ends with its own status, and a run that cannot start says "out of
// memory"; none is ended by a signal, as the C library's start-up was under the
// lowest of them.
TEST(StartUpUnderALimit, EveryLimitGivesAStatusNeverASignal) {
  constexpr uint64_t KERNEL_START = 160 << 10; // the initial stack, with a margin
  constexpr uint64_t ENOUGH = 1024 << 10;
  constexpr uint64_t STEP = 8 << 10;
  const uint64_t segments = mapped_segment_bytes(TAVELIN_BINARY);
  ASSERT_GT(segments, 0u);
  const std::string image =
      write_scratch_file("small.png", png_start().text("Title", "small").image_data().iend().bytes);
  const std::vector<std::vector<std::string>> commands = {
      {"tavelin", "--version"}, {"tavelin", image}, {"tavelin", "--batch", "--json", image}};
  for (const auto &argv : commands) {
    process_request unlimited_request;
    unlimited_request.argv = argv;
    const process_result unlimited = run_process(unlimited_request);
    for (uint64_t room = KERNEL_START; room <= ENOUGH; room += STEP) {
      process_request request = unlimited_request;
      request.address_space_bytes = segments + room;
      request.timeout_seconds = TIMEOUT_SECONDS;
      process_result r = run_process(request);
      SCOPED_TRACE(argv.back() + " with " + std::to_string(room >> 10) +
                   " KiB beside the segments");
      ASSERT_LT(r.status, 128) << r.err;
      bool as_unlimited =
          r.status == unlimited.status && r.out == unlimited.out && r.err == unlimited.err;
      if (!as_unlimited) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
      }
      if (room == ENOUGH) {
        EXPECT_TRUE(as_unlimited) << r.err;
      }
    }
  }
}
#endif

} // namespace
