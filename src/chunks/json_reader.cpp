#include "json_reader.h"

#include <cstring>

#include "../platform/text_encoding.h"

namespace {

// What the reader looks for next.
enum json_need { NEED_VALUE, NEED_KEY, AFTER_VALUE };

struct json_scan {
  json_document *doc;
  const unsigned char *bytes;
  size_t length;
  size_t at;
  uint32_t capacity;
  uint32_t stack[JSON_MAX_DEPTH]; // the open containers' tokens
  uint32_t depth;
};

json_fault stop(json_scan *s, json_fault fault) {
  s->doc->fault = fault;
  s->doc->fault_at = s->at;
  return fault;
}

void skip_space(json_scan *s) {
  while (s->at < s->length) {
    unsigned char c = s->bytes[s->at];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return;
    ++s->at;
  }
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// A new token at the current byte, counted in its container when it is a value
// of an array or a member's key.
json_token *add_token(json_scan *s, json_type type, bool is_key) {
  json_document *doc = s->doc;
  uint32_t index = doc->count++;
  json_token *token = &doc->tokens[index];
  token->start = (uint32_t)s->at;
  token->length = 0;
  token->next = index + 1;
  token->count = 0;
  token->type = type;
  token->escaped = false;
  if (s->depth > 0) {
    json_token &parent = doc->tokens[s->stack[s->depth - 1]];
    if (is_key || parent.type == JSON_ARRAY)
      ++parent.count;
  }
  return token;
}

// One UTF-8 sequence at the current byte: the validator reads up to four bytes,
// so the last ones of the text are looked at through a padded copy.
bool valid_sequence(json_scan *s, size_t *length) {
  bool valid;
  if (s->length - s->at >= MAX_UTF8_SEQUENCE) {
    *length = utf8_sequence(s->bytes + s->at, &valid);
  } else {
    unsigned char padded[MAX_UTF8_SEQUENCE + 1] = {};
    memcpy(padded, s->bytes + s->at, s->length - s->at);
    *length = utf8_sequence(padded, &valid);
  }
  return valid;
}

// Whether a string byte needs a look of its own: a quote, a backslash, a control
// character or the start of a multibyte sequence.
bool special_string_byte(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
}

// Whether any of the eight bytes of word is special, all at once: a byte below
// 0x20, one with its high bit set, a quote or a backslash.
bool special_in_word(uint64_t word) {
  constexpr uint64_t ONES = 0x0101010101010101, HIGHS = 0x8080808080808080;
  auto zero_byte = [](uint64_t v) { return (v - ONES) & ~v & HIGHS; };
  uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
  return (below_space | (word & HIGHS) | zero_byte(word ^ (ONES * '"')) |
          zero_byte(word ^ (ONES * '\\'))) != 0;
}

// The first special byte from at on, eight bytes at a time while there are eight.
const unsigned char *skip_plain(const unsigned char *at, const unsigned char *end) {
  while (end - at >= 8) {
    uint64_t word;
    memcpy(&word, at, sizeof word);
    if (special_in_word(word))
      break;
    at += 8;
  }
  while (at < end && !special_string_byte(*at))
    ++at;
  return at;
}

json_fault scan_string(json_scan *s, bool is_key) {
  ++s->at; // the opening quote
  json_token *token = add_token(s, JSON_STRING, is_key);
  while (s->at < s->length) {
    const unsigned char *end = s->bytes + s->length;
    const unsigned char *at = skip_plain(s->bytes + s->at, end);
    s->at = (size_t)(at - s->bytes);
    if (at == end)
      break;
    unsigned char c = *at;
    if (c == '"') {
      token->length = (uint32_t)(s->at - token->start);
      ++s->at;
      return JSON_READ_OK;
    }
    if (c < 0x20)
      return stop(s, JSON_SYNTAX);
    if (c == '\\') {
      token->escaped = true;
      if (++s->at >= s->length)
        break;
      c = s->bytes[s->at];
      if (c == 'u') {
        if (s->length - s->at < 5)
          break;
        for (size_t i = 1; i <= 4; ++i)
          if (hex_digit_value((unsigned char)s->bytes[s->at + i]) < 0)
            return stop(s, JSON_SYNTAX);
        s->at += 5;
        continue;
      }
      if (strchr("\"\\/bfnrt", c) == nullptr || c == '\0')
        return stop(s, JSON_SYNTAX);
      ++s->at;
      continue;
    }
    size_t length;
    if (!valid_sequence(s, &length))
      return stop(s, JSON_BAD_UTF8);
    s->at += length;
  }
  return stop(s, JSON_SYNTAX); // no closing quote
}

size_t digits_from(json_scan *s) {
  size_t start = s->at;
  while (s->at < s->length && is_digit(s->bytes[s->at]))
    ++s->at;
  return s->at - start;
}

json_fault scan_number(json_scan *s) {
  json_token *token = add_token(s, JSON_NUMBER, false);
  if (s->bytes[s->at] == '-')
    ++s->at;
  if (s->at >= s->length || !is_digit(s->bytes[s->at]))
    return stop(s, JSON_SYNTAX);
  if (s->bytes[s->at] == '0')
    ++s->at;
  else
    digits_from(s);
  if (s->at < s->length && s->bytes[s->at] == '.') {
    ++s->at;
    if (digits_from(s) == 0)
      return stop(s, JSON_SYNTAX);
  }
  if (s->at < s->length && (s->bytes[s->at] == 'e' || s->bytes[s->at] == 'E')) {
    ++s->at;
    if (s->at < s->length && (s->bytes[s->at] == '+' || s->bytes[s->at] == '-'))
      ++s->at;
    if (digits_from(s) == 0)
      return stop(s, JSON_SYNTAX);
  }
  token->length = (uint32_t)(s->at - token->start);
  return JSON_READ_OK;
}

json_fault scan_literal(json_scan *s, const char *word, json_type type) {
  size_t length = strlen(word);
  if (s->length - s->at < length || memcmp(s->bytes + s->at, word, length) != 0)
    return stop(s, JSON_SYNTAX);
  json_token *token = add_token(s, type, false);
  token->length = (uint32_t)length;
  s->at += length;
  return JSON_READ_OK;
}

// The close of the innermost container: its tokens end here.
void close_container(json_scan *s) {
  json_document *doc = s->doc;
  doc->tokens[s->stack[--s->depth]].next = doc->count;
  ++s->at;
}

json_fault open_container(json_scan *s, json_type type, json_need *need) {
  if (s->depth == JSON_MAX_DEPTH)
    return stop(s, JSON_TOO_DEEP);
  add_token(s, type, false);
  s->stack[s->depth++] = s->doc->count - 1;
  ++s->at;
  skip_space(s);
  unsigned char close = type == JSON_ARRAY ? ']' : '}';
  if (s->at < s->length && s->bytes[s->at] == close) {
    close_container(s);
    *need = AFTER_VALUE;
  } else {
    *need = type == JSON_ARRAY ? NEED_VALUE : NEED_KEY;
  }
  return JSON_READ_OK;
}

json_fault scan_value(json_scan *s, json_need *need) {
  if (s->at >= s->length)
    return stop(s, JSON_SYNTAX);
  *need = AFTER_VALUE;
  switch (s->bytes[s->at]) {
  case '{':
    return open_container(s, JSON_OBJECT, need);
  case '[':
    return open_container(s, JSON_ARRAY, need);
  case '"':
    return scan_string(s, false);
  case 't':
    return scan_literal(s, "true", JSON_TRUE);
  case 'f':
    return scan_literal(s, "false", JSON_FALSE);
  case 'n':
    return scan_literal(s, "null", JSON_NULL);
  default:
    return scan_number(s);
  }
}

json_fault scan_key(json_scan *s) {
  if (s->at >= s->length || s->bytes[s->at] != '"')
    return stop(s, JSON_SYNTAX);
  if (json_fault fault = scan_string(s, true))
    return fault;
  skip_space(s);
  if (s->at >= s->length || s->bytes[s->at] != ':')
    return stop(s, JSON_SYNTAX);
  ++s->at;
  return JSON_READ_OK;
}

// After a value inside a container: a comma and the next item or member, or the
// close of the container.
json_fault after_value(json_scan *s, json_need *need) {
  if (s->at >= s->length)
    return stop(s, JSON_SYNTAX);
  json_type open = s->doc->tokens[s->stack[s->depth - 1]].type;
  unsigned char c = s->bytes[s->at];
  if (c == ',') {
    ++s->at;
    *need = open == JSON_ARRAY ? NEED_VALUE : NEED_KEY;
    return JSON_READ_OK;
  }
  if (c != (open == JSON_ARRAY ? ']' : '}'))
    return stop(s, JSON_SYNTAX);
  close_container(s);
  return JSON_READ_OK;
}

} // namespace

json_fault read_json(json_document *doc, const char *text, size_t length,
                     json_token *tokens, uint32_t capacity) {
  *doc = json_document{};
  doc->text = text;
  doc->length = length;
  doc->tokens = tokens;
  json_scan s{};
  s.doc = doc;
  s.bytes = reinterpret_cast<const unsigned char *>(text);
  s.length = length;
  s.capacity = capacity < JSON_MAX_TOKENS ? capacity : JSON_MAX_TOKENS;
  if (length > JSON_MAX_BYTES)
    return stop(&s, JSON_TOO_LARGE);
  json_need need = NEED_VALUE;
  skip_space(&s);
  for (;;) {
    json_fault fault;
    if (need == AFTER_VALUE) {
      if (s.depth == 0) // the top value is whole: only whitespace may follow it
        return s.at == s.length ? JSON_READ_OK : stop(&s, JSON_SYNTAX);
      fault = after_value(&s, &need);
    } else {
      // A key and its value are two tokens: room for both before either.
      if (doc->count + (need == NEED_KEY ? 2 : 1) > s.capacity)
        return stop(&s, JSON_TOO_MANY);
      if (need == NEED_KEY) {
        fault = scan_key(&s);
        need = NEED_VALUE;
      } else {
        fault = scan_value(&s, &need);
      }
    }
    if (fault != JSON_READ_OK)
      return fault;
    skip_space(&s);
  }
}

const char *json_fault_text(json_fault fault) {
  switch (fault) {
  case JSON_READ_OK:
    return "no fault";
  case JSON_SYNTAX:
    return "not JSON";
  case JSON_BAD_UTF8:
    return "invalid UTF-8 in a string";
  case JSON_TOO_DEEP:
    return "nested too deep";
  case JSON_TOO_MANY:
    return "too many values";
  case JSON_TOO_LARGE:
    return "too large";
  }
  return "not JSON";
}

uint32_t json_member(const json_document &doc, uint32_t object, const char *key) {
  if (object >= doc.count || doc.tokens[object].type != JSON_OBJECT)
    return JSON_NO_TOKEN;
  size_t length = strlen(key);
  uint32_t at = object + 1;
  for (uint32_t i = 0; i < doc.tokens[object].count; ++i) {
    uint32_t value = at + 1;
    const json_token &name = doc.tokens[at];
    if (name.escaped
            ? json_string_is(doc, at, key)
            : name.length == length && memcmp(doc.text + name.start, key, length) == 0)
      return value;
    at = doc.tokens[value].next;
  }
  return JSON_NO_TOKEN;
}

uint32_t json_item(const json_document &doc, uint32_t array, uint32_t place) {
  if (array >= doc.count || doc.tokens[array].type != JSON_ARRAY ||
      place >= doc.tokens[array].count)
    return JSON_NO_TOKEN;
  uint32_t at = array + 1;
  for (uint32_t i = 0; i < place; ++i)
    at = doc.tokens[at].next;
  return at;
}

bool json_string_is(const json_document &doc, uint32_t token, const char *text) {
  if (token >= doc.count || doc.tokens[token].type != JSON_STRING)
    return false;
  const json_token &t = doc.tokens[token];
  size_t length = strlen(text);
  if (!t.escaped)
    return t.length == length && memcmp(doc.text + t.start, text, length) == 0;
  char decoded[256];
  if (length >= sizeof decoded - 1)
    return false;
  size_t written = json_decode_string(doc, token, decoded, sizeof decoded);
  return written == length && memcmp(decoded, text, length) == 0;
}

// The four hexadecimal digits at text, checked by the reader.
static uint32_t hex4(const unsigned char *text) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value = value << 4 | (uint32_t)hex_digit_value((unsigned char)text[i]);
  return value;
}

size_t json_decode_string(const json_document &doc, uint32_t token, char *out,
                          size_t size) {
  if (size == 0)
    return 0;
  if (token >= doc.count || doc.tokens[token].type != JSON_STRING) {
    out[0] = '\0';
    return 0;
  }
  const json_token &t = doc.tokens[token];
  if (!t.escaped) { // the bytes as they stand, checked by the reader
    size_t length = t.length < size - 1 ? t.length : size - 1;
    memcpy(out, doc.text + t.start, length);
    out[length] = '\0';
    return length;
  }
  const auto *at = reinterpret_cast<const unsigned char *>(doc.text + t.start);
  const unsigned char *end = at + t.length;
  size_t used = 0;
  while (at < end) {
    char encoded[MAX_UTF8_SEQUENCE];
    size_t length = 1;
    const char *piece = reinterpret_cast<const char *>(at);
    if (*at != '\\') {
      ++at;
    } else {
      unsigned char c = at[1];
      at += 2;
      if (c == 'u') {
        uint32_t code = hex4(at);
        at += 4;
        if (code >= 0xD800 && code < 0xDC00 && end - at >= 6 && at[0] == '\\' &&
            at[1] == 'u') {
          uint32_t low = hex4(at + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            at += 6;
          }
        }
        if ((code >= 0xD800 && code < 0xE000) || code == 0) // NUL would end the text
          code = REPLACEMENT_CODE_POINT;
        length = encode_utf8(code, encoded);
        piece = encoded;
      } else {
        static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
        encoded[0] = to[strchr(from, c) - from];
        piece = encoded;
      }
    }
    if (used + length >= size)
      break;
    memcpy(out + used, piece, length);
    used += length;
  }
  out[used] = '\0';
  return used;
}
