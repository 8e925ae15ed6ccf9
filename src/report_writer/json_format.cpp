// JSON Lines: one object per image on one line, in valid UTF-8 whatever the bytes
// of the image. PNG text is Latin-1 and is transcoded; iTXt text and file names
// are taken as UTF-8, with every byte that is no part of a valid sequence
// replaced by U+FFFD.
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "common_texts.h"
#include "json_rendering.h"

namespace {

const char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

// An ASCII byte that a JSON string takes as it is.
bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The letter of the short escape of a quote, a backslash or a control character
// that has one, or null.
const char *short_escape(unsigned char c) {
  static const char named[] = "\"\"\\\\\nn\rr\tt"; // the character, then its letter
  const char *letter = c != '\0' ? strchr(named, c) : nullptr;
  return letter != nullptr && (letter - named) % 2 == 0 ? letter + 1 : nullptr;
}

// A quote, a backslash or a control character, escaped as JSON has it.
void escape_control(output_buffer *out, unsigned char c) {
  static const char hex_digits[] = "0123456789abcdef";
  const char *letter = short_escape(c);
  if (letter != nullptr) {
    char escaped[2] = {'\\', *letter};
    buffer_append(out, escaped, sizeof escaped);
    return;
  }
  char escaped[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0x0f]};
  buffer_append(out, escaped, sizeof escaped);
}

} // namespace

// The bytes at text that form one UTF-8 sequence, or the longest start of one
// (its maximal subpart, replaced as one U+FFFD as decoders by the Unicode
// standard's practice do); *valid tells which. The NUL at the end stops a
// sequence like any other byte that cannot continue it.
size_t utf8_sequence(const unsigned char *text, bool *valid) {
  unsigned char lead = text[0];
  size_t length;
  unsigned char second_low = 0x80, second_high = 0xBF; // no overlong forms or surrogates
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    second_low = lead == 0xE0 ? 0xA0 : 0x80;
    second_high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    second_low = lead == 0xF0 ? 0x90 : 0x80;
    second_high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    *valid = false;
    return 1;
  }
  size_t taken = 1;
  for (; taken < length; ++taken) {
    unsigned char low = taken == 1 ? second_low : 0x80;
    unsigned char high = taken == 1 ? second_high : 0xBF;
    if (text[taken] < low || text[taken] > high)
      break;
  }
  *valid = taken == length;
  return taken;
}

void json_string(output_buffer *out, const char *text, json_encoding encoding) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  buffer_putc(out, '"');
  for (;;) {
    size_t run = 0;
    while (plain_ascii(bytes[run]))
      ++run;
    buffer_append(out, bytes, run);
    bytes += run;
    unsigned char c = *bytes;
    if (c == '\0')
      break;
    if (c < 0x80) {
      escape_control(out, c);
      ++bytes;
    } else if (encoding == JSON_LATIN_1) {
      char encoded[2] = {(char)(0xC0 | c >> 6), (char)(0x80 | (c & 0x3F))};
      buffer_append(out, encoded, sizeof encoded);
      ++bytes;
    } else {
      bool valid;
      size_t length = utf8_sequence(bytes, &valid);
      if (valid)
        buffer_append(out, bytes, length);
      else
        buffer_append(out, REPLACEMENT_CHARACTER, 3);
      bytes += length;
    }
  }
  buffer_putc(out, '"');
}

uint64_t json_string_size(const char *text, json_encoding encoding) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  uint64_t size = 2; // the quotes
  while (unsigned char c = *bytes) {
    if (c < 0x80) {
      size += plain_ascii(c) ? 1 : short_escape(c) != nullptr ? 2 : 6;
      ++bytes;
    } else if (encoding == JSON_LATIN_1) {
      size += 2;
      ++bytes;
    } else {
      bool valid;
      size_t length = utf8_sequence(bytes, &valid);
      size += valid ? length : 3;
      bytes += length;
    }
  }
  return size;
}

// Every keyword is Latin-1, iTXt's too; iTXt's text is UTF-8.
static json_encoding encoding_of(const text_item &item) {
  return item.kind == TEXT_CHUNK_iTXt ? JSON_UTF_8 : JSON_LATIN_1;
}

uint64_t json_item_size(const text_item &item) {
  uint64_t size = json_string_size(item.key, JSON_LATIN_1) +
                  json_string_size(item.text, encoding_of(item));
  if (item.kind == TEXT_CHUNK_iTXt)
    size += json_string_size(item.language, JSON_UTF_8) +
            json_string_size(item.translated_key, JSON_UTF_8);
  return size;
}

namespace {

// Raised when a field changes its meaning or goes; fields added keep it.
constexpr unsigned RECORD_SCHEMA = 1;

void json_record_start(output_buffer *out, const char *input_name, const char *uri,
                       bool complete) {
  buffer_puts(out, "{\"name\":");
  json_string(out, input_name, JSON_UTF_8);
  if (uri != nullptr) {
    buffer_puts(out, ",\"uri\":");
    json_string(out, uri, JSON_UTF_8);
  }
  buffer_puts(out, complete ? ",\"complete\":true" : ",\"complete\":false");
  buffer_printf(out, ",\"schema\":%u", RECORD_SCHEMA);
}

// The stable code of a failure, for grouping records without parsing messages.
const char *failure_code(read_status status) {
  switch (status) {
  case READ_END_OF_INPUT:
    return "truncated";
  case READ_FAILED:
    return "read_error";
  case READ_BAD_CRC:
    return "crc_error";
  case READ_BAD_FORMAT:
    return "format_error";
  case READ_NO_MEMORY:
    return "out_of_memory";
  case READ_TEXT_LIMIT:
    return "text_limit";
  case READ_NOT_PNG:
    return "not_png";
  case READ_NOT_OPENED:
    return "cannot_open";
  case READ_NOT_REGULAR:
    return "not_regular";
  default:
    return "format_error";
  }
}

void write_failure(output_buffer *out, const read_failure &failure) {
  buffer_puts(out, ",\"error\":");
  json_string(out, failure.message, JSON_LATIN_1);
  buffer_printf(out, ",\"error_code\":\"%s\"", failure_code(failure.status));
  const char *errno_name =
      failure.error_number != 0 ? strerrorname_np(failure.error_number) : nullptr;
  if (errno_name != nullptr)
    buffer_printf(out, ",\"errno\":\"%s\"", errno_name);
}

} // namespace

void json_close_items(json_state *json, output_buffer *out) {
  if (json->item_list == json_state::ITEMS_NOT_STARTED)
    buffer_puts(out, ",\"items\":[]");
  else if (json->item_list == json_state::ITEMS_OPEN)
    buffer_putc(out, ']');
  json->item_list = json_state::ITEMS_CLOSED;
}

void json_image_start(json_state *json, output_buffer *out, const char *input_name,
                      const char *uri) {
  json->record_start = out->length;
  json_record_start(out, input_name, uri, true);
}

static void write_summary(output_buffer *out, const image_header &header) {
  buffer_printf(out,
                ",\"image\":{\"format\":\"PNG\",\"width\":%lu,\"height\":%lu,"
                "\"bit_depth\":%d,\"colour_type\":\"%s\",\"interlaced\":%s}",
                (unsigned long)header.width, (unsigned long)header.height,
                header.bit_depth, color_type_name(header.color_type),
                header.interlace != 0 ? "true" : "false");
}

void json_summary(json_state *json, output_buffer *out, const image_header &header) {
  json->has_header = true;
  json->header = header;
  write_summary(out, header);
}

void json_item(json_state *json, output_buffer *out, const text_item &item,
               bool after_image) {
  if (json->item_list == json_state::ITEMS_NOT_STARTED) {
    buffer_puts(out, ",\"items\":[");
    json->item_list = json_state::ITEMS_OPEN;
  } else {
    buffer_putc(out, ',');
  }
  buffer_printf(out, "{\"chunk\":\"%s\",\"after_image\":%s,\"key\":",
                text_chunk_type(item.kind), after_image ? "true" : "false");
  json_string(out, item.key, JSON_LATIN_1);
  buffer_puts(out, ",\"value\":");
  json_string(out, item.text, encoding_of(item));
  if (item.kind == TEXT_CHUNK_iTXt) {
    buffer_puts(out, ",\"language\":");
    json_string(out, item.language, JSON_UTF_8);
    buffer_puts(out, ",\"translated_key\":");
    json_string(out, item.translated_key, JSON_UTF_8);
  }
  buffer_putc(out, '}');
}

void json_time(json_state *json, output_buffer *out, const char *time_text) {
  json_close_items(json, out);
  buffer_puts(out, ",\"modified\":");
  json_string(out, time_text, JSON_LATIN_1);
}

void json_exif(json_state *json, output_buffer *out, const exif_tags &exif) {
  json_close_items(json, out);
  buffer_printf(out, ",\"exif\":{\"after_image\":%s,\"size\":%lu",
                exif.place.after_image ? "true" : "false", (unsigned long)exif.size);
  if (exif.error[0] != '\0') {
    buffer_puts(out, ",\"error\":");
    json_string(out, exif.error, JSON_UTF_8);
  }
  buffer_puts(out, ",\"tags\":[");
  for (size_t i = 0; i < exif.tag_count; ++i) {
    const exif_tag &tag = exif.tags[i];
    if (i > 0)
      buffer_putc(out, ',');
    buffer_printf(out, "{\"ifd\":\"%s\",\"id\":%u,\"tag\":", tag.ifd, (unsigned)tag.id);
    json_string(out, tag.name, JSON_UTF_8);
    buffer_puts(out, ",\"value\":");
    json_string(out, tag.value, JSON_UTF_8);
    buffer_putc(out, '}');
  }
  buffer_puts(out, "]}");
}

void json_image_end(json_state *json, output_buffer *out) {
  json_close_items(json, out);
  buffer_putc(out, '}');
}

// The modification time in RFC 3339, UTC, with as many decimals as it has.
static void write_modification_time(output_buffer *out, const file_facts &file) {
  time_t seconds = (time_t)file.modified_seconds;
  struct tm utc;
  if (gmtime_r(&seconds, &utc) == nullptr)
    return;
  buffer_printf(out, ",\"modified\":\"%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  long fraction = file.modified_nanoseconds;
  if (fraction > 0 && fraction < 1000000000) {
    int digits = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    buffer_printf(out, ".%0*ld", digits, fraction);
  }
  buffer_puts(out, "Z\"");
}

void json_file(output_buffer *out, const file_facts &file) {
  if (!file.known)
    return;
  buffer_printf(out, ",\"file\":{\"size\":%llu", (unsigned long long)file.size);
  write_modification_time(out, file);
  buffer_putc(out, '}');
}

// The incomplete record holds what the read found before its failure: the header,
// the items, the time and the other chunks' fields, each only as far as read and
// checked.
void json_failure(json_state *json, output_buffer *out, const char *input_name,
                  const char *uri, const image_record &record) {
  out->length = json->record_start; // what was written of the record goes
  *json = json_state{};
  json->record_start = out->length;
  json_record_start(out, input_name, uri, false);
  json_file(out, record.file);
  write_failure(out, record.failure);
  if (record.has_header)
    write_summary(out, record.header);
  for (const text_side *side : {&record.before_image, &record.after_image})
    for (size_t i = 0; i < side->text_count; ++i)
      if (side->texts[i].text[0] != '\0')
        json_item(json, out, side->texts[i], side == &record.after_image);
  if (const chunk_time *time = record_time(record)) {
    char time_text[TIME_TEXT_SIZE];
    format_time_text(time_text, *time);
    json_time(json, out, time_text);
  }
  if (record.exif.place.present)
    json_exif(json, out, record.exif);
  json_chunk_values(json, out, record.values);
  json_warnings(out, record.warnings);
  json_image_end(json, out);
  buffer_putc(out, '\n');
}
