// How a step of the run ended. Every step returns one of these, with the message
// that the run prints after "libpng error: " when it is a failure.
#ifndef TAVELIN_READ_STATUS_H
#define TAVELIN_READ_STATUS_H

#include <cstddef>

enum read_status {
  READ_OK = 0,
  READ_END_OF_INPUT, // the input ended before the bytes the run needs
  READ_FAILED,       // the system reported an error while reading
  READ_BAD_CRC,      // a critical chunk's CRC does not match
  READ_BAD_FORMAT,   // a chunk that is out of place, unknown or malformed
  READ_NO_MEMORY,
  READ_TEXT_LIMIT,  // the image carries more text than the run may store
  READ_NOT_PNG,     // the input does not start with the PNG signature
  READ_NOT_OPENED,  // the input could not be opened
  READ_NOT_REGULAR, // corpus mode: the name is no regular file, and is not opened
};

constexpr size_t FAILURE_MESSAGE_SIZE = 128;

struct read_failure {
  read_status status;
  int error_number; // errno of the system call that failed, or 0
  char message[FAILURE_MESSAGE_SIZE];
};

// Records the failure and returns its status, so that callers can write
// `return fail(...)`.
read_status fail(read_failure *failure, read_status status, const char *message);

// The same for a failure about one chunk: the message gets the chunk type in
// front, as libpng's chunk errors have it ("tEXt: missing IHDR"); type bytes that
// are no letters appear as [XX] in hexadecimal.
read_status fail_chunk(read_failure *failure, read_status status,
                       const unsigned char type_bytes[4], const char *message);

#endif
