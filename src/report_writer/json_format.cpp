// JSON Lines: one object per image on one line. PNG text is Latin-1 and is
// transcoded; iTXt text and file names are taken as UTF-8 (json_text.cpp).
#include <cstring>
#include <initializer_list>

#include "../platform/text_encoding.h"
#include "common_texts.h"
#include "json_rendering.h"

// Every keyword is Latin-1, iTXt's too; iTXt's text is UTF-8.
// Latin-1 text that is also UTF-8 with a byte above 0x7F: many writers store UTF-8
// in tEXt and zTXt, and the record gives its UTF-8 reading beside the Latin-1 one.
// The pass that writes or sizes the Latin-1 reading finds it.

// ,"key_utf8":"..." and the like, and what it costs.
static const char KEY_UTF8[] = ",\"key_utf8\":";
static const char VALUE_UTF8[] = ",\"value_utf8\":";
static const char CUT_FLAG[] = ",\"cut\":true"; // --cut-texts cut the value

uint64_t json_item_size(const text_item &item) {
  bool key_utf8, value_utf8 = false;
  uint64_t size = json_latin1_string_size(item.key, &key_utf8);
  if (item.kind == TEXT_CHUNK_iTXt)
    size += json_string_size(item.text, JSON_UTF_8);
  else
    size += json_latin1_string_size(item.text, &value_utf8);
  if (key_utf8)
    size += sizeof KEY_UTF8 - 1 + json_string_size(item.key, JSON_UTF_8);
  if (value_utf8)
    size += sizeof VALUE_UTF8 - 1 + json_string_size(item.text, JSON_UTF_8);
  if (item.cut)
    size += sizeof CUT_FLAG - 1;
  if (item.kind == TEXT_CHUNK_iTXt)
    size += json_string_size(item.language, JSON_UTF_8) +
            json_string_size(item.translated_key, JSON_UTF_8);
  return size;
}

// JSON writes at most six bytes for one: \u00XX for a control byte.
constexpr uint64_t MOST_BYTES_PER_BYTE = 6;

static uint64_t string_size_bound(const char *text) {
  return 2 + MOST_BYTES_PER_BYTE * strlen(text);
}

uint64_t json_item_size_bound(const text_item &item) {
  // The key and the text, each perhaps twice (key_utf8, value_utf8).
  uint64_t size = 2 * string_size_bound(item.key) + 2 * string_size_bound(item.text) +
                  sizeof KEY_UTF8 + sizeof VALUE_UTF8 + sizeof CUT_FLAG;
  if (item.kind == TEXT_CHUNK_iTXt)
    size += string_size_bound(item.language) + string_size_bound(item.translated_key);
  return size;
}

namespace {

// Raised when a field changes its meaning or goes; fields added keep it.
constexpr unsigned RECORD_SCHEMA = 1;

// A name that is no valid UTF-8 is written with U+FFFD for its bad bytes, which two
// names can share: its bytes follow it, as hexadecimal digits, so that the record
// maps back to the file.
void write_name_bytes(output_buffer *out, const char *name) {
  static const char digits[] = "0123456789abcdef";
  buffer_puts(out, ",\"name_bytes\":\"");
  for (const auto *bytes = reinterpret_cast<const unsigned char *>(name); *bytes;
       ++bytes) {
    char pair[2] = {digits[*bytes >> 4], digits[*bytes & 0x0f]};
    buffer_append(out, pair, sizeof pair);
  }
  buffer_putc(out, '"');
}

void json_record_start(output_buffer *out, const char *input_name, const char *uri,
                       bool complete) {
  buffer_puts(out, "{\"name\":");
  bool valid_name = json_string(out, input_name, JSON_UTF_8);
  if (uri != nullptr) {
    buffer_puts(out, ",\"uri\":");
    json_string(out, uri, JSON_UTF_8);
  }
  buffer_puts(out, complete ? ",\"complete\":true,\"schema\":"
                            : ",\"complete\":false,\"schema\":");
  buffer_put_decimal(out, RECORD_SCHEMA);
  // After the opening that every record has, which consumers match on.
  if (!valid_name)
    write_name_bytes(out, input_name);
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
  buffer_puts(out, ",\"error_code\":\"");
  buffer_puts(out, failure_code(failure.status));
  buffer_putc(out, '"');
  const char *errno_name =
      failure.error_number != 0 ? strerrorname_np(failure.error_number) : nullptr;
  if (errno_name != nullptr) {
    buffer_puts(out, ",\"errno\":\"");
    buffer_puts(out, errno_name);
    buffer_putc(out, '"');
  }
}

} // namespace

void json_image_start(json_state *json, output_buffer *out, const char *input_name,
                      const char *uri) {
  json->record_start = out->length;
  json_record_start(out, input_name, uri, true);
}

// Appended piece by piece, as are the other fields written for every image:
// printf would set up a stream for each.
static void write_summary(output_buffer *out, const image_header &header) {
  buffer_puts(out, ",\"image\":{\"format\":\"PNG\",\"width\":");
  buffer_put_decimal(out, header.width);
  buffer_puts(out, ",\"height\":");
  buffer_put_decimal(out, header.height);
  buffer_puts(out, ",\"bit_depth\":");
  buffer_put_signed(out, header.bit_depth);
  buffer_puts(out, ",\"colour_type\":\"");
  buffer_puts(out, color_type_name(header.color_type));
  buffer_puts(out, header.interlace != 0 ? "\",\"interlaced\":true}"
                                         : "\",\"interlaced\":false}");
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
  buffer_puts(out, "{\"chunk\":\"");
  buffer_puts(out, text_chunk_type(item.kind));
  buffer_puts(out, after_image ? "\",\"after_image\":true,\"key\":"
                               : "\",\"after_image\":false,\"key\":");
  bool key_utf8, value_utf8 = false;
  json_latin1_string(out, item.key, &key_utf8);
  if (key_utf8) {
    buffer_puts(out, KEY_UTF8);
    json_string(out, item.key, JSON_UTF_8);
  }
  buffer_puts(out, ",\"value\":");
  if (item.kind == TEXT_CHUNK_iTXt)
    json_string(out, item.text, JSON_UTF_8);
  else
    json_latin1_string(out, item.text, &value_utf8);
  if (value_utf8) {
    buffer_puts(out, VALUE_UTF8);
    json_string(out, item.text, JSON_UTF_8);
  }
  if (item.cut)
    buffer_puts(out, CUT_FLAG);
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
  if (exif.profile_key != nullptr) {
    buffer_printf(out, ",\"source\":{\"chunk\":\"%s\",\"key\":",
                  text_chunk_type(exif.profile_kind));
    json_string(out, exif.profile_key, JSON_LATIN_1);
    buffer_putc(out, '}');
  }
  if (exif.error[0] != '\0') {
    buffer_puts(out, ",\"error\":");
    json_string(out, exif.error, JSON_UTF_8);
  }
  const exif_thumbnail &thumbnail = exif.thumbnail;
  if (thumbnail.present) {
    buffer_puts(out, ",\"thumbnail\":{");
    if (thumbnail.has_offset)
      buffer_printf(out, "\"offset\":%lu", (unsigned long)thumbnail.offset);
    if (thumbnail.has_size)
      buffer_printf(out, "%s\"size\":%lu", thumbnail.has_offset ? "," : "",
                    (unsigned long)thumbnail.size);
    if (thumbnail.jpeg)
      buffer_puts(out, ",\"format\":\"JPEG\"");
    buffer_putc(out, '}');
  }
  buffer_puts(out, ",\"tags\":[");
  // The tags come IFD by IFD: each IFD's name is measured once.
  const char *ifd = nullptr;
  size_t ifd_length = 0;
  for (size_t i = 0; i < exif.tag_count; ++i) {
    const exif_tag &tag = exif.tags[i];
    if (tag.ifd != ifd) {
      ifd = tag.ifd;
      ifd_length = strlen(ifd);
    }
    if (i > 0)
      buffer_putc(out, ',');
    buffer_puts(out, "{\"ifd\":\"");
    buffer_append(out, ifd, ifd_length);
    buffer_puts(out, "\",\"id\":");
    buffer_put_decimal(out, tag.id);
    buffer_puts(out, ",\"tag\":");
    json_string_of_length(out, tag.name, tag.name_length, JSON_UTF_8);
    buffer_puts(out, ",\"value\":");
    json_string_of_length(out, tag.value, tag.value_length, JSON_UTF_8);
    json_exif_data(out, tag, exif.big_endian);
    buffer_putc(out, '}');
  }
  buffer_puts(out, "]}");
}

void json_image_end(json_state *json, output_buffer *out) {
  json_close_items(json, out);
  buffer_putc(out, '}');
}

// Appends value as exactly `digits` decimal digits.
static void put_digits(char **at, uint64_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    (*at)[i] = (char)('0' + value % 10);
    value /= 10;
  }
  *at += digits;
}

// The modification time in RFC 3339, UTC, with as many decimals as it has. The
// date comes from the days since the epoch by the proleptic Gregorian calendar
// (H. Hinnant's civil_from_days), as gmtime would give it, without the lock that
// glibc's gmtime takes for the time zone it does not use.
static void write_modification_time(output_buffer *out, const file_facts &file) {
  constexpr int64_t SECONDS_PER_DAY = 86400;
  int64_t seconds = file.modified_seconds;
  int64_t days = seconds / SECONDS_PER_DAY;
  int64_t of_day = seconds % SECONDS_PER_DAY;
  if (of_day < 0) {
    of_day += SECONDS_PER_DAY;
    --days;
  }
  days += 719468; // from 1970-01-01 to 0000-03-01
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t day_of_era = days - era * 146097;
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_index = (5 * day_of_year + 2) / 153; // from March
  int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999)
    return; // RFC 3339 has four digits for the year
  char text[48];
  char *at = text;
  const char opening[] = ",\"modified\":\"";
  memcpy(at, opening, sizeof opening - 1);
  at += sizeof opening - 1;
  put_digits(&at, (uint64_t)year, 4);
  *at++ = '-';
  put_digits(&at, (uint64_t)month, 2);
  *at++ = '-';
  put_digits(&at, (uint64_t)day, 2);
  *at++ = 'T';
  put_digits(&at, (uint64_t)(of_day / 3600), 2);
  *at++ = ':';
  put_digits(&at, (uint64_t)(of_day / 60 % 60), 2);
  *at++ = ':';
  put_digits(&at, (uint64_t)(of_day % 60), 2);
  long fraction = file.modified_nanoseconds;
  if (fraction > 0 && fraction < 1000000000) {
    int digits = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    *at++ = '.';
    put_digits(&at, (uint64_t)fraction, digits);
  }
  *at++ = 'Z';
  *at++ = '"';
  buffer_append(out, text, (size_t)(at - text));
}

void json_file(output_buffer *out, const file_facts &file) {
  if (!file.known)
    return;
  buffer_puts(out, ",\"file\":{\"size\":");
  buffer_put_decimal(out, file.size);
  write_modification_time(out, file);
  buffer_putc(out, '}');
}

// The opening of an incomplete record, written again in place of the complete
// one's: what the read found before the failure follows it as in any record.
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
}
