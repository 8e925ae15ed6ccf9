// libFuzzer target: one whole report run per input, in process.
//
// Input layout: one options byte, then the PNG datastream.
//   bits 0-1  format (text, SOIF, HTML, XML/RDF)
//   bit 2     --all
//   bit 3     --quiet
//   bit 4     --uri with a fixed URI
//   bits 5-6  the input: a stream without a descriptor (0), a regular file (1), a
//             pipe (2, 3); the run reads each in its own way
//
// Besides the sanitizers, every run is checked against what the tool promises:
// exit status 0 or 1; on 0 nothing on standard error and a closed report; on 1
// exactly libpng's line and the run's line, and at most the opening of the report.
// A broken promise traps, so libFuzzer keeps the input as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include "report_run/report_run.h"

namespace {

const char INPUT_NAME[] = "fuzz-input";
const char FUZZ_URI[] = "http://example.org/a&b<c>.png";
constexpr size_t SIGNATURE_SIZE = 8;

struct memory_stream {
  FILE *stream;
  char *bytes;
  size_t length;
};

// The stream writes its buffer and length back into *m, so m must stay put.
void open_memory_stream(memory_stream *m) {
  m->bytes = nullptr;
  m->length = 0;
  m->stream = open_memstream(&m->bytes, &m->length);
  if (m->stream == nullptr)
    abort();
}

// Closes the stream; bytes and length stay valid until free.
void finish(memory_stream *m) {
  fclose(m->stream);
  m->stream = nullptr;
}

bool starts_with(const memory_stream &m, const memory_stream &prefix) {
  return m.length >= prefix.length && memcmp(m.bytes, prefix.bytes, prefix.length) == 0;
}

bool ends_with(const memory_stream &m, const memory_stream &suffix) {
  return m.length >= suffix.length &&
         memcmp(m.bytes + m.length - suffix.length, suffix.bytes, suffix.length) == 0;
}

// "libpng error: MESSAGE\n" then "tavelin: libpng read error for fuzz-input\n".
bool is_read_error(const memory_stream &err) {
  static const char first[] = "libpng error: ";
  static const char last[] = "tavelin: libpng read error for fuzz-input\n";
  size_t first_length = sizeof first - 1, last_length = sizeof last - 1;
  if (err.length < first_length + 1 + last_length)
    return false;
  if (memcmp(err.bytes, first, first_length) != 0 ||
      memcmp(err.bytes + err.length - last_length, last, last_length) != 0)
    return false;
  const char *message = err.bytes + first_length;
  size_t message_length = err.length - first_length - last_length; // with its newline
  const void *newline = memchr(message, '\n', message_length);
  return newline == message + message_length - 1;
}

// libpng allocates a chunk before the image data at its declared length before it
// reads a byte of it. A length far beyond the end of the input can only end in
// "Read Error" (the memory checks in the tests run such inputs), but under
// AddressSanitizer one such 2 GB allocation costs more than a thousand ordinary
// runs. Such inputs are skipped so that the fuzzer's time goes elsewhere.
constexpr uint32_t HOPELESS_EXCESS = 1 << 20;

bool declares_hopeless_length(const uint8_t *png, size_t size) {
  size_t at = SIGNATURE_SIZE;
  while (at + 8 <= size) {
    uint32_t length = read_be32(png + at);
    if (memcmp(png + at + 4, "IDAT", 4) == 0)
      return false;
    size_t remaining = size - at - 8;
    if (length > remaining)
      return length - remaining > HOPELESS_EXCESS;
    at += 8 + (size_t)length + 4;
  }
  return false;
}

constexpr size_t NO_CHUNK = SIZE_MAX;

// Offset of the header of the first chunk of this type, walking the chunks by their
// lengths from the signature on; NO_CHUNK when no complete header of it is there.
size_t find_chunk(const uint8_t *png, size_t size, const char type[4]) {
  for (size_t at = SIGNATURE_SIZE; at + 8 <= size;
       at += 8 + (size_t)read_be32(png + at) + 4)
    if (memcmp(png + at + 4, type, 4) == 0)
      return at;
  return NO_CHUNK;
}

void check(bool promise) {
  if (!promise)
    __builtin_trap();
}

struct run_result {
  int status;
  memory_stream out;
  memory_stream err;
};

enum input_kind { INPUT_WITHOUT_DESCRIPTOR, INPUT_REGULAR_FILE, INPUT_PIPE };

void write_all(int fd, const uint8_t *bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n <= 0)
      abort();
    bytes += n;
    size -= (size_t)n;
  }
}

// Opens the input as the run will see it. *watch gets a second descriptor of the
// same file or pipe (-1 for none), through which the test sees where the run left
// the input after it closed its stream.
FILE *open_input(input_kind kind, const uint8_t *png, size_t size, int *watch) {
  *watch = -1;
  if (kind == INPUT_PIPE) {
    int ends[2];
    if (pipe(ends) != 0)
      abort();
    // The whole input must fit in the pipe, since nobody writes while the run reads.
    if (fcntl(ends[1], F_SETPIPE_SZ, (int)(size + 4096)) >= (int)size) {
      write_all(ends[1], png, size);
      close(ends[1]);
      *watch = dup(ends[0]);
      return fdopen(ends[0], "rb");
    }
    close(ends[0]);
    close(ends[1]);
    kind = INPUT_REGULAR_FILE;
  }
  if (kind == INPUT_REGULAR_FILE) {
    int fd = memfd_create("fuzz-input", 0);
    if (fd < 0)
      abort();
    write_all(fd, png, size);
    lseek(fd, 0, SEEK_SET);
    *watch = dup(fd);
    return fdopen(fd, "rb");
  }
  // fmemopen wants a writable buffer even for reading; "r" never writes to it.
  return fmemopen(const_cast<uint8_t *>(png), size, "r");
}

// The offset right after the first IEND chunk: where a complete report leaves the
// input. 0 when the chunks hold no IEND.
size_t iend_end(const uint8_t *png, size_t size) {
  size_t at = find_chunk(png, size, "IEND");
  return at == NO_CHUNK ? 0 : at + 8 + (size_t)read_be32(png + at) + 4;
}

// After a complete report the input stands right after IEND, whatever its kind.
void check_input_position(input_kind kind, int watch, const uint8_t *png, size_t size) {
  size_t end = iend_end(png, size);
  check(end > 0 && end <= size);
  if (kind == INPUT_REGULAR_FILE) {
    check(lseek(watch, 0, SEEK_CUR) == (off_t)end);
    return;
  }
  size_t left = 0;
  unsigned char buffer[4096];
  ssize_t n;
  while ((n = read(watch, buffer, sizeof buffer)) > 0)
    left += (size_t)n;
  check(left == size - end);
}

void run_once(run_options options, input_kind kind, const uint8_t *png, size_t size,
              run_result *result) {
  int watch;
  options.in = open_input(kind, png, size, &watch);
  if (options.in == nullptr)
    abort();
  open_memory_stream(&result->out);
  open_memory_stream(&result->err);
  options.out = result->out.stream;
  // libpng's default error handler and the run both write to stderr: catch it all.
  FILE *real_stderr = stderr;
  stderr = result->err.stream;
  result->status = run_report_status(options);
  stderr = real_stderr;
  if (watch >= 0) {
    if (result->status == 0)
      check_input_position(kind, watch, png, size);
    close(watch);
  }
  finish(&result->out);
  finish(&result->err);
}

void release(run_result *result) {
  free(result->out.bytes);
  free(result->err.bytes);
}

bool same_bytes(const memory_stream &a, const memory_stream &b) {
  return a.length == b.length && memcmp(a.bytes, b.bytes, a.length) == 0;
}

// Where the header read ends: after the first IDAT's length and type; 0 if the
// input holds no IDAT header.
size_t header_read_end(const uint8_t *png, size_t size) {
  size_t at = find_chunk(png, size, "IDAT");
  return at == NO_CHUNK ? 0 : at + 8;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  program_name = "tavelin";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t *png = data + 1;
  size_t png_size = size - 1;
  if (declares_hopeless_length(png, png_size))
    return 0;
  unsigned choice = data[0];
  run_options options{};
  options.format = static_cast<output_format>(choice & 3);
  options.all = (choice >> 2) & 1;
  options.quiet = (choice >> 3) & 1;
  options.uri = (choice >> 4) & 1 ? FUZZ_URI : nullptr;
  options.input_name = INPUT_NAME;
  unsigned kind_bits = (choice >> 5) & 3;
  input_kind kind = kind_bits == 0   ? INPUT_WITHOUT_DESCRIPTOR
                    : kind_bits == 1 ? INPUT_REGULAR_FILE
                                     : INPUT_PIPE;

  run_result run;
  run_once(options, kind, png, png_size, &run);
  check(saved_rdf_block == nullptr); // it would point into released records

  // What a report opens and closes with, rendered by the writer alone.
  memory_stream opening;
  open_memory_stream(&opening);
  output_header(opening.stream, options.format, INPUT_NAME, options.uri, options.quiet);
  output_image_start(opening.stream, options.format, INPUT_NAME, options.uri);
  finish(&opening);
  memory_stream closing;
  open_memory_stream(&closing);
  output_footer(closing.stream, options.format);
  finish(&closing);

  if (run.status == 0) {
    check(run.err.length == 0);
    check(starts_with(run.out, opening) && ends_with(run.out, closing));
  } else {
    check(run.status == 1);
    check(is_read_error(run.err));
    // Nothing, or the opening (with the summary items when they are written): never
    // a text item.
    bool summary_written = options.format == OUTPUT_SOIF || options.all;
    check(run.out.length == 0 || starts_with(run.out, opening));
    if (run.out.length > 0 && !summary_written) {
      check(run.out.length == opening.length);
    } else if (run.out.length > 0) {
      // The header read got through, so the same input cut right after the first
      // IDAT header fails in the scan, with exactly the opening and the summary.
      size_t cut = header_read_end(png, png_size);
      check(cut > 0);
      run_result opening_only;
      run_once(options, kind, png, cut, &opening_only);
      check(opening_only.status == 1 && same_bytes(opening_only.out, run.out));
      release(&opening_only);
    }
  }
  release(&run);
  free(opening.bytes);
  free(closing.bytes);
  return 0;
}

// Most mutations break a chunk's CRC, and libpng stops at the first bad CRC of a
// critical chunk, so most mutated inputs would never get past IHDR. Three mutations
// in four therefore have the CRC of every complete chunk set right again.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

static void fix_chunk_crcs(uint8_t *data, size_t size) {
  size_t at = 1 + SIGNATURE_SIZE;
  while (at + 12 <= size) {
    uint32_t length = read_be32(data + at);
    if (length > size - at - 12)
      return;
    uLong crc = crc32(0, data + at + 4, (uInt)length + 4);
    uint8_t *stored = data + at + 8 + length;
    stored[0] = (uint8_t)(crc >> 24);
    stored[1] = (uint8_t)(crc >> 16);
    stored[2] = (uint8_t)(crc >> 8);
    stored[3] = (uint8_t)crc;
    at += (size_t)length + 12;
  }
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 4 != 0)
    fix_chunk_crcs(data, size);
  return size;
}
