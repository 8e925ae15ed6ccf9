#include "generation_building.h"

#include "../platform/text_encoding.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style; the format attribute checks calls
void generation_warning(generation_build *b, warning_code code, const char *format, ...) {
  char text[WARNING_SIZE];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  add_warning(b->warnings, reinterpret_cast<const unsigned char *>(b->chunk_type), code,
              "%s: %s", b->item->key, text);
}

// Whether the bytes are UTF-8 throughout.
static bool valid_utf8(const char *text, size_t length) {
  const auto *at = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = at + length;
  while (at < end) {
    if (*at < 0x80) {
      ++at;
      continue;
    }
    unsigned char padded[MAX_UTF8_SEQUENCE + 1] = {};
    size_t left = (size_t)(end - at);
    memcpy(padded, at, left < MAX_UTF8_SEQUENCE ? left : MAX_UTF8_SEQUENCE);
    bool valid;
    at += utf8_sequence(padded, &valid);
    if (!valid)
      return false;
  }
  return true;
}

// Whether the record's text room holds size more bytes; a text that does not fit
// is left out, and the first such is warned of.
static bool text_room_for(generation_build *b, size_t size) {
  generation_record *g = b->record;
  if (size <= g->text_capacity - g->text_size)
    return true;
  if (!b->out_of_room)
    generation_warning(b, WARNING_LIMIT_REACHED, "settings past %zu bytes left out",
                       g->text_capacity);
  b->out_of_room = true;
  return false;
}

// The record's texts are UTF-8: a tEXt or zTXt text that is no UTF-8 is Latin-1,
// as the PNG standard has it, and is transcoded.
const char *keep_text(generation_build *b, const char *text, size_t length) {
  generation_record *g = b->record;
  bool latin_1 = b->item->kind != TEXT_CHUNK_iTXt && !valid_utf8(text, length);
  size_t size = latin_1 ? 2 * length : length;
  if (!text_room_for(b, size + 1))
    return nullptr;
  char *kept = g->texts + g->text_size;
  size_t used = 0;
  if (!latin_1) {
    memcpy(kept, text, length);
    used = length;
  } else {
    for (size_t i = 0; i < length; ++i)
      used += encode_utf8((unsigned char)text[i], kept + used);
  }
  kept[used] = '\0';
  g->text_size += used + 1;
  return kept;
}

const char *keep_trimmed(generation_build *b, const char *text, size_t length) {
  while (length > 0 && (*text == ' ' || *text == '\n' || *text == '\r')) {
    ++text;
    --length;
  }
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\n' ||
                        text[length - 1] == '\r'))
    --length;
  return length > 0 ? keep_text(b, text, length) : nullptr;
}

// Spaces at either end of a kept text left off, in place.
static void trim_kept(char *text, size_t *length) {
  size_t start = 0;
  while (start < *length && text[start] == ' ')
    ++start;
  while (*length > start && text[*length - 1] == ' ')
    --*length;
  *length -= start;
  memmove(text, text + start, *length);
}

void split_bracketed_negative(generation_build *b, const char **prompt,
                              const char **negative) {
  const char *text = *prompt;
  if (text == nullptr || strchr(text, '[') == nullptr)
    return;
  size_t length = strlen(text);
  generation_record *g = b->record;
  if (!text_room_for(b, 2 * length + 2))
    return;
  // The prompt without its bracketed parts, and those parts, side by side in the
  // block: each bracket runs to the first close on its line, and is replaced by a
  // space; runs of spaces become one, the parts are joined by one.
  char *clean = g->texts + g->text_size;
  char *parts = clean + length + 1;
  size_t kept = 0, parts_length = 0;
  bool found = false;
  // Where the last bracket that found no close stopped looking: the brackets
  // before it find none either, so that each byte is looked at once or twice.
  size_t unclosed_until = 0;
  for (size_t i = 0; i < length;) {
    if (text[i] == '[' && i >= unclosed_until) {
      size_t close = i + 1;
      while (close < length && text[close] != ']' && text[close] != '\n')
        ++close;
      if (close == length || text[close] == '\n')
        unclosed_until = close;
      if (close < length && text[close] == ']') {
        if (found)
          parts[parts_length++] = ' ';
        memcpy(parts + parts_length, text + i + 1, close - i - 1);
        parts_length += close - i - 1;
        found = true;
        if (kept == 0 || clean[kept - 1] != ' ')
          clean[kept++] = ' ';
        i = close + 1;
        continue;
      }
    }
    if (text[i] == ' ' && kept > 0 && clean[kept - 1] == ' ') {
      ++i;
      continue;
    }
    clean[kept++] = text[i++];
  }
  if (!found)
    return;
  trim_kept(clean, &kept);
  clean[kept] = '\0';
  trim_kept(parts, &parts_length);
  char *negative_text = clean + kept + 1;
  memmove(negative_text, parts, parts_length);
  negative_text[parts_length] = '\0';
  g->text_size += kept + 1 + parts_length + 1;
  *prompt = kept > 0 ? clean : nullptr;
  *negative = parts_length > 0 ? negative_text : nullptr;
}

bool is_number_text(const char *text, size_t length) {
  const char *c = text, *end = text + length;
  if (c < end && *c == '-')
    ++c;
  if (c < end && *c == '0') {
    ++c;
  } else if (c < end && *c >= '1' && *c <= '9') {
    while (c < end && *c >= '0' && *c <= '9')
      ++c;
  } else {
    return false;
  }
  if (c < end && *c == '.') {
    if (++c == end || *c < '0' || *c > '9')
      return false;
    while (c < end && *c >= '0' && *c <= '9')
      ++c;
  }
  if (c < end && (*c == 'e' || *c == 'E')) {
    if (++c < end && (*c == '+' || *c == '-'))
      ++c;
    if (c == end || *c < '0' || *c > '9')
      return false;
    while (c < end && *c >= '0' && *c <= '9')
      ++c;
  }
  return c == end;
}

const char *keep_number(generation_build *b, const char *text, size_t length,
                        const char *what) {
  while (length > 0 && *text == ' ') {
    ++text;
    --length;
  }
  while (length > 0 && text[length - 1] == ' ')
    --length;
  if (!is_number_text(text, length)) {
    generation_warning(b, WARNING_MALFORMED, "%s is no number", what);
    return nullptr;
  }
  if (length > MAX_GENERATION_NUMBER_LENGTH) {
    generation_warning(b, WARNING_LIMIT_REACHED, "%s of %zu digits left out", what,
                       length);
    return nullptr;
  }
  // With an exponent, a number no double holds would be read back as an
  // infinity, or as 0; without one, forty digits are always in range.
  char digits[MAX_GENERATION_NUMBER_LENGTH + 1];
  memcpy(digits, text, length);
  digits[length] = '\0';
  const char *exponent = strpbrk(digits, "eE");
  const char *nonzero = strpbrk(digits, "123456789");
  double value = exponent != nullptr ? strtod(digits, nullptr) : 1;
  if (!std::isfinite(value) || (value == 0 && nonzero != nullptr && nonzero < exponent)) {
    generation_warning(b, WARNING_OUT_OF_RANGE, "%s out of range, left out", what);
    return nullptr;
  }
  return keep_text(b, text, length);
}

const char *keep_json_string(generation_build *b, const json_document &doc,
                             uint32_t token) {
  if (token == JSON_NO_TOKEN || doc.tokens[token].type != JSON_STRING)
    return nullptr;
  // A prompt that feeds several passes is kept once.
  const char *source = doc.text + doc.tokens[token].start;
  for (const kept_string &k : b->kept)
    if (k.text != nullptr && k.source == source && k.length == doc.tokens[token].length)
      return k.text;
  generation_record *g = b->record;
  size_t room = g->text_capacity - g->text_size;
  if (!text_room_for(b, doc.tokens[token].length + 1))
    return nullptr;
  char *kept = g->texts + g->text_size;
  size_t written = json_decode_string(doc, token, kept, room);
  g->text_size += written + 1;
  if (written >= KEPT_ONCE_LENGTH)
    b->kept[b->kept_next++ % KEPT_STRINGS] =
        kept_string{source, doc.tokens[token].length, kept};
  return kept;
}

const char *keep_json_number(generation_build *b, const json_document &doc,
                             uint32_t token, const char *what, bool strings_too) {
  if (token == JSON_NO_TOKEN || doc.tokens[token].type == JSON_NULL)
    return nullptr;
  const json_token &t = doc.tokens[token];
  if (t.type == JSON_NUMBER)
    return keep_number(b, doc.text + t.start, t.length, what);
  if (t.type == JSON_STRING && strings_too && !t.escaped)
    return keep_number(b, doc.text + t.start, t.length, what);
  generation_warning(b, WARNING_MALFORMED, "%s is no number", what);
  return nullptr;
}

const char *member_string(generation_build *b, const json_document &doc, uint32_t object,
                          const char *key) {
  uint32_t token = json_member(doc, object, key);
  if (token == JSON_NO_TOKEN || doc.tokens[token].type == JSON_NULL)
    return nullptr;
  if (doc.tokens[token].type == JSON_NUMBER)
    return keep_text(b, doc.text + doc.tokens[token].start, doc.tokens[token].length);
  if (doc.tokens[token].type != JSON_STRING) {
    generation_warning(b, WARNING_MALFORMED, "%s is no text", key);
    return nullptr;
  }
  return keep_json_string(b, doc, token);
}

const char *member_number(generation_build *b, const json_document &doc, uint32_t object,
                          const char *key, bool strings_too) {
  return keep_json_number(b, doc, json_member(doc, object, key), key, strings_too);
}

// Whether a list of *count entries kept up to most has room for one more. The
// first entry past it is warned of and makes the count one more than the kept
// (the writers say that more were left out); the later ones go unsaid.
static bool room_for_one_more(generation_build *b, size_t *count, size_t most,
                              const char *what) {
  if (*count == most) {
    generation_warning(b, WARNING_LIMIT_REACHED, "%s past %zu left out", what, most);
    ++*count;
  }
  return *count < most;
}

void add_model(generation_build *b, const char *role, const char *name, const char *hash,
               const char *weight) {
  generation_record *g = b->record;
  if (name == nullptr)
    return;
  if (!room_for_one_more(b, &g->model_count, MAX_GENERATION_MODELS, "models"))
    return;
  g->models[g->model_count++] = generation_model{role, name, hash, weight};
}

void add_setting(generation_build *b, const char *key, const char *value, bool number) {
  generation_record *g = b->record;
  if (key == nullptr || value == nullptr)
    return;
  for (size_t i = 0; i < g->setting_count && i < MAX_GENERATION_SETTINGS; ++i)
    if (strcmp(g->settings[i].key, key) == 0)
      return; // the first of a key counts, as for the core fields
  if (!room_for_one_more(b, &g->setting_count, MAX_GENERATION_SETTINGS, "settings"))
    return;
  g->settings[g->setting_count++] = generation_setting{key, value, number};
}

// Graphs as generators write them hold about one token in six to ten bytes: a first
// read takes room for that, and a text denser than that is read again with room
// for the most it can hold.
constexpr size_t TYPICAL_BYTES_PER_TOKEN = 6;

bool read_generation_json(generation_build *b, text_store *store, const char *text,
                          size_t length, json_document *doc, json_token **tokens) {
  *tokens = nullptr;
  // Every two bytes make at most one token, but for the brackets that open the
  // first values.
  uint64_t most = length / 2 + JSON_MAX_DEPTH + 16;
  if (most > JSON_MAX_TOKENS)
    most = JSON_MAX_TOKENS;
  uint64_t first = length / TYPICAL_BYTES_PER_TOKEN + JSON_MAX_DEPTH + 16;
  json_fault fault = JSON_TOO_MANY;
  for (uint64_t wanted : {first < most ? first : most, most}) {
    if (wanted * sizeof(json_token) > text_room(*store, UINT64_MAX)) {
      generation_warning(b, WARNING_LIMIT_REACHED, "beyond the text limit; not decoded");
      free(*tokens);
      *tokens = nullptr;
      return false;
    }
    free(*tokens);
    *tokens = static_cast<json_token *>(malloc(wanted * sizeof(json_token)));
    if (*tokens == nullptr) {
      generation_warning(b, WARNING_OUT_OF_MEMORY, "out of memory; not decoded");
      return false;
    }
    fault = read_json(doc, text, length, *tokens, (uint32_t)wanted);
    if (fault != JSON_TOO_MANY || wanted == most)
      break;
  }
  if (fault != JSON_READ_OK) {
    generation_warning(b, WARNING_MALFORMED, "%s at byte %zu; not decoded",
                       json_fault_text(fault), doc->fault_at);
    free(*tokens);
    *tokens = nullptr;
    return false;
  }
  return true;
}

const text_item *find_text(const image_record &record, const char *key) {
  for (const text_side *side : {&record.before_image, &record.after_image})
    for (size_t i = 0; i < side->text_count; ++i)
      if (strcmp(side->texts[i].key, key) == 0)
        return &side->texts[i];
  return nullptr;
}
