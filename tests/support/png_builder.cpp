/*
 * Assembles PNG bytes for the tests by appending to one string. The chunk methods go through
 * chunk() and png_chunk(), which add length and CRC, and end in raw(), which appends without any
 * check and returns the builder for chaining. Nothing enforces chunk order, so a test can leave
 * out, repeat or misplace chunks by its order of calls.
 */
#include "png_builder.h"

#include <zlib.h>

std::string be32(uint32_t value) {
  std::string bytes(4, '\0');
  // Highest byte first: 0x0102 gives 00 00 01 02.
  for (int i = 0; i < 4; ++i)
    bytes[i] = (char)(value >> (24 - 8 * i));
  return bytes;
}

std::string zlib_compressed(const std::string &data) {
  // compressBound gives the largest size the result can need; compress then sets size to the real
  // one, and the string is cut to it.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef *>(&out[0]), &size,
           reinterpret_cast<const Bytef *>(data.data()), data.size());
  out.resize(size);
  return out;
}

std::string png_chunk(const std::string &type, const std::string &data, bool bad_crc) {
  // The CRC covers the type and the data but not the length field.
  std::string body = type + data;
  uint32_t crc =
      (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size());
  if (bad_crc)
    crc ^= 1;
  return be32((uint32_t)data.size()) + body + be32(crc);
}

png_builder &png_builder::signature() {
  return raw(std::string("\x89PNG\r\n\x1a\n", 8));
}

png_builder &png_builder::chunk(const std::string &type, const std::string &data,
                                bool bad_crc) {
  return raw(png_chunk(type, data, bad_crc));
}

png_builder &png_builder::ihdr(uint32_t width, uint32_t height, int bit_depth,
                               int color_type, int interlace) {
  std::string data = be32(width) + be32(height);
  data += (char)bit_depth;
  data += (char)color_type;
  data += '\0'; // compression
  data += '\0'; // filter
  data += (char)interlace;
  return chunk("IHDR", data);
}

png_builder &png_builder::image_data(uint32_t width, uint32_t height) {
  // Each row is a filter byte and one byte per pixel, so a 1x1 image inflates to 2 zero bytes.
  return chunk("IDAT", zlib_compressed(std::string((size_t)(width + 1) * height, '\0')));
}

png_builder &png_builder::text(const std::string &key, const std::string &value,
                               bool bad_crc) {
  return chunk("tEXt", key + std::string(1, '\0') + value, bad_crc);
}

png_builder &png_builder::ztxt(const std::string &key, const std::string &value,
                               int method) {
  return chunk("zTXt",
               key + std::string(1, '\0') + (char)method + zlib_compressed(value));
}

png_builder &png_builder::time(int year, int month, int day, int hour, int minute,
                               int second) {
  std::string data;
  data += (char)(year >> 8);
  // The year takes two bytes, high one first: 2026 is stored as 7 and 234.
  data += (char)year;
  for (int field : {month, day, hour, minute, second})
    data += (char)field;
  return chunk("tIME", data);
}

png_builder &png_builder::iend() {
  return chunk("IEND", "");
}

png_builder &png_builder::raw(const std::string &extra) {
  bytes += extra;
  return *this;
}

png_builder png_start() {
  png_builder png;
  png.signature().ihdr();
  return png;
}

std::string png_with(const std::string &before, const std::string &after) {
  png_builder png = png_start();
  png.raw(before).image_data().raw(after).iend();
  return png.bytes;
}
