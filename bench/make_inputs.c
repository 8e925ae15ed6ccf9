/* Writes the benchmark inputs:
 *   make_inputs icon FILE            16x16 RGB image, text before and after, tIME
 *   make_inputs large FILE SIDE      SIDE x SIDE RGB image of noise, stored deflate,
 *                                    in 1 MiB IDAT chunks
 *   make_inputs texts FILE COUNT     16x16 image with COUNT tEXt chunks before IDAT
 *   make_inputs flood FILE CLASS COUNT
 *                                    1x1 palette image with COUNT small chunks of
 *                                    one class (bench/growth.sh lists them)
 *   make_inputs ztxt FILE BYTES      1x1 grey image whose one zTXt chunk, before
 *                                    IDAT, inflates to BYTES bytes of 0x01
 *   make_inputs exif FILE            16x16 RGB image with a camera's eXIf block:
 *                                    35 tags in IFD 0, EXIF and GPS, big-endian
 *   make_inputs plain FILE           the same image without its eXIf chunk
 *   make_inputs xmp FILE INDEX       16x16 image with an XMP packet of 4 to 8 KB as
 *                                    an editor writes one (title, creators,
 *                                    keywords, IPTC fields, an edit history), its
 *                                    size set by INDEX
 */
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

/* Builds one PNG per run, the kind of image being picked by the first argument. main opens the
   output, and start or start_image must come first, because they write the signature and IHDR;
   main itself closes the image with IEND. In between, the writers append through chunk to this one
   shared stream and nothing seeks back, so the order of the calls is the order of the chunks in
   the file. The XMP kind first gathers its text in the shared packet buffer, because a chunk's
   length has to be known before its first byte is written. */
static FILE *out;

/* Stores v with its high byte first, the order PNG uses for lengths, sizes and CRCs: 13 becomes 00
   00 00 0d. */
static void put32(uint32_t v, unsigned char *p) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

/* Writes length, type, data and CRC; type needs four characters, and its terminator is not
   written. For an empty chunk data must still be non-null: zlib's crc32 returns its start value 0
   for a null pointer, which would drop the type from the sum. */
static void chunk(const char *type, const void *data, uint32_t length) {
  unsigned char head[8], tail[4];
  put32(length, head);
  memcpy(head + 4, type, 4);
  /* The CRC covers the type and the data but not the length, so it starts at head + 4 and is
     carried on over the data. */
  uLong crc = crc32(0, head + 4, 4);
  crc = crc32(crc, data, length);
  put32((uint32_t)crc, tail);
  fwrite(head, 1, 8, out);
  fwrite(data, 1, length, out);
  fwrite(tail, 1, 4, out);
}

/* Writes an uncompressed tEXt chunk. Key, separator and value must fit in the 256 bytes of data
   together, as the lengths are not checked here; the longest ones passed come from the fixed-size
   buffers of the texts kind. */
static void text(const char *key, const char *value) {
  char data[256];
  size_t k = strlen(key), v = strlen(value);
  /* Copying k + 1 bytes takes the key's terminator along as the separator the format wants. The
     value's own terminator stays out: "Title" and "Noise" give 5 + 1 + 5 = 11 bytes. */
  memcpy(data, key, k + 1);
  memcpy(data + k + 1, value, v);
  chunk("tEXt", data, (uint32_t)(k + 1 + v));
}

/* Writes the signature and the IHDR of a square image with 8 bits a sample. The colour types used
   here are 0 (grey), 2 (RGB) and 3 (palette), and the rows written later must match: one byte a
   pixel for 0 and 3, three for 2. */
static void start_image(uint32_t side, unsigned char color_type) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  unsigned char ihdr[13];
  put32(side, ihdr);
  put32(side, ihdr + 4);
  ihdr[8] = 8; /* bit depth */
  ihdr[9] = color_type;
  /* Compression, filter and interlace method: deflate, the standard filter set, no interlacing.
     The row writers rely on the last one, since they emit plain rows from top to bottom. */
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  fwrite(signature, 1, 8, out);
  chunk("IHDR", ihdr, 13);
}

/* small_image_data and large_image_data both write three bytes a pixel, so they belong behind this
   header and not behind a grey or palette one. */
static void start(uint32_t side) {
  start_image(side, 2); /* RGB */
}

/* Writes a colour gradient as a single IDAT chunk; it fits only a header made with start(16). A
   row is one filter byte and 16 * 3 samples, 49 bytes, so the image is 784 bytes before
   compression. */
static void small_image_data(void) {
  unsigned char rows[16 * (1 + 16 * 3)];
  unsigned char packed[1024];
  for (int y = 0; y < 16; ++y) {
    unsigned char *row = rows + y * (1 + 16 * 3);
    /* Filter type 0 means that the samples stand in the row unchanged. */
    row[0] = 0;
    for (int x = 0; x < 16; ++x) {
      row[1 + 3 * x] = (unsigned char)(x * 16);
      row[2 + 3 * x] = 160;
      row[3 + 3 * x] = (unsigned char)(y * 16);
    }
  }
  /* packed_length goes in as the room available and comes back as the size used. The 1024 bytes
     exceed zlib's worst case for 784 bytes of input. */
  uLongf packed_length = sizeof packed;
  compress2(packed, &packed_length, rows, sizeof rows, 9);
  chunk("IDAT", packed, (uint32_t)packed_length);
}

/* The year takes two bytes, high one first (7 and 234, as 7 * 256 + 234 = 2026); month, day, hour,
   minute and second follow in one byte each. The tIME entry of flood_classes holds the same seven
   bytes. */
static void time_chunk(void) {
  static const unsigned char t[7] = {2026 >> 8, 2026 & 0xff, 12, 22, 9, 30, 5};
  chunk("tIME", t, 7);
}

/* Noise rows through a stored (level 0) deflate stream: the file is as large as
 * the raw image and costs no time to compress. */
static void large_image_data(uint32_t side) {
  /* One output buffer is one IDAT chunk: it is written out whenever deflate has filled it, without
     regard to where rows end. */
  const size_t idat_size = 1 << 20;
  /* The filter byte plus three samples a pixel: a side of 1000 gives 3001 bytes. The widening to
     size_t comes before the multiplication. */
  size_t row_size = 1 + (size_t)side * 3;
  unsigned char *row = malloc(row_size), *idat = malloc(idat_size);
  z_stream z;
  /* Zeroed allocator fields make zlib use its default allocation functions; deflateInit reads
     them, so they must be set before it. */
  memset(&z, 0, sizeof z);
  deflateInit(&z, 0);
  /* A fixed seed makes the noise, and so the raw image, the same in every run. It must not be 0,
     because the shifts and XORs below would then yield zeros for ever. */
  uint64_t state = 0x9e3779b97f4a7c15u;
  z.next_out = idat;
  z.avail_out = (uInt)idat_size;
  /* Runs side + 1 times: the extra pass, with y == side, brings no new row and only finishes the
     deflate stream. */
  for (uint32_t y = 0; y <= side; ++y) {
    int last = y == side;
    if (!last) {
      row[0] = 0;
      for (size_t i = 1; i < row_size; ++i) {
        /* One step of a xorshift generator for each sample, of which bits 24 to 31 are kept. */
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        row[i] = (unsigned char)(state >> 24);
      }
      z.next_in = row;
      z.avail_in = (uInt)row_size;
    }
    /* Calls deflate until the row is used up, or on the last pass until the stream has ended. Only
       then may row be overwritten, since z.next_in points into it. */
    for (;;) {
      int status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      /* A full buffer may mean that zlib still holds output, so the chunk is written and deflate
         called again before the end is tested. If nothing was pending, that extra call is
         harmless: with no input left it adds no bytes, and the status is looked at only on the
         last pass. */
      if (z.avail_out == 0) {
        chunk("IDAT", idat, (uint32_t)idat_size);
        z.next_out = idat;
        z.avail_out = (uInt)idat_size;
        continue;
      }
      if (last ? status == Z_STREAM_END : z.avail_in == 0)
        break;
    }
  }
  /* Writes the shorter last chunk. When the stream ended exactly at a buffer's end the buffer is
     empty again, and no empty IDAT is added. */
  if (z.avail_out < idat_size)
    chunk("IDAT", idat, (uint32_t)(idat_size - z.avail_out));
  deflateEnd(&z);
  free(row);
  free(idat);
}

/* Chunk classes for the growth figures: one small, valid-looking chunk of each
 * ancillary type libpng 1.6 knows, for a 1x1 image with one palette entry, a
 * private chunk and empty IDAT chunks; where it stands in the file. */
enum { BEFORE_PALETTE, AFTER_PALETTE, AFTER_IMAGE };
/* Expands to two initialisers, the data pointer and the length. sizeof counts zero bytes inside
   the literal, where strlen would stop, and the - 1 drops the terminator: DATA("\0") has length 1,
   DATA("") length 0. It works on literals only, not on pointers. Some literals below are split
   because a digit right after \0 would join the octal escape, as in "1.5\0" "2.5". */
#define DATA(literal) (const unsigned char *)(literal), sizeof(literal) - 1
/* The text chunks, which stand both before and after the image data. */
#define TEXT_DATA DATA("Comment\0flood")
/* The keyword's terminator and compression method 0, then a ready-made zlib stream. That stream
   ends in a checksum of its text, so the text cannot be changed by editing single bytes. */
#define ZTXT_DATA DATA("Comment\0\0\x78\x9c\x4b\xcb\xc9\xcf\x4f\x01\x00\x06\x42\x02\x15")
/* The table flood searches. Each entry describes one chunk, which is then repeated unchanged as
   often as the command line asks. */
static const struct flood_class {
  /* What the command line gives. It differs from type where one type has entries at two places,
     such as tEXt and tEXt-after. */
  const char *name;
  const char *type;
  const unsigned char *data;
  uint32_t length;
  /* The gap that takes the chunks: between IHDR and PLTE, between PLTE and IDAT, or behind IDAT.
     PNG fixes this for many types: gAMA or sRGB must precede the palette, while hIST and tRNS must
     follow it. IDAT-run goes directly behind the real IDAT, because IDAT chunks must be
     consecutive. */
  int where;
} flood_classes[] = {
    {"bKGD", "bKGD", DATA("\0"), AFTER_PALETTE},
    {"cHRM", "cHRM",
     DATA("\0\0\x7a\x26"
          "\0\0\x80\x84"
          "\0\0\xfa\x00"
          "\0\0\x80\xe8"
          "\0\0\x75\x30"
          "\0\0\xea\x60"
          "\0\0\x3a\x98"
          "\0\0\x17\x70"),
     BEFORE_PALETTE},
    {"eXIf", "eXIf",
     DATA("MM\0\x2a"
          "\0\0\0\x08"
          "\0\0"
          "\0\0\0\0"),
     AFTER_PALETTE},
    {"gAMA", "gAMA", DATA("\0\0\xb1\x8f"), BEFORE_PALETTE},
    {"hIST", "hIST", DATA("\0\x01"), AFTER_PALETTE},
    {"iCCP", "iCCP",
     DATA("icc\0\0"
          "\x78\x9c\x63\x60\x18\x78\x00\x00\x00\x84\x00\x01"),
     BEFORE_PALETTE},
    {"iTXt", "iTXt",
     DATA("Comment\0\0\0\0\0"
          "flood"),
     AFTER_PALETTE},
    {"oFFs", "oFFs",
     DATA("\0\0\0\0"
          "\0\0\0\0"
          "\0"),
     AFTER_PALETTE},
    {"pCAL", "pCAL",
     DATA("calibration\0"
          "\0\0\0\0"
          "\0\0\0\xff"
          "\0\x02"
          "unit\0"
          "0\0"
          "1"),
     AFTER_PALETTE},
    {"pHYs", "pHYs",
     DATA("\0\0\x0b\x13"
          "\0\0\x0b\x13"
          "\x01"),
     AFTER_PALETTE},
    {"sBIT", "sBIT", DATA("\x08\x08\x08"), BEFORE_PALETTE},
    {"sCAL", "sCAL",
     DATA("\x01"
          "1.5\0"
          "2.5"),
     AFTER_PALETTE},
    {"sPLT", "sPLT", DATA("a\0\x08\x01\x02\x03\x04\0\x05"), AFTER_PALETTE},
    {"sRGB", "sRGB", DATA("\0"), BEFORE_PALETTE},
    {"tEXt", "tEXt", TEXT_DATA, AFTER_PALETTE},
    {"tIME", "tIME", DATA("\x07\xea\x0c\x16\x09\x1e\x05"), AFTER_PALETTE},
    {"tRNS", "tRNS", DATA("\x80"), AFTER_PALETTE},
    {"zTXt", "zTXt", ZTXT_DATA, AFTER_PALETTE},
    {"prIv", "prIv", DATA("private data"), BEFORE_PALETTE},
    {"prIv-after", "prIv", DATA("private data"), AFTER_IMAGE},
    {"tEXt-after", "tEXt", TEXT_DATA, AFTER_IMAGE},
    {"zTXt-after", "zTXt", ZTXT_DATA, AFTER_IMAGE},
    {"IDAT-run", "IDAT", DATA(""), AFTER_IMAGE},
};

/* flood calls this once for each gap, and it writes only in the one the class belongs to, so the
   chunks appear once in the file. A count of 0 or less writes none. */
static void flood_part(const struct flood_class *class, int where, long count) {
  if (class->where != where)
    return;
  for (long i = 0; i < count; ++i)
    chunk(class->type, class->data, class->length);
}

/* Writes a 1x1 palette image around count chunks of the named class. Returns 0 for an unknown
   name, before it has written anything to the stream. */
static int flood(const char *name, long count) {
  const struct flood_class *class = NULL;
  for (size_t i = 0; i < sizeof flood_classes / sizeof *flood_classes; ++i)
    if (strcmp(flood_classes[i].name, name) == 0)
      class = &flood_classes[i];
  if (class == NULL)
    return 0;
  /* The whole image: a filter byte and one pixel, which is index 0, the only entry of the palette
     below. */
  static const unsigned char row[2] = {0, 0};
  unsigned char packed[64];
  uLongf packed_length = sizeof packed;
  compress2(packed, &packed_length, row, sizeof row, 9);
  start_image(1, 3);
  flood_part(class, BEFORE_PALETTE, count);
  chunk("PLTE", "\x10\x20\x30", 3);
  flood_part(class, AFTER_PALETTE, count);
  chunk("IDAT", packed, (uint32_t)packed_length);
  flood_part(class, AFTER_IMAGE, count);
  /* Comes behind all three gaps, so a reader that shows this title has passed the whole flood,
     whatever the class. */
  text("Title", "after the flood");
  return 1;
}

/* A zTXt chunk "Title" whose text is length bytes of 0x01, deflated at level 9:
 * 8 MiB take 8,164 bytes. */
static int repeated_text(size_t length) {
  unsigned char *text = malloc(length);
  /* The worst-case size for this length, so compress2 has room for any input; the 7 bytes added
     below hold the fields in front of the stream. compress2 then replaces packed_length with the
     real size, which the chunk length is taken from. */
  uLongf packed_length = compressBound((uLong)length);
  unsigned char *data = malloc(7 + packed_length);
  if (text == NULL || data == NULL)
    return 0;
  memset(text, 0x01, length);
  memcpy(data, "Title\0\0", 7); /* keyword, separator, compression method 0 */
  if (compress2(data + 7, &packed_length, text, (uLong)length, 9) != Z_OK)
    return 0;
  chunk("zTXt", data, (uint32_t)(7 + packed_length));
  free(text);
  free(data);
  return 1;
}

/* A camera's EXIF block as exiftool writes it: make, model, exposure, aperture,
 * ISO, dates, focal length, GPS position and altitude, a UCS-2 UserComment. */
static const unsigned char CAMERA_EXIF[] = {
    0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08, 0x00, 0x0c, 0x01, 0x0f, 0x00, 0x02, 0x00, 0x00,
    0x00, 0x0f, 0x00, 0x00, 0x00, 0x9e, 0x01, 0x10, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
    0x00, 0xae, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x1a,
    0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xb4, 0x01, 0x1b, 0x00, 0x05, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0xbc, 0x01, 0x28, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02,
    0x00, 0x00, 0x01, 0x31, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x00, 0xc4, 0x01, 0x32,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0xd0, 0x01, 0x3b, 0x00, 0x02, 0x00, 0x00,
    0x00, 0x0a, 0x00, 0x00, 0x00, 0xe4, 0x82, 0x98, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,
    0x00, 0xee, 0x87, 0x69, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xf4, 0x88, 0x25,
    0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x44, 0x00, 0x00, 0x00, 0x00, 0x45, 0x78,
    0x61, 0x6d, 0x70, 0x6c, 0x65, 0x20, 0x4f, 0x70, 0x74, 0x69, 0x63, 0x73, 0x00, 0x00, 0x45, 0x4f,
    0x2d, 0x31, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2c,
    0x00, 0x00, 0x00, 0x01, 0x45, 0x64, 0x69, 0x74, 0x6f, 0x72, 0x20, 0x31, 0x2e, 0x30, 0x00, 0x00,
    0x32, 0x30, 0x32, 0x36, 0x3a, 0x31, 0x32, 0x3a, 0x32, 0x32, 0x20, 0x30, 0x39, 0x3a, 0x33, 0x30,
    0x3a, 0x30, 0x35, 0x00, 0x41, 0x2e, 0x20, 0x50, 0x65, 0x72, 0x73, 0x6f, 0x6e, 0x00, 0x43, 0x43,
    0x20, 0x42, 0x59, 0x00, 0x00, 0x12, 0x82, 0x9a, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x01, 0xd2, 0x82, 0x9d, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0xda, 0x88, 0x27,
    0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0xc8, 0x00, 0x00, 0x90, 0x00, 0x00, 0x07, 0x00, 0x00,
    0x00, 0x04, 0x30, 0x32, 0x33, 0x31, 0x90, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
    0x01, 0xe2, 0x90, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x01, 0xf6, 0x91, 0x01,
    0x00, 0x07, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02, 0x03, 0x00, 0x92, 0x01, 0x00, 0x0a, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x02, 0x0a, 0x92, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x02, 0x12, 0x92, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x1a, 0x92, 0x0a,
    0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x22, 0x92, 0x86, 0x00, 0x07, 0x00, 0x00,
    0x00, 0x12, 0x00, 0x00, 0x02, 0x2a, 0xa0, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04, 0x30, 0x31,
    0x30, 0x30, 0xa0, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0x00, 0x00, 0xa0, 0x02,
    0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0f, 0xa0, 0x00, 0x00, 0xa0, 0x03, 0x00, 0x03, 0x00, 0x00,
    0x00, 0x01, 0x0b, 0xb8, 0x00, 0x00, 0xa4, 0x05, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x23,
    0x00, 0x00, 0xa4, 0x34, 0x00, 0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x02, 0x3c, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7d, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00,
    0x00, 0x05, 0x32, 0x30, 0x32, 0x36, 0x3a, 0x31, 0x32, 0x3a, 0x32, 0x32, 0x20, 0x30, 0x39, 0x3a,
    0x33, 0x30, 0x3a, 0x30, 0x35, 0x00, 0x32, 0x30, 0x32, 0x36, 0x3a, 0x31, 0x32, 0x3a, 0x32, 0x32,
    0x20, 0x30, 0x39, 0x3a, 0x33, 0x30, 0x3a, 0x30, 0x35, 0x00, 0x00, 0x00, 0xc1, 0x3f, 0x00, 0x00,
    0x1b, 0xbe, 0x00, 0x00, 0x5f, 0x29, 0x00, 0x00, 0x20, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x04, 0x55, 0x4e, 0x49, 0x43, 0x4f, 0x44,
    0x45, 0x00, 0x03, 0xa9, 0x00, 0x6d, 0x00, 0x65, 0x00, 0x67, 0x00, 0x61, 0x45, 0x4f, 0x20, 0x6c,
    0x65, 0x6e, 0x73, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x02, 0x03,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x4e, 0x00, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x02, 0x9e, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00,
    0x00, 0x02, 0x45, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x02, 0xb6, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06,
    0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0xce, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x30, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x33, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x90, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x11, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
    0x00, 0x33, 0x00, 0x00, 0x00, 0x04,
};

/* The block goes in as it stands, without the "Exif\0\0" prefix that other containers put in
   front, and before the image data. The plain kind makes the same calls except this chunk, so the
   two files differ by the block and the 12 bytes of length, type and CRC around it. */
static void exif_image(void) {
  start(16);
  chunk("eXIf", CAMERA_EXIF, (uint32_t)sizeof CAMERA_EXIF);
  small_image_data();
}

/* Appends to an XMP packet being built; the buffer is large enough for the
 * largest packet written. */
static char packet[16384];
/* Bytes of packet in use, and the place where add writes next. It has to be kept apart because the
   packet starts with fields that hold zero bytes, so strlen would not find its end. */
static size_t packet_length;

/* Lets the compiler check the arguments of each call against its format. GCC does not accept the
   attribute at this place in a definition, hence the separate declaration. */
static void add(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void add(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  /* vsnprintf returns the length without the terminator, so the next call starts on that
     terminator and overwrites it. It returns the full length even for text it had to cut, so
     packet_length is right only as long as the packet fits the buffer; keep that in mind when
     adding text or raising the counts below. */
  packet_length += (size_t)vsnprintf(packet + packet_length,
                                     sizeof packet - packet_length, format, arguments);
  va_end(arguments);
}

/* An editor's packet: attribute properties, language alternatives, lists, a
 * struct, a history of 7 to 18 events and 10 to 29 keywords. */
static void xmp_packet(long index) {
  /* The fields of an iTXt chunk in front of its text: the 17-byte keyword and its terminator,
     compression flag 0, method 0, then an empty language tag and an empty translated keyword, each
     a lone terminator. That makes 22 bytes; the literal's own terminator is left out. */
  static const char header[] = "XML:com.adobe.xmp\0\0\0\0\0";
  packet_length = 0;
  /* Copied with memcpy because add would stop at the first zero byte of the format. */
  memcpy(packet, header, sizeof header - 1);
  packet_length = sizeof header - 1;
  /* The index varies the values but hardly the size of this part: 65 gives minute 05, rating 5 and
     identifiers that begin with 00000041. */
  add("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Bench Toolkit 1.0\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
      "    xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"\n"
      "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
      "    xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\"\n"
      "    xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"\n"
      "    xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "   xmp:CreatorTool=\"Bench Editor 24.1 (Linux)\"\n"
      "   xmp:CreateDate=\"2026-12-22T09:30:05+01:00\"\n"
      "   xmp:ModifyDate=\"2026-12-23T10:%02ld:00+01:00\"\n"
      "   xmp:MetadataDate=\"2026-12-23T10:%02ld:00+01:00\"\n"
      "   xmp:Rating=\"%ld\"\n"
      "   xmpMM:DocumentID=\"xmp.did:%08lx-1111-4222-8333-444455556666\"\n"
      "   xmpMM:InstanceID=\"xmp.iid:%08lx-aaaa-4bbb-8ccc-ddddeeeeffff\"\n"
      "   photoshop:ColorMode=\"3\"\n"
      "   photoshop:Credit=\"Example Agency\"\n"
      "   photoshop:City=\"Lyon\"\n"
      "   tiff:Orientation=\"1\"\n"
      "   exif:PixelXDimension=\"16\"\n"
      "   exif:PixelYDimension=\"16\">\n",
      index % 60, index % 60, index % 6, index, index);
  add("   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Harbour at dusk, number %ld"
      "</rdf:li><rdf:li xml:lang=\"de\">Hafen in der Daemmerung, Nummer %ld</rdf:li>"
      "</rdf:Alt></dc:title>\n",
      index, index);
  add("   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Boats moored along the "
      "quay as the light goes, seen from the "
      "bridge.</rdf:li></rdf:Alt></dc:description>\n"
      "   <dc:creator><rdf:Seq><rdf:li>Ann Example</rdf:li><rdf:li>Bo Example</rdf:li>"
      "</rdf:Seq></dc:creator>\n"
      "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">(c) 2026 Example Agency"
      "</rdf:li></rdf:Alt></dc:rights>\n   <dc:subject>\n    <rdf:Bag>\n");
  /* Index 0 gives 10 keywords, 19 gives 29, and 20 starts again at 10. */
  for (long i = 0; i < 10 + index % 20; ++i)
    add("     <rdf:li>keyword %ld of the harbour series</rdf:li>\n", i);
  add("    </rdf:Bag>\n   </dc:subject>\n"
      "   <Iptc4xmpCore:CreatorContactInfo rdf:parseType=\"Resource\">\n"
      "    <Iptc4xmpCore:CiAdrCity>Lyon</Iptc4xmpCore:CiAdrCity>\n"
      "    <Iptc4xmpCore:CiAdrCtry>France</Iptc4xmpCore:CiAdrCtry>\n"
      "    <Iptc4xmpCore:CiUrlWork>http://example.org/</Iptc4xmpCore:CiUrlWork>\n"
      "   </Iptc4xmpCore:CreatorContactInfo>\n"
      "   <Iptc4xmpExt:DigitalSourceType>http://cv.iptc.org/newscodes/digitalsourcetype/"
      "digitalCapture</Iptc4xmpExt:DigitalSourceType>\n"
      "   <xmpMM:History>\n    <rdf:Seq>\n");
  /* The number of events repeats every 12 indexes and that of the keywords every 20, so the pair
     repeats every 60. Index 59 has the most of both, 29 keywords and 18 events. The first event is
     the creation and the others are saves; index and i together form the instance identifier. */
  for (long i = 0; i < 7 + index % 12; ++i)
    add("     <rdf:li stEvt:action=\"%s\" stEvt:instanceID=\"xmp.iid:%08lx-%04lx\" "
        "stEvt:when=\"2026-12-23T10:%02ld:00+01:00\" "
        "stEvt:softwareAgent=\"Bench Editor 24.1 (Linux)\" stEvt:changed=\"/\"/>\n",
        i == 0 ? "created" : "saved", index, i, i % 60);
  add("    </rdf:Seq>\n   </xmpMM:History>\n  </rdf:Description>\n </rdf:RDF>\n"
      "</x:xmpmeta>\n<?xpacket end=\"w\"?>");
}

/* Returns 2 for wrong arguments and 1 when the output or memory fails. A kind that needs a number
   is matched only if the argument is there; otherwise control falls through to the message at the
   end. */
int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: make_inputs icon|large|texts|flood|ztxt|xmp FILE [CLASS] [N]\n");
    return 2;
  }
  /* Opened before the kind is looked at, since the branches below write to it directly; an
     existing file is emptied. */
  out = fopen(argv[2], "wb");
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  const char *kind = argv[1];
  if (strcmp(kind, "icon") == 0) {
    start(16);
    text("Title", "Leaf & stem");
    text("Software", "make_inputs");
    time_chunk();
    small_image_data();
    text("Author", "Tavelin bench");
  } else if (strcmp(kind, "large") == 0 && argc > 3) {
    uint32_t side = (uint32_t)strtoul(argv[3], NULL, 10);
    start(side);
    text("Title", "Noise");
    time_chunk();
    large_image_data(side);
    text("Author", "Tavelin bench");
  } else if (strcmp(kind, "texts") == 0 && argc > 3) {
    long count = strtol(argv[3], NULL, 10);
    /* Large enough for any count: a long has at most 19 digits, so a key takes up to 22 characters
       and a value up to 39, which also stays well within the limit of text. */
    char key[32], value[64];
    start(16);
    for (long i = 0; i < count; ++i) {
      /* The number makes the keywords differ: Key0, Key1 and so on. */
      snprintf(key, sizeof key, "Key%ld", i);
      snprintf(value, sizeof value, "value of text chunk %ld", i);
      text(key, value);
    }
    small_image_data();
  } else if (strcmp(kind, "flood") == 0 && argc > 4) {
    if (!flood(argv[3], strtol(argv[4], NULL, 10))) {
      fprintf(stderr, "make_inputs: unknown chunk class %s\n", argv[3]);
      return 2;
    }
  } else if (strcmp(kind, "ztxt") == 0 && argc > 3) {
    /* The one row of a 1x1 grey image: a filter byte and one black sample. */
    static const unsigned char row[2] = {0, 0};
    unsigned char packed[64];
    uLongf packed_length = sizeof packed;
    compress2(packed, &packed_length, row, sizeof row, 9);
    start_image(1, 0);
    if (!repeated_text((size_t)strtoull(argv[3], NULL, 10))) {
      fprintf(stderr, "make_inputs: out of memory\n");
      return 1;
    }
    chunk("IDAT", packed, (uint32_t)packed_length);
  } else if (strcmp(kind, "exif") == 0) {
    exif_image();
  } else if (strcmp(kind, "plain") == 0) {
    start(16);
    small_image_data();
  } else if (strcmp(kind, "xmp") == 0 && argc > 3) {
    start(16);
    text("Title", "Harbour at dusk");
    xmp_packet(strtol(argv[3], NULL, 10));
    /* The packet already begins with the iTXt fields, so it is the chunk's data as it stands. The
       length comes from packet_length, which leaves out the final terminator. */
    chunk("iTXt", packet, (uint32_t)packet_length);
    small_image_data();
  } else {
    fprintf(stderr, "make_inputs: unknown kind or missing count\n");
    return 2;
  }
  /* Ends the image for every kind that gets this far. The empty string stands in for the data
     because chunk needs a non-null pointer. */
  chunk("IEND", "", 0);
  /* Output is buffered, so a write error such as a full disk may show up only when closing flushes
     the rest. */
  if (fclose(out) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
