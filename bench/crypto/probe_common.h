/* What the probes share: reading the three files, and the loop. */
#include <stdio.h>
#include <stdlib.h>

/* Loads a certificate, a signature and a message into fixed 8 KiB buffers, then calls the
   verify_once it was given on them as often as asked, stopping with status 1 at the first failed
   check. */
typedef struct {
  unsigned char bytes[8192];
  size_t size;
} buffer;

static int read_buffer(const char *path, buffer *b) {
  FILE *f = fopen(path, "rb");
  if (f == NULL)
    return 0;
  b->size = fread(b->bytes, 1, sizeof b->bytes, f);
  fclose(f);
  /* An empty file counts as a failure, like one that cannot be opened. */
  return b->size > 0;
}

static int probe_main(int argc, char **argv,
                      int (*verify_once)(const buffer *, const buffer *, const buffer *)) {
  static buffer cert, sig, message;
  if (argc != 5)
    return 2;
  long rounds = atol(argv[4]);
  if (rounds == 0)
    return 0;
  if (!read_buffer(argv[1], &cert) || !read_buffer(argv[2], &sig) ||
      !read_buffer(argv[3], &message))
    return 2;
  for (long i = 0; i < rounds; ++i)
    if (!verify_once(&cert, &sig, &message))
      return 1;
  return 0;
}
