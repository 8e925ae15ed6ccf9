// PNG datastreams read the way the PNG standard lays them out, with zlib for the
// compressed texts and nothing of the tool's own code: the chunks, and the text
// items and time that a complete report of them shows. The tests and the fuzz
// target compare the tool with this reading.
#ifndef TAVELIN_TEST_PNG_CHUNKS_H
#define TAVELIN_TEST_PNG_CHUNKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct parsed_chunk {
  size_t offset;    // of the length field
  uint32_t length;  // as declared
  std::string type; // the four type bytes
  std::string data; // the data, or as much of it as the bytes hold
  bool complete;    // the data and the stored CRC are all there
  bool crc_matches; // complete, and the stored CRC is that of the type and data

  size_t data_offset() const { return offset + 8; }
  size_t crc_offset() const { return data_offset() + length; }
  size_t end() const { return crc_offset() + 4; } // past the bytes when truncated
  bool is_ancillary() const { return (type[0] & 0x20) != 0; }
};

// The chunks after the 8-byte signature (which is not checked), in file order, to
// the end of the bytes, past IEND too. Only the last can be truncated; bytes too
// few for a chunk header end the list without a chunk.
std::vector<parsed_chunk> parse_chunks(const unsigned char *bytes, size_t size);
std::vector<parsed_chunk> parse_chunks(const std::string &png);

// The CRC that a chunk of this type and data stores.
uint32_t crc_of_chunk(const std::string &type, const std::string &data);

// The first chunk of the type, or null.
const parsed_chunk *first_chunk_of_type(const std::vector<parsed_chunk> &chunks,
                                        const std::string &type);

struct expected_text {
  std::string key;
  std::string text; // may be empty: then the report shows no item for it
};

// What a complete report shows of the chunks up to the first IEND:
// - tEXt: the keyword up to the first NUL, the text up to the next NUL or the end;
// - zTXt: the keyword, a method byte (every method is inflated as 0), a zlib
//   stream whose text ends at its first NUL; a corrupt or truncated stream, or no
//   method byte, gives an empty text;
// - with no NUL at all the whole data is the keyword and the text is empty;
// - an ancillary chunk whose CRC does not match is dropped; iTXt gives no item;
// - the texts before the image data come before those after it, each side in file
//   order, and the first 7-byte tIME before the image data wins over any after it:
//   both amount to file order.
struct expected_metadata {
  std::vector<expected_text> texts;
  bool has_time = false;
  unsigned char time[7] = {}; // the tIME data as stored
};

expected_metadata expected_text_items(const std::vector<parsed_chunk> &chunks);

// The time as reports write it, "22 Dec 2026 09:05:07 +0000", every field taken
// modulo its range and month 0 as December.
std::string report_time_text(const unsigned char time[7]);

// The items of a plain-text report: "key: text" for every non-empty text, then
// "Modification Time: ..." when there is a time.
std::string plain_text_items(const expected_metadata &metadata);

#endif
