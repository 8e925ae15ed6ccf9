#include "json_reader.h"

#include <cstring>

#include "../platform/text_encoding.h"

// The scanner keeps its place in locals, not in a structure it passes around:
// the documents are megabytes of short tokens, and the place is read at every
// byte.
namespace {

// What the reader looks for next.
enum json_need { NEED_VALUE, NEED_KEY, AFTER_VALUE };

const unsigned char *skip_space(const unsigned char *at, const unsigned char *end) {
  if (at<end && * at> ' ')
    return at; // most often there is none, or one after a separator
  if (end - at >= 2 && at[0] == ' ' && at[1] > ' ')
    return at + 1;
  while (at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r'))
    ++at;
  return at;
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

const unsigned char *skip_digits(const unsigned char *at, const unsigned char *end) {
  while (at < end && is_digit(*at))
    ++at;
  return at;
}

// One UTF-8 sequence at at: the validator reads up to four bytes, so the last ones
// of the text are looked at through a padded copy.
bool valid_sequence(const unsigned char *at, const unsigned char *end, size_t *length) {
  bool valid;
  if ((size_t)(end - at) >= MAX_UTF8_SEQUENCE) {
    *length = utf8_sequence(at, &valid);
  } else {
    unsigned char padded[MAX_UTF8_SEQUENCE + 1] = {};
    memcpy(padded, at, (size_t)(end - at));
    *length = utf8_sequence(padded, &valid);
  }
  return valid;
}

// A string's bytes from after its opening quote: the token gets its length and
// whether it has escapes. Returns the byte after the closing quote, or the byte
// where the string stops being JSON with *fault set.
inline const unsigned char *scan_string(const unsigned char *at, const unsigned char *end,
                                        json_token *token, json_fault *fault) {
  const unsigned char *start = at;
  *fault = JSON_SYNTAX;
  while (at < end) {
    at += json_plain_run(at, (size_t)(end - at));
    if (at == end)
      break;
    unsigned char c = *at;
    if (c == '"') {
      token->length = (uint32_t)(at - start);
      *fault = JSON_READ_OK;
      return at + 1;
    }
    if (c < 0x20)
      return at;
    if (c == '\\') {
      token->escaped = true;
      if (++at >= end)
        break;
      c = *at;
      if (c == 'u') {
        if (end - at < 5)
          return at;
        for (size_t i = 1; i <= 4; ++i)
          if (hex_digit_value(at[i]) < 0)
            return at;
        at += 5;
        continue;
      }
      if (c == '\0' || strchr("\"\\/bfnrt", c) == nullptr)
        return at;
      ++at;
      continue;
    }
    size_t length;
    if (!valid_sequence(at, end, &length)) {
      *fault = JSON_BAD_UTF8;
      return at;
    }
    at += length;
  }
  return at; // no closing quote
}

// A number from its first byte; the end of it, or null when it is none.
const unsigned char *scan_number(const unsigned char *at, const unsigned char *end,
                                 const unsigned char **fault_at) {
  if (*at == '-')
    ++at;
  *fault_at = at;
  if (at >= end || !is_digit(*at))
    return nullptr;
  at = *at == '0' ? at + 1 : skip_digits(at, end);
  if (at < end && *at == '.') {
    const unsigned char *digits = at + 1;
    at = skip_digits(digits, end);
    *fault_at = at;
    if (at == digits)
      return nullptr;
  }
  if (at < end && (*at == 'e' || *at == 'E')) {
    ++at;
    if (at < end && (*at == '+' || *at == '-'))
      ++at;
    const unsigned char *digits = at;
    at = skip_digits(digits, end);
    *fault_at = at;
    if (at == digits)
      return nullptr;
  }
  return at;
}

} // namespace

json_fault read_json(json_document *doc, const char *text, size_t length,
                     json_token *tokens, uint32_t capacity) {
  *doc = json_document{};
  doc->text = text;
  doc->length = length;
  doc->tokens = tokens;
  const auto *base = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *at = base, *end = base + length;
  uint32_t room = capacity < JSON_MAX_TOKENS ? capacity : JSON_MAX_TOKENS;
  uint32_t count = 0;
  uint32_t stack[JSON_MAX_DEPTH]; // the open containers' tokens
  uint32_t depth = 0;
  json_token *parent = nullptr; // the innermost open container
  bool in_array = false;
  auto stop = [&](json_fault fault, const unsigned char *where) {
    doc->count = count;
    doc->fault = fault;
    doc->fault_at = (size_t)(where - base);
    return fault;
  };
  // A new token at where, counted in its container when it is an array's item or
  // a member's key.
  auto add_token = [&](json_type type, const unsigned char *where, bool is_key) {
    json_token *token = &tokens[count];
    token->start = (uint32_t)(where - base);
    token->length = 0;
    token->next = ++count;
    token->count = 0;
    token->type = type;
    token->escaped = false;
    if (parent != nullptr && (is_key || in_array))
      ++parent->count;
    return token;
  };
  auto close_container = [&]() {
    tokens[stack[--depth]].next = count;
    parent = depth > 0 ? &tokens[stack[depth - 1]] : nullptr;
    in_array = parent != nullptr && parent->type == JSON_ARRAY;
    ++at;
  };
  if (length > JSON_MAX_BYTES)
    return stop(JSON_TOO_LARGE, at);
  json_need need = NEED_VALUE;
  at = skip_space(at, end);
  for (;;) {
    if (need == AFTER_VALUE) {
      // After a value inside a container: a comma and the next item or member, or
      // the close of the container.
      if (depth == 0) { // the top value is whole: only whitespace may follow it
        doc->count = count;
        return at == end ? JSON_READ_OK : stop(JSON_SYNTAX, at);
      }
      if (at >= end)
        return stop(JSON_SYNTAX, at);
      if (*at == ',') {
        ++at;
        need = in_array ? NEED_VALUE : NEED_KEY;
      } else if (*at == (in_array ? ']' : '}')) {
        close_container();
      } else {
        return stop(JSON_SYNTAX, at);
      }
      at = skip_space(at, end);
      continue;
    }
    // A key and its value are two tokens: room for both before either.
    if (count + (need == NEED_KEY ? 2 : 1) > room)
      return stop(JSON_TOO_MANY, at);
    if (need == NEED_KEY) {
      if (at >= end || *at != '"')
        return stop(JSON_SYNTAX, at);
      ++at;
      json_fault fault;
      at = scan_string(at, end, add_token(JSON_STRING, at, true), &fault);
      if (fault != JSON_READ_OK)
        return stop(fault, at);
      at = skip_space(at, end);
      if (at >= end || *at != ':')
        return stop(JSON_SYNTAX, at);
      at = skip_space(at + 1, end);
      need = NEED_VALUE;
      continue;
    }
    if (at >= end)
      return stop(JSON_SYNTAX, at);
    need = AFTER_VALUE;
    unsigned char c = *at;
    if (c == '"') {
      ++at;
      json_fault fault;
      at = scan_string(at, end, add_token(JSON_STRING, at, false), &fault);
      if (fault != JSON_READ_OK)
        return stop(fault, at);
    } else if (c == '{' || c == '[') {
      if (depth == JSON_MAX_DEPTH)
        return stop(JSON_TOO_DEEP, at);
      json_type type = c == '[' ? JSON_ARRAY : JSON_OBJECT;
      add_token(type, at, false);
      stack[depth++] = count - 1;
      parent = &tokens[count - 1];
      in_array = type == JSON_ARRAY;
      at = skip_space(at + 1, end);
      if (at < end && *at == (in_array ? ']' : '}'))
        close_container();
      else
        need = in_array ? NEED_VALUE : NEED_KEY;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const char *word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      size_t word_length = strlen(word);
      if ((size_t)(end - at) < word_length || memcmp(at, word, word_length) != 0)
        return stop(JSON_SYNTAX, at);
      add_token(c == 't'   ? JSON_TRUE
                : c == 'f' ? JSON_FALSE
                           : JSON_NULL,
                at, false)
          ->length = (uint32_t)word_length;
      at += word_length;
    } else {
      json_token *token = add_token(JSON_NUMBER, at, false);
      const unsigned char *fault_at;
      const unsigned char *after = scan_number(at, end, &fault_at);
      if (after == nullptr)
        return stop(JSON_SYNTAX, fault_at);
      token->length = (uint32_t)(after - at);
      at = after;
    }
    at = skip_space(at, end);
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

uint32_t json_member_sized(const json_document &doc, uint32_t object, const char *key,
                           size_t length) {
  if (object >= doc.count || doc.tokens[object].type != JSON_OBJECT)
    return JSON_NO_TOKEN;
  uint32_t at = object + 1;
  for (uint32_t i = 0; i < doc.tokens[object].count; ++i) {
    uint32_t value = at + 1;
    const json_token &name = doc.tokens[at];
    if (name.escaped
            ? json_string_is(doc, at, key)
            : name.length == length &&
                  (length == 0 || (doc.text[name.start] == key[0] &&
                                   memcmp(doc.text + name.start, key, length) == 0)))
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
