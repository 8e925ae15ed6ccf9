// Builds PNG datastreams in memory, chunk by chunk, with right or wrong CRCs.
#ifndef TAVELIN_TEST_PNG_BUILDER_H
#define TAVELIN_TEST_PNG_BUILDER_H

#include <cstdint>
#include <string>

std::string be32(uint32_t value);
std::string zlib_compressed(const std::string &data);

// One chunk: length, type, data and CRC. bad_crc flips the CRC's low bit.
std::string png_chunk(const std::string &type, const std::string &data,
                      bool bad_crc = false);

struct png_builder {
  std::string bytes;

  png_builder &signature();
  png_builder &chunk(const std::string &type, const std::string &data,
                     bool bad_crc = false);
  png_builder &ihdr(uint32_t width = 1, uint32_t height = 1, int bit_depth = 8,
                    int color_type = 0, int interlace = 0);
  // One IDAT holding valid compressed rows of an 8-bit greyscale image.
  png_builder &image_data(uint32_t width = 1, uint32_t height = 1);
  png_builder &text(const std::string &key, const std::string &value,
                    bool bad_crc = false);
  png_builder &ztxt(const std::string &key, const std::string &value, int method = 0);
  png_builder &time(int year, int month, int day, int hour, int minute, int second);
  png_builder &iend();
  png_builder &raw(const std::string &extra);
};

// Signature and IHDR of a 1x1 greyscale image.
png_builder png_start();

// A complete 1x1 image with the given chunks before and after its image data.
std::string png_with(const std::string &before, const std::string &after);

#endif
