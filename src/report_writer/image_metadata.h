// What the chunks beside the texts say about the image, as the writer takes it: the
// colour space, HDR mastering data, animation, physical size and content
// credentials, each as its chunk stores it, plus the warnings about chunks that are
// reported as they stand or left out. Only the JSON record carries any of it.
#ifndef TAVELIN_IMAGE_METADATA_H
#define TAVELIN_IMAGE_METADATA_H

#include <cstddef>
#include <cstdint>

// Whether a chunk was found, and on which side of the image data.
struct chunk_place {
  bool present;
  bool after_image;
};

// cICP: the four code points of ITU-T H.273.
struct cicp_values {
  chunk_place place;
  uint8_t colour_primaries, transfer_function, matrix_coefficients, full_range;
};

struct srgb_values {
  chunk_place place;
  uint8_t intent;
};

struct gamma_values {
  chunk_place place;
  uint32_t gamma; // times 100,000
};

// iCCP: the profile's name; the compressed profile itself is not inflated.
constexpr size_t MAX_PROFILE_NAME = 79;
struct iccp_values {
  chunk_place place;
  char name[MAX_PROFILE_NAME + 1]; // Latin-1
  uint8_t method;
  uint32_t compressed_size;
};

// cHRM: white point, red, green and blue, x then y, times 100,000.
struct chrm_values {
  chunk_place place;
  uint32_t points[8];
};

// mDCV: red, green, blue and white point, x then y, in units of 0.00002; the
// luminances in units of 0.0001 cd/m2.
struct mdcv_values {
  chunk_place place;
  uint16_t points[8];
  uint32_t max_luminance, min_luminance;
};

// cLLI: maximum content and maximum frame-average light level, 0.0001 cd/m2.
struct clli_values {
  chunk_place place;
  uint32_t max_content, max_frame_average;
};

// acTL.
struct actl_values {
  chunk_place place;
  uint32_t frames, plays; // plays 0: without end
};

struct phys_values {
  chunk_place place;
  uint32_t x, y; // pixels per unit
  uint8_t unit;  // 0: unknown, 1: metre
};

// caBX: counted and measured, never validated. place is the first one's.
struct cabx_values {
  chunk_place place;
  uint32_t count;
  uint64_t size; // the data bytes of all of them
};

// The first few warnings are kept whole; the rest are only counted.
constexpr size_t MAX_WARNINGS = 8;
constexpr size_t WARNING_SIZE = 128;
struct metadata_warnings {
  char texts[MAX_WARNINGS][WARNING_SIZE];
  size_t count; // every warning, kept or not
};

struct image_metadata {
  cicp_values cicp;
  srgb_values srgb;
  gamma_values gamma;
  iccp_values iccp;
  chrm_values chrm;
  mdcv_values mdcv;
  clli_values clli;
  actl_values actl;
  phys_values phys;
  cabx_values cabx;
  uint32_t frame_controls; // fcTL chunks, whether or not there is an acTL
  metadata_warnings warnings;
};

// The eXIf block as the writer takes it, before its tags.
struct exif_summary {
  bool after_image;
  uint32_t size;     // the chunk's data bytes
  const char *error; // why no tag could be read, or null
};

// One tag as libexif reads and renders it.
struct exif_tag_item {
  const char *ifd; // "0", "1", "EXIF", "GPS" or "Interoperability"
  uint16_t id;
  const char *name;
  const char *value;
};

#endif
