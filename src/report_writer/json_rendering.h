// The JSON Lines record: the renderings of the writer operations, and the state
// the record keeps between them.
#ifndef TAVELIN_JSON_RENDERING_H
#define TAVELIN_JSON_RENDERING_H

#include <cstddef>
#include <cstdint>

#include "../record/image_record.h"
#include "output_buffer.h"

// Where the record begins in the output, how far its item list got, and the header
// once it is known, for a record that has to be written again as incomplete.
struct json_state {
  size_t record_start;
  enum { ITEMS_NOT_STARTED, ITEMS_OPEN, ITEMS_CLOSED } item_list;
  bool has_header;
  image_header header;
};

void json_image_start(json_state *json, output_buffer *out, const char *input_name,
                      const char *uri);
void json_summary(json_state *json, output_buffer *out, const image_header &header);
void json_item(json_state *json, output_buffer *out, const text_item &item,
               bool after_image);
void json_time(json_state *json, output_buffer *out, const char *time_text);
void json_exif(json_state *json, output_buffer *out, const exif_tags &exif);
// A tag's type and count, and its stored value: text as a string, numbers as an
// array of numbers, rationals as an array of numerator, denominator and decimal,
// other data as hexadecimal digits.
void json_exif_data(output_buffer *out, const exif_tag &tag, bool big_endian);
void json_xmp(json_state *json, output_buffer *out, const xmp_packets &xmp);
void json_chunk_values(json_state *json, output_buffer *out, const chunk_values &values);
void json_credentials(json_state *json, output_buffer *out,
                      const credential_record &credentials);
void json_warnings(output_buffer *out, const record_warnings &warnings);
// The generation member and the ai_generated answer, for a record with generator
// settings (json_generation.cpp).
void json_generation(json_state *json, output_buffer *out, const image_record &record);
// The items list is closed before the fields that follow it.
void json_close_items(json_state *json, output_buffer *out);
void json_image_end(json_state *json, output_buffer *out);
void json_file(output_buffer *out, const file_facts &file);
void json_failure(json_state *json, output_buffer *out, const char *input_name,
                  const char *uri, const image_record &record);

// JSON strings: Latin-1 text is transcoded, UTF-8 text checked (U+FFFD for every
// byte of no valid sequence); control characters escaped. Returns false when a
// byte of UTF-8 text was replaced.
enum json_encoding { JSON_LATIN_1, JSON_UTF_8 };
bool json_string(output_buffer *out, const char *text, json_encoding encoding);
// The same for the first length bytes of text, which has no NUL among them.
bool json_string_of_length(output_buffer *out, const char *text, size_t length,
                           json_encoding encoding);
// A Latin-1 text, and whether it reads as UTF-8 too (valid, with a byte above
// 0x7F), found on the same pass.
void json_latin1_string(output_buffer *out, const char *text, bool *reads_as_utf8);
// The bytes json_string writes for text, and json_item for the texts of an item.
uint64_t json_string_size(const char *text, json_encoding encoding);
uint64_t json_latin1_string_size(const char *text, bool *reads_as_utf8);
uint64_t json_item_size(const text_item &item);
// At least json_item_size, from the lengths alone.
uint64_t json_item_size_bound(const text_item &item);

#endif
