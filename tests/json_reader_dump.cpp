// Reads documents framed as "LENGTH\n" then LENGTH bytes from standard input, each
// with the program's JSON reader, and writes one line for each: "ok " and the
// document written again from the tokens (strings decoded and escaped anew,
// numbers as their text), or "fault " and the fault. json_reader_check.py
// compares the lines with what python's json module reads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunks/json_reader.h"

static void write_string(const json_document &doc, uint32_t token) {
  size_t size = doc.tokens[token].length + 1;
  char *decoded = static_cast<char *>(malloc(size));
  json_decode_string(doc, token, decoded, size);
  putchar('"');
  for (const unsigned char *c = reinterpret_cast<unsigned char *>(decoded); *c; ++c) {
    if (*c == '"' || *c == '\\')
      printf("\\%c", *c);
    else if (*c < 0x20)
      printf("\\u%04x", *c);
    else
      putchar(*c);
  }
  putchar('"');
  free(decoded);
}

// Writes the value at token; returns the token after it.
static uint32_t write_value(const json_document &doc, uint32_t token) {
  const json_token &t = doc.tokens[token];
  switch (t.type) {
  case JSON_STRING:
    write_string(doc, token);
    return token + 1;
  case JSON_ARRAY:
  case JSON_OBJECT: {
    bool object = t.type == JSON_OBJECT;
    putchar(object ? '{' : '[');
    uint32_t at = token + 1;
    for (uint32_t i = 0; i < t.count; ++i) {
      if (i > 0)
        putchar(',');
      if (object) {
        write_string(doc, at++);
        putchar(':');
      }
      at = write_value(doc, at);
    }
    putchar(object ? '}' : ']');
    if (at != t.next)
      printf("<next %u, not %u>", t.next, at);
    return t.next;
  }
  default:
    fwrite(doc.text + t.start, 1, t.length, stdout);
    return token + 1;
  }
}

int main() {
  json_token *tokens =
      static_cast<json_token *>(malloc(JSON_MAX_TOKENS * sizeof(json_token)));
  unsigned long length;
  while (scanf("%lu", &length) == 1 && getchar() == '\n') {
    char *text = static_cast<char *>(malloc(length + 1));
    if (fread(text, 1, length, stdin) != length)
      return 2;
    json_document doc;
    json_fault fault = read_json(&doc, text, length, tokens, JSON_MAX_TOKENS);
    if (fault == JSON_READ_OK) {
      fputs("ok ", stdout);
      write_value(doc, 0);
    } else {
      printf("fault %s", json_fault_text(fault));
    }
    putchar('\n');
    free(text);
  }
  free(tokens);
  return 0;
}
