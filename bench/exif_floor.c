/* The EXIF floor: the plainest program that gives each file of a list to libexif
 * and prints libexif's text of every tag. For each file it reads the whole file,
 * walks the PNG chunks to the first eXIf one, loads its data with libexif behind
 * the "Exif\0\0" that libexif expects in front of it, and prints the text of
 * each entry, one line a tag. An image without eXIf prints its name alone, so the
 * same program over the same images without the chunk is what reading them costs.
 *
 *   exif_floor [--as-stored] LIST
 *
 * LIST names one file a line. --as-stored asks libexif for the tags as the block
 * holds them (unknown tags kept, none added); otherwise libexif's defaults apply
 * (exif_data_new_from_data). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libexif/exif-data.h>

static unsigned char file_bytes[1 << 20];
static unsigned char block[6 + 65536];
static char value[1024];

static uint32_t be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void print_entry(ExifEntry *entry, void *unused) {
  (void)unused;
  const char *text = exif_entry_get_value(entry, value, sizeof value);
  fputs(text != NULL ? text : "", stdout);
  fputc('\n', stdout);
}

static void print_content(ExifContent *content, void *unused) {
  exif_content_foreach_entry(content, print_entry, unused);
}

static void print_exif(const unsigned char *data, uint32_t size, int as_stored) {
  if (size > sizeof block - 6)
    size = sizeof block - 6;
  memcpy(block, "Exif\0\0", 6);
  memcpy(block + 6, data, size);
  ExifData *exif;
  if (as_stored) {
    exif = exif_data_new();
    if (exif == NULL)
      return;
    exif_data_unset_option(exif, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(exif, block, 6 + size);
  } else {
    exif = exif_data_new_from_data(block, 6 + size);
    if (exif == NULL)
      return;
  }
  exif_data_foreach_content(exif, print_content, NULL);
  exif_data_unref(exif);
}

int main(int argc, char **argv) {
  int as_stored = argc == 3 && strcmp(argv[1], "--as-stored") == 0;
  if (argc != 2 + as_stored) {
    fprintf(stderr, "usage: exif_floor [--as-stored] LIST\n");
    return 2;
  }
  FILE *list = fopen(argv[argc - 1], "r");
  if (list == NULL) {
    perror(argv[argc - 1]);
    return 1;
  }
  char name[4096];
  while (fgets(name, sizeof name, list) != NULL) {
    name[strcspn(name, "\n")] = '\0';
    FILE *file = fopen(name, "rb");
    if (file == NULL) {
      perror(name);
      return 1;
    }
    size_t length = fread(file_bytes, 1, sizeof file_bytes, file);
    fclose(file);
    printf("%s\n", name);
    /* The signature, then chunks of length, type, data and CRC. */
    for (size_t at = 8; length >= 12 && at <= length - 12;) {
      uint32_t size = be32(file_bytes + at);
      if (size > length - at - 12)
        break;
      if (memcmp(file_bytes + at + 4, "eXIf", 4) == 0) {
        print_exif(file_bytes + at + 8, size, as_stored);
        break;
      }
      at += 12 + (size_t)size;
    }
  }
  fclose(list);
  return 0;
}
