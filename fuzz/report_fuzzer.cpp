// libFuzzer target: one whole report run per input, in process.
//
// Input layout: one options byte, then the PNG datastream.
//   bits 0-1  format (text, SOIF, HTML, XML/RDF)
//   bit 2     --all
//   bit 3     --quiet
//   bit 4     --uri with a fixed URI
//   bits 5-6  the input: a stream without a descriptor (0), a regular file (1), a
//             pipe (2, 3); the run reads each in its own way
//   bit 7     --json instead of bits 0-1, so that the JSON record's decoders (EXIF
//             through libexif, colour, HDR, animation...) run too; with bit 3,
//             --details instead, which renders the same record for people
// and from the size of the datastream, so that the seeds keep their meaning:
//   bit 0     the terminal view for plain text, the details and the messages
//   bit 1     with it, a UTF-8 terminal
//   bit 2     the test PKI's root as --trust-anchors
//
// A regular file is also named three times in a batch of two workers, which must
// write exactly three times what a single run of it writes, on both streams.
//
// Besides the sanitizers, every run is checked against what the tool promises:
// status 0 or 1; on 0 no message, and the whole report exactly as the test
// support's own chunk reader (tests/support/png_chunks.h) reads the input, with the
// summary taken from the stored IHDR, rendered by the writer; on 1 exactly
// libpng's line and the run's line, and at most the opening of that report, never
// a text item. In the terminal view no byte of the output or the messages may
// drive the terminal: no C0 control but tab and newline, no DEL, and on a UTF-8
// terminal valid UTF-8 without C1 controls. A JSON record is one strict JSON
// object: valid UTF-8, no lone surrogate, no key twice in an object, and marked
// complete exactly when the run is. In the terminal view a plain run with the
// hint after it has the status, report and messages of one without, then at most
// the hint's one line. A broken promise traps, so libFuzzer keeps the input as a
// crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "corpus_run/corpus_run.h"
#include "credentials/signer_trust.h"
#include "platform/program_identity.h"
#include "platform/text_encoding.h"
#include "png_chunks.h"
#include "png_reading/png_input.h"
#include "report_run/report_run.h"

namespace {

const char INPUT_NAME[] = "fuzz-input";
const char FUZZ_URI[] = "http://example.org/a&b<c>.png";
// The test PKI's root, which signed the credential fixtures among the seeds.
const char FUZZ_TRUST_ANCHORS[] = FIXTURE_DIR "/credentials/trust-anchor.pem";

void check(bool promise) {
  if (!promise)
    __builtin_trap();
}

std::string text_of(const output_buffer &buffer) {
  check(!buffer.out_of_memory);
  return std::string(buffer.bytes != nullptr ? buffer.bytes : "", buffer.length);
}

// "libpng error: MESSAGE\n" then "tavelin: libpng read error for fuzz-input\n",
// MESSAGE being one line.
bool is_read_error(const std::string &err) {
  static const std::string first = "libpng error: ";
  static const std::string last =
      std::string("tavelin: libpng read error for ") + INPUT_NAME + "\n";
  if (err.size() < first.size() + 1 + last.size() ||
      err.compare(0, first.size(), first) != 0 ||
      err.compare(err.size() - last.size(), last.size(), last) != 0)
    return false;
  std::string message = err.substr(first.size(), err.size() - first.size() - last.size());
  return message.find('\n') == message.size() - 1;
}

// --- Terminal safety ---------------------------------------------------------------

bool is_terminal_safe(const std::string &text, bool utf8) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.c_str());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = bytes[i];
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
      return false;
    if (c < 0x80 || !utf8) {
      ++i;
      continue;
    }
    bool valid;
    size_t length = utf8_sequence(bytes + i, &valid);
    if (!valid || (c == 0xC2 && bytes[i + 1] < 0xA0)) // C1: U+0080 to U+009F
      return false;
    i += length;
  }
  return true;
}

// --- Strict JSON ---------------------------------------------------------------------

// Deeper than any record nests (XMP trees are 64 deep at most, two levels a node).
constexpr int MAX_JSON_DEPTH = 1024;

struct json_reader {
  const char *at, *end;
};

void skip_space(json_reader *r) {
  while (r->at < r->end &&
         (*r->at == ' ' || *r->at == '\n' || *r->at == '\t' || *r->at == '\r'))
    ++r->at;
}

bool read_hex4(json_reader *r, unsigned *unit) {
  if (r->end - r->at < 4)
    return false;
  *unit = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_digit_value((unsigned char)r->at[i]);
    if (digit < 0)
      return false;
    *unit = *unit << 4 | (unsigned)digit;
  }
  r->at += 4;
  return true;
}

// A string after its opening quote, decoded into text (escapes as their code
// points, UTF-8 as it stands).
bool read_json_string(json_reader *r, std::string *text) {
  for (;;) {
    if (r->at >= r->end)
      return false;
    unsigned char c = (unsigned char)*r->at;
    if (c == '"') {
      ++r->at;
      return true;
    }
    if (c < 0x20)
      return false;
    if (c >= 0x80) {
      std::string piece(r->at,
                        (size_t)(r->end - r->at) < 4 ? (size_t)(r->end - r->at) : 4);
      bool valid;
      size_t length =
          utf8_sequence(reinterpret_cast<const unsigned char *>(piece.c_str()), &valid);
      if (!valid)
        return false;
      text->append(r->at, length);
      r->at += length;
      continue;
    }
    ++r->at;
    if (c != '\\') {
      text->push_back((char)c);
      continue;
    }
    if (r->at >= r->end)
      return false;
    char escape = *r->at++;
    if (escape == 'u') {
      unsigned unit;
      if (!read_hex4(r, &unit))
        return false;
      uint32_t code = unit;
      if (unit >= 0xDC00 && unit <= 0xDFFF)
        return false; // a low surrogate alone
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        unsigned low;
        if (r->end - r->at < 2 || r->at[0] != '\\' || r->at[1] != 'u')
          return false;
        r->at += 2;
        if (!read_hex4(r, &low) || low < 0xDC00 || low > 0xDFFF)
          return false;
        code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      char encoded[MAX_UTF8_SEQUENCE];
      text->append(encoded, encode_utf8(code, encoded));
    } else if (strchr("\"\\/bfnrt", escape) != nullptr && escape != '\0') {
      text->push_back(escape);
    } else {
      return false;
    }
  }
}

bool read_json_value(json_reader *r, int depth);

bool read_json_container(json_reader *r, int depth, bool object) {
  char close = object ? '}' : ']';
  std::set<std::string> keys;
  skip_space(r);
  if (r->at < r->end && *r->at == close) {
    ++r->at;
    return true;
  }
  for (;;) {
    skip_space(r);
    if (object) {
      std::string key;
      if (r->at >= r->end || *r->at++ != '"' || !read_json_string(r, &key) ||
          !keys.insert(key).second)
        return false;
      skip_space(r);
      if (r->at >= r->end || *r->at++ != ':')
        return false;
    }
    if (!read_json_value(r, depth + 1))
      return false;
    skip_space(r);
    if (r->at >= r->end)
      return false;
    char next = *r->at++;
    if (next == close)
      return true;
    if (next != ',')
      return false;
  }
}

bool read_json_value(json_reader *r, int depth) {
  if (depth > MAX_JSON_DEPTH)
    return false;
  skip_space(r);
  if (r->at >= r->end)
    return false;
  char c = *r->at;
  if (c == '{' || c == '[') {
    ++r->at;
    return read_json_container(r, depth, c == '{');
  }
  if (c == '"') {
    ++r->at;
    std::string text;
    return read_json_string(r, &text);
  }
  for (const char *word : {"true", "false", "null"}) {
    size_t length = strlen(word);
    if ((size_t)(r->end - r->at) >= length && memcmp(r->at, word, length) == 0) {
      r->at += length;
      return true;
    }
  }
  // A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  const char *start = r->at;
  if (r->at < r->end && *r->at == '-')
    ++r->at;
  if (r->at >= r->end || *r->at < '0' || *r->at > '9')
    return false;
  if (*r->at == '0')
    ++r->at;
  else
    while (r->at < r->end && *r->at >= '0' && *r->at <= '9')
      ++r->at;
  if (r->at < r->end && *r->at == '.') {
    ++r->at;
    if (r->at >= r->end || *r->at < '0' || *r->at > '9')
      return false;
    while (r->at < r->end && *r->at >= '0' && *r->at <= '9')
      ++r->at;
  }
  if (r->at < r->end && (*r->at == 'e' || *r->at == 'E')) {
    ++r->at;
    if (r->at < r->end && (*r->at == '+' || *r->at == '-'))
      ++r->at;
    if (r->at >= r->end || *r->at < '0' || *r->at > '9')
      return false;
    while (r->at < r->end && *r->at >= '0' && *r->at <= '9')
      ++r->at;
  }
  return r->at > start;
}

// The line holds one JSON object and nothing after it.
bool is_strict_json_object(const std::string &line) {
  json_reader r{line.data(), line.data() + line.size()};
  skip_space(&r);
  if (r.at >= r.end || *r.at != '{' || !read_json_value(&r, 0))
    return false;
  skip_space(&r);
  return r.at == r.end;
}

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

// After a complete report the input stands right after the first IEND, whatever
// its kind.
void check_input_position(input_kind kind, int watch,
                          const std::vector<parsed_chunk> &chunks, size_t size) {
  const parsed_chunk *iend = first_chunk_of_type(chunks, "IEND");
  check(iend != nullptr && iend->complete);
  size_t end = iend->end();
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

struct run_result {
  int status;
  std::string out;
  std::string err;
};

run_result run_once(const report_request &options, input_kind kind, const uint8_t *png,
                    size_t size, const std::vector<parsed_chunk> &chunks) {
  report_request request = options;
  int watch;
  request.in = open_input(kind, png, size, &watch);
  if (request.in == nullptr)
    abort();
  output_buffer report{}, messages{};
  run_result result;
  result.status = run_report(request, &report, &messages); // closes request.in
  result.out = text_of(report);
  result.err = text_of(messages);
  release_buffer(&report);
  release_buffer(&messages);
  if (watch >= 0) {
    if (result.status == 0)
      check_input_position(kind, watch, chunks, size);
    close(watch);
  }
  return result;
}

// The five summary items, from the IHDR chunk as stored: libpng has accepted it
// once the read up to the image data is through.
void write_expected_summary(report_writer *writer, const parsed_chunk *ihdr) {
  static const char *const color_types[] = {
      "Grayscale", nullptr,         "RGB", "Palette", "Grayscale with Alpha",
      nullptr,     "RGB with Alpha"};
  check(ihdr != nullptr && ihdr->complete && ihdr->length == 13);
  const auto *data = reinterpret_cast<const unsigned char *>(ihdr->data.data());
  unsigned color_type = data[9], interlace = data[12];
  check(color_type <= 6 && color_types[color_type] != nullptr && interlace <= 1);
  char value[64];
  output_field(writer, "image-format", "PNG");
  snprintf(value, sizeof value, "%d", data[8]);
  output_field(writer, "image-colors", value);
  snprintf(value, sizeof value, "%lu", (unsigned long)read_be32(data));
  output_field(writer, "image-width", value);
  snprintf(value, sizeof value, "%lu", (unsigned long)read_be32(data + 4));
  output_field(writer, "image-height", value);
  snprintf(value, sizeof value, "%s, %sinterlaced", color_types[color_type],
           interlace == 0 ? "non-" : "");
  output_field(writer, "image-type", value);
}

// The report the input should give whole, and the length of its opening (with the
// summary when one is written), which is all a failure after the read up to the image
// data leaves.
struct expected_report {
  std::string whole;
  size_t opening_length;
};

expected_report expect_report(const report_request &options,
                              const std::vector<parsed_chunk> &chunks) {
  output_buffer buffer{};
  report_writer writer = make_report_writer(&buffer, options.format);
  output_document_start(&writer, INPUT_NAME, options.quiet);
  output_image_start(&writer, INPUT_NAME, options.uri);
  if (options.format == OUTPUT_SOIF || options.all)
    write_expected_summary(&writer, first_chunk_of_type(chunks, "IHDR"));
  size_t opening_length = buffer.length;
  // The held-back RDF block points into metadata, which lives to the end.
  expected_metadata metadata = expected_text_items(chunks);
  for (const expected_text &item : metadata.texts)
    output_field(&writer, item.key.c_str(), item.text.c_str());
  std::string time = metadata.has_time ? report_time_text(metadata.time) : "";
  if (metadata.has_time)
    output_field(&writer, "Modification Time", time.c_str());
  output_image_end(&writer);
  output_saved_block(&writer);
  output_document_end(&writer);
  expected_report expected{text_of(buffer), opening_length};
  release_buffer(&buffer);
  return expected;
}

std::string read_back(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, (size_t)n);
  return text;
}

// The batch path: the input named three times in a batch of two workers gives
// three times what one run of it gives, in order, on both streams.
void check_batch(const report_request &options, const uint8_t *png, size_t size) {
  int image = memfd_create("fuzz-batch-image", 0);
  int out = memfd_create("fuzz-batch-out", 0);
  int err = memfd_create("fuzz-batch-err", 0);
  check(image >= 0 && out >= 0 && err >= 0);
  write_all(image, png, size);
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", image);

  report_request single = options;
  single.input_name = path;
  output_buffer report{}, messages{};
  int status = open_report_input(&single, &report, &messages);
  if (status == 0)
    status = run_report(single, &report, &messages);

  char *names[] = {path, path, path};
  corpus_request batch{};
  batch.report = options;
  batch.text_limit_given = true; // the single run's own limit
  batch.names = names;
  batch.name_count = 3;
  batch.jobs = 2;
  batch.out_fd = out;
  batch.err_fd = err;
  check(run_corpus(batch) == status);
  std::string one_out = text_of(report), one_err = text_of(messages);
  check(read_back(out) == one_out + one_out + one_out);
  check(read_back(err) == one_err + one_err + one_err);
  release_buffer(&report);
  release_buffer(&messages);
  close(image);
  close(out);
  close(err);
}

// A JSON run gives one line whatever happens, marked complete exactly when the
// report is; its fields are read back by the tests' JSON parser, not here.
void check_json_record(const run_result &run) {
  check(run.status == 0 ? run.err.empty() : run.status == 1 && is_read_error(run.err));
  check(!run.out.empty() && run.out.find('\n') == run.out.size() - 1);
  check(run.out.compare(0, 9, "{\"name\":\"") == 0);
  size_t complete =
      run.out.find(run.status == 0 ? ",\"complete\":true," : ",\"complete\":false,");
  check(complete != std::string::npos && complete < run.out.find("\"image\""));
  check(is_strict_json_object(run.out.substr(0, run.out.size() - 1)));
}

// The terminal view: the messages may not drive the terminal, nor may a report
// made for it (only plain text and the details are; the other formats keep
// their bytes wherever they go).
void check_terminal_safe(const run_result &run, const report_request &options) {
  if (options.terminal.escapes)
    check(is_terminal_safe(run.out, options.terminal.utf8));
  check(is_terminal_safe(run.err, options.message_view.utf8));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  program_name = "tavelin";
  return 0;
}

// The hint on a terminal, which decodes what plain text leaves out to count it,
// changes nothing of the run: the same status, report and messages, then at most
// its one line.
void check_hint(const report_request &options, input_kind kind, const uint8_t *png,
                size_t size, const std::vector<parsed_chunk> &chunks,
                const run_result &plain) {
  report_request hinted = options;
  hinted.hints_left_out = true;
  run_result run = run_once(hinted, kind, png, size, chunks);
  check(run.status == plain.status && run.out == plain.out);
  check(run.err.compare(0, plain.err.size(), plain.err) == 0);
  std::string hint = run.err.substr(plain.err.size());
  static const char START[] = "tavelin: ", END[] = ": see --details\n";
  check(hint.empty() ||
        (hint.compare(0, sizeof START - 1, START) == 0 && hint.size() > sizeof END &&
         hint.compare(hint.size() - (sizeof END - 1), sizeof END - 1, END) == 0 &&
         hint.find('\n') == hint.size() - 1));
  check(is_terminal_safe(hint, options.message_view.utf8));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t *png = data + 1;
  size_t png_size = size - 1;
  unsigned choice = data[0];
  report_request options{};
  options.text_limit = NO_TEXT_LIMIT;
  bool record_format = (choice >> 7) & 1;
  options.format = !record_format      ? static_cast<output_format>(choice & 3)
                   : (choice >> 3) & 1 ? OUTPUT_DETAILS
                                       : OUTPUT_JSON;
  options.all = (choice >> 2) & 1;
  options.quiet = (choice >> 3) & 1;
  options.uri = (choice >> 4) & 1 ? FUZZ_URI : nullptr;
  options.input_name = INPUT_NAME;
  if (png_size & 1) {
    terminal_view view{true, (png_size & 2) != 0};
    if (options.format == OUTPUT_TEXT || options.format == OUTPUT_DETAILS)
      options.terminal = view;
    options.message_view = view;
  }
  if (png_size & 4)
    check(open_trust_anchors(FUZZ_TRUST_ANCHORS) == ANCHORS_OPENED);
  else
    close_trust_anchors();
  unsigned kind_bits = (choice >> 5) & 3;
  input_kind kind = kind_bits == 0   ? INPUT_WITHOUT_DESCRIPTOR
                    : kind_bits == 1 ? INPUT_REGULAR_FILE
                                     : INPUT_PIPE;

  const std::vector<parsed_chunk> chunks = parse_chunks(png, png_size);
  if (kind == INPUT_REGULAR_FILE)
    check_batch(options, png, png_size);
  run_result run = run_once(options, kind, png, png_size, chunks);
  if (options.format == OUTPUT_JSON) {
    check_json_record(run);
    return 0;
  }
  if (options.message_view.escapes)
    check_terminal_safe(run, options);
  if (options.format == OUTPUT_TEXT && options.message_view.escapes)
    check_hint(options, kind, png, png_size, chunks, run);
  if (options.format == OUTPUT_DETAILS) { // the sanitizers check the rest
    check(run.status == 0 || run.status == 1);
    return 0;
  }
  if (options.terminal.escapes) { // the report is made safe, so not the bytes stored
    check(run.status == 0 || (run.status == 1 && is_read_error(run.err)));
    return 0;
  }
  if (run.status == 0) {
    check(run.err.empty());
    check(run.out == expect_report(options, chunks).whole);
    return 0;
  }
  check(run.status == 1);
  check(is_read_error(run.err));
  if (run.out.empty())
    return 0;
  // The read up to the image data got through: the opening stands, and nothing after it.
  expected_report expected = expect_report(options, chunks);
  check(run.out == expected.whole.substr(0, expected.opening_length));
  // The same input cut right after the first IDAT header fails in the scan with
  // exactly that opening.
  const parsed_chunk *idat = first_chunk_of_type(chunks, "IDAT");
  check(idat != nullptr);
  size_t cut = idat->data_offset();
  run_result opening_only = run_once(options, kind, png, cut, parse_chunks(png, cut));
  check(opening_only.status == 1 && opening_only.out == run.out);
  return 0;
}

// Most mutations break a chunk's CRC, and libpng stops at the first bad CRC of a
// critical chunk, so most mutated inputs would never get past IHDR. Three mutations
// in four therefore have the CRC of every complete chunk set right again.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

static void fix_chunk_crcs(uint8_t *data, size_t size) {
  uint8_t *png = data + 1; // after the options byte
  for (const parsed_chunk &chunk : parse_chunks(png, size - 1)) {
    if (!chunk.complete)
      break;
    uint32_t crc = crc_of_chunk(chunk.type, chunk.data);
    uint8_t *stored = png + chunk.crc_offset();
    for (int i = 0; i < 4; ++i)
      stored[i] = (uint8_t)(crc >> (24 - 8 * i));
  }
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 4 != 0 && size > 0)
    fix_chunk_crcs(data, size);
  return size;
}
