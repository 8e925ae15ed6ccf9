/*
 * Inflates an embedded ICC profile piece by piece and reads its header, texts and RGB colourants
 * into a record of facts. start_icc_inflater comes first, feed_icc_inflater once for each piece,
 * and finish_icc_inflater decodes what was gathered and frees it; release_icc_inflater alone drops
 * it undecoded. Damage in the data is kept as state in the inflater, while a false from feeding
 * means that memory ran out. decode_icc_profile also works by itself on plain bytes and checks
 * each tag's offset and size against the length before reading it.
 */
#include "icc_profiles.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../platform/text_encoding.h"
#include "../png_reading/png_input.h"

namespace {

constexpr size_t ICC_HEADER_SIZE = 128;
constexpr size_t TAG_ENTRY_SIZE = 12;
constexpr size_t FIRST_INFLATE_CAPACITY = 16384;

// Packs four letters big-endian, as read_be32 reads them: "desc" is 0x64657363. Being constexpr,
// it can serve as a case label. The array of 5 admits only four-letter literals with their NUL.
constexpr uint32_t signature(const char (&text)[5]) {
  return (uint32_t)(unsigned char)text[0] << 24 | (uint32_t)(unsigned char)text[1] << 16 |
         (uint32_t)(unsigned char)text[2] << 8 | (uint32_t)(unsigned char)text[3];
}

// A four-letter signature of the header, its trailing spaces cut ("RGB ": "RGB").
void copy_signature(char out[5], const unsigned char *bytes) {
  size_t length = 4;
  while (length > 0 && (bytes[length - 1] == ' ' || bytes[length - 1] == '\0'))
    --length;
  for (size_t i = 0; i < length; ++i) // letters as stored; other bytes as '?'
    out[i] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? (char)bytes[i] : '?';
  out[length] = '\0';
}

// Appends a code point as UTF-8 while it fits, before the NUL; false once full.
bool put_code_point(char *out, size_t *used, uint32_t code, bool *cut) {
  char encoded[MAX_UTF8_SEQUENCE];
  size_t length = encode_utf8(code, encoded);
  // A sequence goes in whole or not at all, so the text never ends in the middle of a character.
  // One byte is held back for the NUL that end_text writes.
  if (*used + length > ICC_TEXT_SIZE - 1) {
    *cut = true;
    return false;
  }
  memcpy(out + *used, encoded, length);
  *used += length;
  return true;
}

void end_text(char *out, size_t used) {
  out[used] = '\0';
}

// 7-bit text, as textDescriptionType and textType store it; a byte above 0x7F is
// taken as Latin-1. Stops at the first NUL.
void read_ascii(const unsigned char *bytes, size_t length, char *out, bool *cut) {
  size_t used = 0;
  for (size_t i = 0; i < length && bytes[i] != 0; ++i)
    if (!put_code_point(out, &used, bytes[i], cut))
      break;
  end_text(out, used);
}

// UTF-16BE, as multiLocalizedUnicodeType stores it: surrogate pairs joined, a lone
// surrogate as U+FFFD.
void read_utf16(const unsigned char *bytes, size_t length, char *out, bool *cut) {
  size_t used = 0;
  size_t units = length / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t code = read_be16(bytes + 2 * i);
    if (code == 0)
      break;
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i passes the
    // second half. After a high surrogate without its partner, the next unit is not consumed and
    // is read on its own.
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < units) {
      uint32_t low = read_be16(bytes + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        code = REPLACEMENT_CODE_POINT;
      }
    } else if (code >= 0xD800 && code < 0xE000) {
      // Catches a low surrogate that comes first, and a high one in the last unit.
      code = REPLACEMENT_CODE_POINT;
    }
    if (!put_code_point(out, &used, code, cut))
      break;
  }
  end_text(out, used);
}

// A text tag of type desc (ICC v2), text or mluc (v4, the English record if there
// is one, else the first), within the tag's own bytes.
void read_text_tag(const unsigned char *tag, size_t size, char *out, bool *cut) {
  // Set before any check, so each early return leaves an empty text.
  out[0] = '\0';
  if (size < 12)
    return;
  switch (read_be32(tag)) {
  case signature("desc"): {
    uint32_t count = read_be32(tag + 8);
    // The stored count may claim more than the tag holds, so the smaller of the two is read.
    size_t available = size - 12;
    read_ascii(tag + 12, count < available ? count : available, out, cut);
    break;
  }
  case signature("text"):
    read_ascii(tag + 8, size - 8, out, cut);
    break;
  case signature("mluc"): {
    if (size < 16)
      return;
    uint32_t records = read_be32(tag + 8);
    uint32_t record_size = read_be32(tag + 12);
    if (record_size < 12 || records == 0)
      return;
    size_t chosen = SIZE_MAX;
    for (uint32_t i = 0; i < records; ++i) {
      // Records start after 16 bytes and are record_size apart: with 12 the second is at 28. The
      // loop stops at the first that does not fit in the tag, which also bounds a huge record
      // count.
      size_t at = 16 + (size_t)i * record_size;
      if (at > size || size - at < 12)
        break;
      if (chosen == SIZE_MAX)
        chosen = at;
      // Only the language is compared, so English of any country will do; the first such record
      // ends the search.
      if (tag[at] == 'e' && tag[at + 1] == 'n') {
        chosen = at;
        break;
      }
    }
    if (chosen == SIZE_MAX)
      return;
    uint32_t length = read_be32(tag + chosen + 4);
    uint32_t offset = read_be32(tag + chosen + 8);
    // The offset counts from the start of the tag. Subtracting, after the first test, avoids the
    // overflow that offset + length could have.
    if (offset > size || size - offset < length)
      return;
    read_utf16(tag + offset, length, out, cut);
    break;
  }
  default:
    break;
  }
}

// An XYZ tag's first value, as s15Fixed16 numbers; false when it is none.
bool read_xyz_tag(const unsigned char *tag, size_t size, double xyz[3]) {
  // 8 bytes of type and padding plus three 4-byte numbers make 20.
  if (size < 20 || read_be32(tag) != signature("XYZ "))
    return false;
  // The cast to int32_t keeps negative values negative. 0x0000F6D6 is 63190, and 63190 / 65536 is
  // about 0.9642.
  for (size_t i = 0; i < 3; ++i)
    xyz[i] = (int32_t)read_be32(tag + 8 + 4 * i) / 65536.0;
  return true;
}

// The colourants of the well-known RGB spaces, adapted to the D50 of the profile
// connection space (Bradford), red, green and blue each as X, Y, Z.
struct known_space {
  const char *name;
  double colourants[3][3];
};
const known_space KNOWN_SPACES[] = {
    {"sRGB",
     {{0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}}},
    {"Display P3",
     {{0.5151, 0.2412, -0.0011}, {0.2920, 0.6922, 0.0419}, {0.1571, 0.0666, 0.7841}}},
    {"Adobe RGB (1998)",
     {{0.6097, 0.3111, 0.0195}, {0.2053, 0.6257, 0.0609}, {0.1492, 0.0632, 0.7446}}},
    {"Rec. 2020",
     {{0.6734, 0.2790, -0.0019}, {0.1657, 0.6753, 0.0300}, {0.1251, 0.0456, 0.7970}}},
};
constexpr double COLOURANT_TOLERANCE = 0.003;

// All nine numbers must be within the tolerance of one space; null when no space fits.
const char *known_space_of(const double colourants[3][3]) {
  for (const known_space &space : KNOWN_SPACES) {
    bool close = true;
    for (size_t i = 0; i < 3 && close; ++i)
      for (size_t j = 0; j < 3 && close; ++j)
        close =
            std::fabs(colourants[i][j] - space.colourants[i][j]) <= COLOURANT_TOLERANCE;
    if (close)
      return space.name;
  }
  return nullptr;
}

void set_error(icc_profile_facts *facts, const char *error) {
  facts->decoded = false;
  snprintf(facts->error, sizeof facts->error, "%s", error);
}

} // namespace

void decode_icc_profile(const unsigned char *bytes, size_t length,
                        icc_profile_facts *facts) {
  facts->inflated = (uint32_t)(length < UINT32_MAX ? length : UINT32_MAX);
  // The 4 bytes after the header are the tag count. An empty or null buffer of length 0 also ends
  // here, before anything is read.
  if (length < ICC_HEADER_SIZE + 4) {
    set_error(facts, "profile shorter than its header");
    return;
  }
  if (read_be32(bytes + 36) != signature("acsp")) {
    set_error(facts, "no ICC profile signature (acsp)");
    return;
  }
  facts->decoded = true;
  facts->size = read_be32(bytes);
  copy_signature(facts->profile_class, bytes + 12);
  copy_signature(facts->colour_space, bytes + 16);
  copy_signature(facts->connection_space, bytes + 20);
  facts->version_major = bytes[8];
  // The second version byte holds two numbers of four bits: 4 and 0x30 read as 4.3.0.
  facts->version_minor = bytes[9] >> 4;
  facts->version_bugfix = bytes[9] & 0x0F;
  facts->intent = read_be32(bytes + 64);
  uint32_t count = read_be32(bytes + ICC_HEADER_SIZE);
  // Whole entries that can follow the count: 200 bytes leave 68, room for 5. Capping the count
  // keeps the loop inside the buffer.
  size_t room = (length - ICC_HEADER_SIZE - 4) / TAG_ENTRY_SIZE;
  if (count > room)
    count = (uint32_t)room;
  double colourants[3][3];
  unsigned found_colourants = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char *entry = bytes + ICC_HEADER_SIZE + 4 + (size_t)i * TAG_ENTRY_SIZE;
    uint32_t tag = read_be32(entry), offset = read_be32(entry + 4),
             size = read_be32(entry + 8);
    // Only this tag is skipped; the others are still read.
    if (offset > length || length - offset < size)
      continue; // past what was inflated, or malformed
    const unsigned char *data = bytes + offset;
    switch (tag) {
    case signature("desc"):
      read_text_tag(data, size, facts->description, &facts->texts_cut);
      break;
    case signature("cprt"):
      read_text_tag(data, size, facts->copyright, &facts->texts_cut);
      break;
    case signature("rXYZ"):
    case signature("gXYZ"):
    case signature("bXYZ"): {
      // Red, green and blue set bits 1, 2 and 4, so 7 means that all three rows are filled. Until
      // then colourants is partly uninitialised and must not be compared.
      size_t channel = tag == signature("rXYZ") ? 0 : tag == signature("gXYZ") ? 1 : 2;
      if (read_xyz_tag(data, size, colourants[channel]))
        found_colourants |= 1u << channel;
      break;
    }
    default:
      break;
    }
  }
  if (found_colourants == 7 && strcmp(facts->colour_space, "RGB") == 0)
    facts->well_known = known_space_of(colourants);
}

const char *icc_class_name(const char *profile_class) {
  static const char *const names[][2] = {
      {"scnr", "input"},       {"mntr", "display"},      {"prtr", "output"},
      {"link", "device link"}, {"spac", "colour space"}, {"abst", "abstract"},
      {"nmcl", "named colour"}};
  for (const auto &name : names)
    if (strcmp(profile_class, name[0]) == 0)
      return name[1];
  return "";
}

void start_icc_inflater(icc_inflater *inflater, size_t limit) {
  // The zeroed stream also gives zlib null allocator pointers, which select its default ones;
  // inflateInit needs them set beforehand.
  memset(inflater, 0, sizeof *inflater);
  inflater->limit = limit;
  inflater->started = inflateInit(&inflater->stream) == Z_OK;
  inflater->corrupt = !inflater->started;
}

bool feed_icc_inflater(icc_inflater *inflater, const unsigned char *compressed,
                       size_t length) {
  // Once ended, full or corrupt, further pieces are ignored and reported as true, so the caller
  // can go on feeding.
  if (inflater->corrupt || inflater->ended || inflater->full || length == 0)
    return true;
  z_stream &stream = inflater->stream;
  stream.next_in = const_cast<Bytef *>(compressed);
  stream.avail_in = (uInt)length; // pieces of a chunk: far below 4 GiB
  while (stream.avail_in > 0) {
    if (inflater->length == inflater->capacity) {
      // Full is set only when the buffer has reached the limit and input is still left.
      if (inflater->capacity >= inflater->limit) {
        inflater->full = true;
        return true;
      }
      // Starts at 16384 and doubles, held to the limit, so long profiles need few reallocations.
      size_t capacity =
          inflater->capacity != 0 ? inflater->capacity * 2 : FIRST_INFLATE_CAPACITY;
      if (capacity > inflater->limit)
        capacity = inflater->limit;
      // The result goes to its own variable: on failure the old buffer is still owned by the
      // inflater and gets freed by the release.
      void *grown = realloc(inflater->bytes, capacity);
      if (grown == nullptr)
        return false;
      inflater->bytes = static_cast<unsigned char *>(grown);
      inflater->capacity = capacity;
    }
    size_t room = inflater->capacity - inflater->length;
    stream.next_out = inflater->bytes + inflater->length;
    stream.avail_out = (uInt)(room < UINT_MAX ? room : UINT_MAX);
    uInt before = stream.avail_out;
    int status = inflate(&stream, Z_NO_FLUSH);
    inflater->length += before - stream.avail_out;
    if (status == Z_STREAM_END) {
      inflater->ended = true;
      return true;
    }
    if (status == Z_MEM_ERROR)
      return false;
    if (status != Z_OK && status != Z_BUF_ERROR) {
      inflater->corrupt = true;
      return true;
    }
    // With both input and room left, zlib should have made progress; without this exit the loop
    // would repeat forever.
    if (status == Z_BUF_ERROR && stream.avail_in > 0 && stream.avail_out > 0) {
      inflater->corrupt = true;
      return true;
    }
  }
  return true;
}

void finish_icc_inflater(icc_inflater *inflater, icc_profile_facts *facts) {
  *facts = icc_profile_facts{};
  // Damage or an early end after the first 128 bytes is no error here: what was inflated is still
  // decoded, and tags beyond it are skipped.
  if (inflater->corrupt && inflater->length < ICC_HEADER_SIZE)
    set_error(facts, "the compressed profile does not decode");
  else if (!inflater->ended && !inflater->full && inflater->length < ICC_HEADER_SIZE)
    set_error(facts, "the compressed profile ends early");
  else
    decode_icc_profile(inflater->bytes, inflater->length, facts);
  release_icc_inflater(inflater);
}

void release_icc_inflater(icc_inflater *inflater) {
  if (inflater->started)
    inflateEnd(&inflater->stream);
  // Clearing the flag and the pointer makes a second release harmless, as after
  // finish_icc_inflater, which already releases.
  inflater->started = false;
  free(inflater->bytes);
  inflater->bytes = nullptr;
  inflater->length = inflater->capacity = 0;
}
