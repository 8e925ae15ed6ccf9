// XMP packets, parsed into their properties for the JSON record: the iTXt chunk
// "XML:com.adobe.xmp", and the hex "Raw profile type xmp" texts that older tools
// write in tEXt or zTXt. The texts are already stored as text items; once every
// chunk is read, each packet among them is handed to expat, and nothing of expat
// runs for an image without one.
//
// expat parses without any DTD: a DOCTYPE declaration ends the parse, so no entity
// is ever declared, expanded or loaded, and its amplification guard is set low as
// well. Work and memory are bounded: each packet's parser may hold at most
// XMP_PARSER_MEMORY_LIMIT bytes (or what --text-limit leaves, when less), elements
// nest at most XMP_MAX_DEPTH deep with at most XMP_MAX_ATTRIBUTES attributes each,
// a packet keeps at most XMP_MAX_NODES nodes, XMP_MAX_NAMESPACES namespaces and
// XMP_TEXT_LIMIT bytes of texts, and a value is cut at XMP_MAX_VALUE_SIZE bytes.
// A packet that breaks a bound or is malformed keeps what was read before the
// fault, less the property being read then, and adds a warning.
#ifndef TAVELIN_XMP_PACKETS_H
#define TAVELIN_XMP_PACKETS_H

#include <cstddef>
#include <cstdint>

#include "image_record.h"

struct text_store;

constexpr size_t XMP_MAX_PACKETS = 8;
constexpr size_t XMP_MAX_DEPTH = 64;
constexpr size_t XMP_MAX_ATTRIBUTES = 1024;
constexpr size_t XMP_MAX_NODES = 20000;
constexpr size_t XMP_MAX_NAMESPACES = 128;
constexpr size_t XMP_MAX_VALUE_SIZE = size_t{1} << 20;
constexpr uint64_t XMP_TEXT_LIMIT = uint64_t{4} << 20;
constexpr uint64_t XMP_PARSER_MEMORY_LIMIT = uint64_t{8} << 20;
// Entity expansion past this many bytes may amplify the input at most this much;
// without a DTD only the five predefined entities and character references exist.
constexpr unsigned long long XMP_AMPLIFICATION_THRESHOLD = 64 * 1024;
constexpr float XMP_MAX_AMPLIFICATION = 4.0f;
// The XML is handed to expat this many bytes at a time: a typical packet in one
// piece, and expat's buffer stays small.
constexpr size_t XMP_FEED_SIZE = 16 * 1024;

// The text item keys that carry XMP.
extern const char XMP_ITXT_KEY[];
extern const char XMP_RAW_PROFILE_KEY[];

// Parses the XMP packets among the record's text items into record->xmp, in file
// order; what they store counts against store's text limit.
void finish_xmp_packets(text_store *store, image_record *record);

#endif
