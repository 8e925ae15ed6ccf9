// The chunks that only the JSON record and the details view report, counted by
// kind when the other formats pass over them, so that a person at a terminal can
// be told what the plain report leaves out. Counting costs a type test per
// skipped chunk; nothing of the data is read but an iTXt chunk's keyword.
#ifndef TAVELIN_LEFT_OUT_CHUNKS_H
#define TAVELIN_LEFT_OUT_CHUNKS_H

#include <cstddef>
#include <cstdint>

#include "../record/image_record.h"

// The kind of a chunk of this type, or LEFT_OUT_KINDS when it is none of them; an
// iTXt chunk is LEFT_OUT_iTXt until its keyword shows an XMP packet.
left_out_kind left_out_kind_of(uint32_t type);

// The bytes of an iTXt chunk that tell an XMP packet: its keyword and the NUL.
constexpr size_t XMP_KEYWORD_PEEK = 18;

// Whether an iTXt chunk whose first bytes (of length, up to XMP_KEYWORD_PEEK) are
// these holds an XMP packet.
bool is_xmp_keyword(const unsigned char *bytes, size_t length);

// What a person calls what the chunks of a kind carry ("gamma").
const char *left_out_label(left_out_kind kind);

#endif
