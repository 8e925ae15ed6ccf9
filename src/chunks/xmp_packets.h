// XMP packets, parsed into their properties and the name of the toolkit that wrote
// them (x:xmptk) for the JSON record and the details view: the iTXt chunk
// "XML:com.adobe.xmp", and the hex "Raw profile type xmp" texts that older tools
// write in tEXt or zTXt. The texts are already stored as text items; once every
// chunk is read, each packet among them is handed to expat, and nothing of expat
// runs for an image without one.
//
// expat parses without any DTD: a DOCTYPE declaration ends the parse, so no entity
// is ever declared, expanded or loaded, and its amplification guard is set low as
// well. Each packet is handed to expat whole, in one call: the tokenizer of expat
// 2.5 scans a token again from its start for every piece it is given, so that one
// long attribute fed in pieces costs the square of its length. expat keeps its own
// copy of the packet, which may take what --text-limit leaves; the parse stops at
// the packet's end marker, <?xpacket end=...?>, and bytes after it are not read.
// Work and memory are bounded: each packet's parser may hold at most
// XMP_PARSER_MEMORY_LIMIT bytes besides that copy (or what --text-limit leaves,
// when less), elements nest at most XMP_MAX_DEPTH deep with at most
// XMP_MAX_ATTRIBUTES attributes each, a packet keeps at most XMP_MAX_NODES nodes,
// XMP_MAX_NAMESPACES namespaces and XMP_TEXT_LIMIT bytes of texts, and a value is
// cut at XMP_MAX_VALUE_SIZE bytes. A packet that breaks a bound or is malformed
// keeps what was read before the fault, less the property being read then, and
// adds a warning.
#ifndef TAVELIN_XMP_PACKETS_H
#define TAVELIN_XMP_PACKETS_H

#include <cstddef>
#include <cstdint>

#include "../record/image_record.h"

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
constexpr unsigned long long XMP_AMPLIFICATION_THRESHOLD = 64ULL * 1024;
constexpr float XMP_MAX_AMPLIFICATION = 4.0f;
// The largest packet handed to expat: its buffer for the packet grows by doubling
// and must stay below 2^31 bytes.
constexpr uint64_t XMP_MAX_PACKET_SIZE = uint64_t{1} << 30;

// A parser that one thread keeps from packet to packet, reset between them, is
// kept only while it holds at most this many bytes (its copy of the last packet
// among them), and only packets of at most XMP_REUSED_PACKET_SIZE bytes are handed
// to it; larger ones get a parser of their own.
constexpr uint64_t XMP_KEPT_PARSER_BYTES = uint64_t{256} << 10;
constexpr uint64_t XMP_REUSED_PACKET_SIZE = uint64_t{64} << 10;

// What a thread that reads many images keeps of expat between packets: the
// parser, reset after each, what it holds of memory, and the hash salt drawn for
// the thread once, where a parser of its own draws one from the system each.
// Zeroed before its first packet; never shared between threads.
struct xmp_parser_cache {
  struct XML_ParserStruct *parser; // null when none is kept
  uint64_t held;                   // by the parser, but for its copy of the packet
  const void *input;               // that copy, or null
  unsigned long salt;              // 0: expat draws its own
  bool salt_drawn;
};

// Frees the kept parser.
void release_xmp_parser_cache(xmp_parser_cache *cache);

// The text item keys that carry XMP.
extern const char XMP_ITXT_KEY[];
extern const char XMP_RAW_PROFILE_KEY[];

// Whether an item is an XMP raw profile, "Raw profile type xmp" in tEXt or zTXt.
bool is_raw_xmp_profile(const text_item &item);

// Parses the XMP packets among the record's text items into record->xmp, in file
// order, with the thread's kept parser when cache is given; what they store counts
// against store's text limit.
void finish_xmp_packets(text_store *store, image_record *record, xmp_parser_cache *cache);

#endif
