#include "markup.h"

#include <cstring>

void output_escaped(output_buffer *out, const char *text) {
  // Copy each run of ordinary bytes in one piece, then the entity that ends it.
  for (;;) {
    size_t run = strcspn(text, "&<>");
    buffer_append(out, text, run);
    text += run;
    switch (*text) {
    case '&':
      buffer_append(out, "&amp;", 5);
      break;
    case '<':
      buffer_append(out, "&lt;", 4);
      break;
    case '>':
      buffer_append(out, "&gt;", 4);
      break;
    default:
      return; // the terminating NUL
    }
    ++text;
  }
}
