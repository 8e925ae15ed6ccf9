// A bounded JSON reader: RFC 8259 text parsed into a flat tape of tokens that the
// caller provides, without one allocation of its own and without recursion. Strings
// stay where they stand in the text, to be decoded on demand; numbers stay as
// their text, to be written out as they were stored. The reader stops at the first
// fault or limit and says which.
#ifndef TAVELIN_JSON_READER_H
#define TAVELIN_JSON_READER_H

#include <cstddef>
#include <cstdint>

// The limits of one document: nesting, tokens and bytes.
constexpr uint32_t JSON_MAX_DEPTH = 64;
constexpr uint32_t JSON_MAX_TOKENS = uint32_t{1} << 18;
constexpr size_t JSON_MAX_BYTES = size_t{8} << 20;
constexpr uint32_t JSON_NO_TOKEN = UINT32_MAX;

enum json_type : uint8_t {
  JSON_NULL,
  JSON_FALSE,
  JSON_TRUE,
  JSON_NUMBER,
  JSON_STRING,
  JSON_ARRAY,
  JSON_OBJECT
};

// One value, or one member's key (a string token followed by its value's token).
struct json_token {
  uint32_t start;  // the value's first byte; a string's after its opening quote
  uint32_t length; // a string's bytes between its quotes, escapes undecoded
  uint32_t next;   // the token after this value and everything it holds
  uint32_t count;  // an array's items, an object's members
  json_type type;
  bool escaped; // a string with a backslash in it
};

enum json_fault : uint8_t {
  JSON_READ_OK,
  JSON_SYNTAX,    // not JSON
  JSON_BAD_UTF8,  // a string with bytes of no valid UTF-8 sequence
  JSON_TOO_DEEP,  // past JSON_MAX_DEPTH
  JSON_TOO_MANY,  // past the tokens the caller gave room for
  JSON_TOO_LARGE, // past JSON_MAX_BYTES
};

struct json_document {
  const char *text;
  size_t length;
  json_token *tokens; // the caller's, tokens[0] the top value
  uint32_t count;
  json_fault fault;
  size_t fault_at; // the byte where the reader stopped
};

// Reads text of length bytes into room for capacity tokens (at most
// JSON_MAX_TOKENS are used). The document is the whole text: one value between
// whitespace.
json_fault read_json(json_document *doc, const char *text, size_t length,
                     json_token *tokens, uint32_t capacity);

// What a fault is, in a few words.
const char *json_fault_text(json_fault fault);

// The value of the member of an object token named key, or JSON_NO_TOKEN; the
// first such member when there are several.
uint32_t json_member_sized(const json_document &doc, uint32_t object, const char *key,
                           size_t length);
// The same for a NUL-terminated key: inline, so that a literal's length is known
// where it is called.
inline uint32_t json_member(const json_document &doc, uint32_t object, const char *key) {
  return json_member_sized(doc, object, key, __builtin_strlen(key));
}

// An array's item by place, or JSON_NO_TOKEN.
uint32_t json_item(const json_document &doc, uint32_t array, uint32_t place);

// Whether a string token equals text once decoded.
bool json_string_is(const json_document &doc, uint32_t token, const char *text);

// Decodes a string token into out, NUL-terminated, as UTF-8: escapes resolved, a
// lone surrogate and an escaped NUL U+FFFD. The decoded string is never longer than the
// token's length, so length + 1 bytes always suffice; returns the bytes written without
// the NUL (cut at size - 1).
size_t json_decode_string(const json_document &doc, uint32_t token, char *out,
                          size_t size);

#endif
