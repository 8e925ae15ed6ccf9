/*
 * Collects warnings into fixed arrays inside the record, sorts the kept ones for output, and frees
 * the heap blocks the record owns. Adding a warning takes its offset from chunk_offset, so that
 * field must be set beforehand. The release functions null the pointers and zero the counts they
 * go by, so releasing the texts first and the whole record later frees nothing twice.
 */
#include "image_record.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style; the format attribute checks calls
void add_warning(record_warnings *warnings, const unsigned char type_bytes[4],
                 warning_code code, const char *format, ...) {
  // Counts past the last slot too: a tenth warning gets index 9, stores nothing and leaves count
  // at 10, so readers must clamp it.
  size_t index = warnings->count++;
  if (index >= MAX_WARNINGS)
    return;
  memcpy(warnings->types[index], type_bytes, 4);
  warnings->offsets[index] = warnings->chunk_offset;
  warnings->codes[index] = code;
  char *text = warnings->texts[index];
  // The precision stops the read at four bytes, as type_bytes has no NUL. Four letters give a
  // prefix of 6, leaving 122 bytes for the message and its NUL; a longer message is cut.
  int prefix = snprintf(text, WARNING_SIZE, "%.4s: ", (const char *)type_bytes);
  if (prefix < 0)
    return;
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text + prefix, WARNING_SIZE - (size_t)prefix, format, arguments);
  va_end(arguments);
}

const char *warning_code_name(warning_code code) {
  static const char *const names[WARNING_CODES] = {
      "crc_error",           "bad_length",   "bad_keyword", "malformed",
      "unknown_compression", "corrupt_data", "duplicate",   "misplaced",
      "out_of_range",        "inconsistent", "text_cut",    "limit_reached",
      "out_of_memory"};
  return code < WARNING_CODES ? names[code] : "malformed";
}

size_t kept_warnings(const record_warnings &warnings, size_t order[MAX_WARNINGS]) {
  size_t kept = warnings.count < MAX_WARNINGS ? warnings.count : MAX_WARNINGS;
  for (size_t i = 0; i < kept; ++i) { // insertion sort, stable: at most eight
    size_t j = i;
    // Strictly greater, so equal offsets keep their order: offsets 50, 20, 50 give 1, 0, 2.
    // NO_CHUNK_OFFSET is the largest value and so sorts last.
    while (j > 0 && warnings.offsets[order[j - 1]] > warnings.offsets[i]) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = i;
  }
  return kept;
}

// Leaves has_time and time alone, so record_time still works afterwards.
static void release_text_side(text_side *side) {
  for (size_t i = 0; i < side->text_count; ++i)
    free(side->texts[i].block);
  free(side->texts);
  side->texts = nullptr;
  side->text_count = side->text_capacity = 0;
}

static void release_xmp_packets(xmp_packets *packets) {
  for (size_t i = 0; i < packets->count; ++i) {
    free(packets->packets[i].nodes);
    free(packets->packets[i].namespaces);
    free(packets->packets[i].texts);
  }
  free(packets->packets);
  packets->packets = nullptr;
  packets->count = packets->left_out = 0;
}

void release_credential_record(credential_record **record) {
  if (*record != nullptr)
    free((*record)->texts);
  free(*record);
  *record = nullptr;
}

void release_record_texts(image_record *record) {
  release_text_side(&record->before_image);
  release_text_side(&record->after_image);
  release_xmp_packets(&record->xmp); // read from the texts
  if (record->generation != nullptr) // and so is this
    free(record->generation->texts);
  free(record->generation);
  record->generation = nullptr;
}

void release_image_record(image_record *record) {
  release_record_texts(record);
  free(record->exif.tags);
  free(record->exif.texts);
  record->exif.tags = nullptr;
  record->exif.texts = nullptr;
  record->exif.tag_count = 0;
  release_credential_record(&record->credentials);
}
