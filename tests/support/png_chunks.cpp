/*
 * Reads PNG bytes into a list of chunks and works out from it which text items and time a report
 * should show. parse_chunks records damage instead of failing on it: a truncated chunk or a wrong
 * CRC only sets flags. expected_text_items then decides by those flags what is dropped, and
 * plain_text_items and report_time_text turn the result into report lines.
 */
#include "png_chunks.h"

#include <cstdio>
#include <cstring>

#include <zlib.h>

namespace {

constexpr size_t SIGNATURE_SIZE = 8;
constexpr size_t HEADER_SIZE = 8;
constexpr size_t CRC_SIZE = 4;
constexpr size_t TIME_SIZE = 7;

uint32_t big_endian_at(const unsigned char *bytes) {
  return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 |
         (uint32_t)bytes[3];
}

// The text of a zlib stream up to its first NUL; empty unless the stream is sound
// to its end. Output after the NUL is only checked, not kept.
std::string inflated_text(const std::string &compressed) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK)
    return "";
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
  stream.avail_in = (uInt)compressed.size();
  std::string text;
  bool text_ended = false;
  int status;
  do {
    unsigned char piece[16384];
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    size_t produced = sizeof piece - stream.avail_out;
    // After the first NUL the loop goes on inflating only to learn whether the stream reaches its
    // end. Stopping early would accept a text whose stream is damaged further on.
    if (!text_ended) {
      const void *nul = memchr(piece, '\0', produced);
      text_ended = nul != nullptr;
      if (text_ended)
        produced = (size_t)(static_cast<const unsigned char *>(nul) - piece);
      text.append(reinterpret_cast<const char *>(piece), produced);
    }
    // Z_OK with input left or with the output full means more is to come.
  } while (status == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
  inflateEnd(&stream);
  // Z_STREAM_END is reached only when the checksum at the end of the stream matches too. With
  // anything else the text gathered so far is thrown away.
  return status == Z_STREAM_END ? text : "";
}

expected_text text_of_chunk(const parsed_chunk &chunk) {
  const std::string &data = chunk.data;
  size_t nul = data.find('\0');
  if (nul == std::string::npos)
    return {data, ""};
  expected_text item{data.substr(0, nul), ""};
  if (chunk.type == "tEXt") {
    std::string rest = data.substr(nul + 1);
    // Without a second NUL find gives npos, and substr then keeps the whole rest.
    item.text = rest.substr(0, rest.find('\0'));
  } else if (data.size() > nul + 1) { // zTXt: skip the method byte
    // nul + 2 steps over the separator and the method byte. When the method byte is the last one,
    // this is the empty string and inflating it gives no text.
    item.text = inflated_text(data.substr(nul + 2));
  }
  return item;
}

} // namespace

std::vector<parsed_chunk> parse_chunks(const unsigned char *bytes, size_t size) {
  std::vector<parsed_chunk> chunks;
  size_t at = SIGNATURE_SIZE;
  // Testing at <= size first keeps the unsigned subtraction from wrapping when fewer than 8 bytes
  // were given.
  while (at <= size && size - at >= HEADER_SIZE) {
    parsed_chunk chunk;
    chunk.offset = at;
    chunk.length = big_endian_at(bytes + at);
    chunk.type.assign(reinterpret_cast<const char *>(bytes + at + 4), 4);
    size_t available = size - chunk.data_offset();
    // The length is widened before the CRC size is added; in 32 bits a declared 0xffffffff would
    // wrap to 3 and pass as complete.
    chunk.complete = available >= (size_t)chunk.length + CRC_SIZE;
    size_t data_size = chunk.length < available ? chunk.length : available;
    chunk.data.assign(reinterpret_cast<const char *>(bytes + chunk.data_offset()),
                      data_size);
    // The stored CRC is read only for a complete chunk, since crc_offset() may lie beyond the
    // bytes otherwise.
    chunk.crc_matches = chunk.complete && big_endian_at(bytes + chunk.crc_offset()) ==
                                              crc_of_chunk(chunk.type, chunk.data);
    chunks.push_back(chunk);
    if (!chunk.complete)
      break;
    at = chunk.end();
  }
  return chunks;
}

std::vector<parsed_chunk> parse_chunks(const std::string &png) {
  return parse_chunks(reinterpret_cast<const unsigned char *>(png.data()), png.size());
}

uint32_t crc_of_chunk(const std::string &type, const std::string &data) {
  // The CRC of the type is the starting value for that of the data, which equals one CRC over both
  // joined.
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type.data()), (uInt)type.size());
  return (uint32_t)crc32_z(crc, reinterpret_cast<const Bytef *>(data.data()),
                           data.size());
}

const parsed_chunk *first_chunk_of_type(const std::vector<parsed_chunk> &chunks,
                                        const std::string &type) {
  for (const parsed_chunk &chunk : chunks)
    if (chunk.type == type)
      return &chunk;
  return nullptr;
}

expected_metadata expected_text_items(const std::vector<parsed_chunk> &chunks) {
  expected_metadata metadata;
  for (const parsed_chunk &chunk : chunks) {
    if (chunk.type == "IEND")
      break;
    // The type test leaves critical chunks alone, so an IEND with a wrong CRC still ends the list.
    if (chunk.is_ancillary() && !chunk.crc_matches)
      continue;
    if (chunk.type == "tEXt" || chunk.type == "zTXt") {
      metadata.texts.push_back(text_of_chunk(chunk));
    } else if (chunk.type == "tIME" && chunk.length == TIME_SIZE && !metadata.has_time) {
      // The CRC matched, so the chunk is complete and its data holds all 7 bytes. has_time makes
      // later tIME chunks lose to the first.
      metadata.has_time = true;
      for (size_t i = 0; i < TIME_SIZE; ++i)
        metadata.time[i] = (unsigned char)chunk.data[i];
    }
  }
  return metadata;
}

std::string report_time_text(const unsigned char time[7]) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // Adding 11 turns month 1 into index 0 without going negative for month 0. Month 13 gives 24 %
  // 12 = 0, which is "Jan".
  snprintf(text, sizeof text, "%d %s %d %02d:%02d:%02d +0000", time[3] % 32,
           months[(time[2] + 11) % 12], time[0] << 8 | time[1], time[4] % 24,
           time[5] % 60, time[6] % 61);
  return text;
}

std::string plain_text_items(const expected_metadata &metadata) {
  std::string items;
  for (const expected_text &item : metadata.texts)
    if (!item.text.empty())
      items += item.key + ": " + item.text + "\n";
  if (metadata.has_time)
    items += "Modification Time: " + report_time_text(metadata.time) + "\n";
  return items;
}
