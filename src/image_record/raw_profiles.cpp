#include "raw_profiles.h"

#include <cstdlib>
#include <cstring>

static const char EXIF_PROFILE_KEY[] = "Raw profile type exif";
static const char APP1_PROFILE_KEY[] = "Raw profile type APP1";

// The most digits the length line may have: more than any profile can be.
constexpr size_t MAX_LENGTH_DIGITS = 10;

bool is_raw_exif_profile(const text_item &item) {
  return item.kind != TEXT_CHUNK_iTXt && (strcmp(item.key, EXIF_PROFILE_KEY) == 0 ||
                                          strcmp(item.key, APP1_PROFILE_KEY) == 0);
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The declared length, after the type line; *digits is set where the digits
// start. False when the text has no such header.
static bool parse_profile_header(const char *text, uint64_t *length,
                                 const char **digits) {
  const char *at = text;
  while (*at == '\n')
    ++at;
  at = strchr(at, '\n'); // past the type line
  if (at == nullptr)
    return false;
  ++at;
  while (*at == ' ')
    ++at;
  size_t count = 0;
  *length = 0;
  for (; *at >= '0' && *at <= '9' && count < MAX_LENGTH_DIGITS; ++at, ++count)
    *length = *length * 10 + (uint64_t)(*at - '0');
  if (count == 0 || *at != '\n')
    return false;
  *digits = at + 1;
  return true;
}

// Decodes up to `wanted` bytes of hexadecimal digits, whitespace between them
// skipped, into out; returns the bytes decoded, or SIZE_MAX at a byte that is no
// digit.
static size_t decode_hex(const char *digits, unsigned char *out, size_t wanted) {
  size_t decoded = 0;
  int high = -1;
  for (const char *at = digits; *at != '\0' && decoded < wanted; ++at) {
    if (*at == '\n' || *at == ' ' || *at == '\r' || *at == '\t')
      continue;
    int value = hex_value(*at);
    if (value < 0)
      return SIZE_MAX;
    if (high < 0) {
      high = value;
    } else {
      out[decoded++] = (unsigned char)(high << 4 | value);
      high = -1;
    }
  }
  return decoded;
}

void take_raw_exif_profile(exif_decoder *decoder, image_record *record, text_store *store,
                           const text_item &item, bool after_image) {
  const unsigned char *type =
      reinterpret_cast<const unsigned char *>(text_chunk_type(item.kind));
  if (record->exif.place.present) {
    add_warning(&record->warnings, type, "%s after an EXIF block ignored", item.key);
    return;
  }
  uint64_t declared;
  const char *digits;
  if (!parse_profile_header(item.text, &declared, &digits) ||
      declared > item.text_length / 2) {
    add_warning(&record->warnings, type, "%s without its length line; not decoded",
                item.key);
    return;
  }
  // An APP1 payload starts with the marker's "Exif\0\0", which the decoder's own
  // prefix stands for.
  size_t wanted = (size_t)declared < EXIF_PREFIX_SIZE + EXIF_DECODE_LIMIT
                      ? (size_t)declared
                      : EXIF_PREFIX_SIZE + EXIF_DECODE_LIMIT;
  auto *bytes = static_cast<unsigned char *>(malloc(EXIF_PREFIX_SIZE + wanted));
  record->exif.profile_kind = item.kind;
  record->exif.profile_key =
      strcmp(item.key, EXIF_PROFILE_KEY) == 0 ? EXIF_PROFILE_KEY : APP1_PROFILE_KEY;
  if (bytes == nullptr) {
    note_unloaded_exif_block(decoder, record, (uint32_t)declared, after_image);
    return;
  }
  size_t decoded = decode_hex(digits, bytes + EXIF_PREFIX_SIZE, wanted);
  if (decoded == SIZE_MAX || decoded < wanted) {
    add_warning(&record->warnings, type,
                "%s is no %llu bytes of hexadecimal digits; not "
                "decoded",
                item.key, (unsigned long long)declared);
    free(bytes);
    return;
  }
  size_t skipped = 0;
  uint64_t size = declared;
  if (decoded >= EXIF_PREFIX_SIZE &&
      memcmp(bytes + EXIF_PREFIX_SIZE, "Exif\0\0", EXIF_PREFIX_SIZE) == 0) {
    skipped = EXIF_PREFIX_SIZE;
    size -= EXIF_PREFIX_SIZE;
  }
  size_t read =
      decoded - skipped < EXIF_DECODE_LIMIT ? decoded - skipped : EXIF_DECODE_LIMIT;
  load_exif_block(decoder, record, store, bytes + skipped, read,
                  size < UINT32_MAX ? (uint32_t)size : UINT32_MAX, after_image);
  free(bytes);
}
