// What the generation decoders share: the record being built, its block of texts
// and warnings, and the checks every kept value goes through.
#ifndef TAVELIN_GENERATION_BUILDING_H
#define TAVELIN_GENERATION_BUILDING_H

#include <cstddef>

#include "../record/image_record.h"
#include "json_reader.h"
#include "text_chunks.h"

// A number longer than this is left out as no setting a generator means.
constexpr size_t MAX_GENERATION_NUMBER_LENGTH = 40;

// The last long strings kept, so that a string that several passes name is kept
// once.
constexpr size_t KEPT_STRINGS = 16;
constexpr size_t KEPT_ONCE_LENGTH = 16;
struct kept_string {
  const char *source; // where the string stands in the text being decoded
  uint32_t length;
  const char *text;
};

struct generation_build {
  generation_record *record;
  record_warnings *warnings;
  const text_item *item;  // the text being decoded
  const char *chunk_type; // its chunk's four letters, for the warnings
  bool out_of_room;       // the block is full: told once
  kept_string kept[KEPT_STRINGS];
  size_t kept_next;
};

// A warning about the text being decoded, with its stable code.
__attribute__((format(printf, 3, 4))) void
generation_warning(generation_build *b, warning_code code, const char *format, ...);

// A copy of length bytes of text in the record's block, NUL-terminated; null when
// the block is full.
const char *keep_text(generation_build *b, const char *text, size_t length);
// The same, with spaces at either end left off; null when nothing is left.
const char *keep_trimmed(generation_build *b, const char *text, size_t length);
// A JSON number's text, or null with a warning naming what when it is none or
// too long.
const char *keep_number(generation_build *b, const char *text, size_t length,
                        const char *what);
bool is_number_text(const char *text, size_t length);

// The older prompt syntax of InvokeAI: text in square brackets is the negative
// prompt. A prompt with brackets is split into the two; one without stays.
void split_bracketed_negative(generation_build *b, const char **prompt,
                              const char **negative);

// A JSON document's string token decoded, or null.
const char *keep_json_string(generation_build *b, const json_document &doc,
                             uint32_t token);
// A number token, or a string that holds a number when strings_too; null, with a
// warning for a value of another type, otherwise.
const char *keep_json_number(generation_build *b, const json_document &doc,
                             uint32_t token, const char *what, bool strings_too);
// A member's string or number by key, or null.
const char *member_string(generation_build *b, const json_document &doc, uint32_t object,
                          const char *key);
const char *member_number(generation_build *b, const json_document &doc, uint32_t object,
                          const char *key, bool strings_too = false);

void add_model(generation_build *b, const char *role, const char *name, const char *hash,
               const char *weight);
void add_setting(generation_build *b, const char *key, const char *value, bool number);

// Reads a JSON text into tokens of its own, within the text budget; returns false
// with a warning, and nothing held (*tokens null), when the text is no JSON this
// reader takes. After a read, *tokens is the caller's to free.
bool read_generation_json(generation_build *b, text_store *store, const char *text,
                          size_t length, json_document *doc, json_token **tokens);

// The shapes, each from the item whose key names it. record->generation has been
// cleared; a decoder that finds nothing of its shape returns false.
bool decode_parameters_text(generation_build *b, const char *text, size_t length);
bool decode_dream_text(generation_build *b, const char *text, size_t length);
bool decode_api_graph(generation_build *b, text_store *store);
bool decode_generator_json(generation_build *b, text_store *store,
                           const image_record &record);
bool decode_setting_texts(generation_build *b, const image_record &record);
// Draw Things: its settings as JSON in an XMP packet's exif:UserComment; the
// packet's xmp:CreatorTool names the generator.
bool decode_draw_things(generation_build *b, text_store *store, const char *creator_tool);

// The item of the record's texts by key, or null.
const text_item *find_text(const image_record &record, const char *key);

#endif
