/*
 * Fills the caller's failure record and hands the status back; error_number is cleared, so a
 * caller with an errno to report sets it after the call.
 */
#include "read_status.h"

#include <cstdio>
#include <cstring>

#include "chunk_types.h"

read_status fail(read_failure *failure, read_status status, const char *message) {
  failure->status = status;
  failure->error_number = 0;
  snprintf(failure->message, sizeof failure->message, "%s", message);
  return status;
}

read_status fail_chunk(read_failure *failure, read_status status,
                       const unsigned char type_bytes[4], const char *message) {
  static const char hex_digits[] = "0123456789ABCDEF";
  char *text = failure->message;
  size_t used = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = type_bytes[i];
    if (is_type_letter(c)) {
      text[used++] = (char)c;
    } else {
      text[used++] = '[';
      text[used++] = hex_digits[c >> 4];
      text[used++] = hex_digits[c & 0x0f];
      text[used++] = ']';
    }
  }
  // Four escaped bytes take 16 characters (0x1F becomes [1F]), so the 128-byte buffer has room
  // left; snprintf cuts a longer message.
  snprintf(text + used, sizeof failure->message - used, ": %s", message);
  failure->status = status;
  failure->error_number = 0;
  return status;
}
