// The chunks that only the JSON record and the details view report, counted by
// kind when the other formats pass over them, so that a person at a terminal can
// be told what the plain report leaves out. Counting costs a type test per
// skipped chunk; nothing of the data is read.
#ifndef TAVELIN_LEFT_OUT_CHUNKS_H
#define TAVELIN_LEFT_OUT_CHUNKS_H

#include <cstddef>
#include <cstdint>

#include "../record/image_record.h"

// The kind of a chunk of this type, or LEFT_OUT_KINDS when it is none of them.
left_out_kind left_out_kind_of(uint32_t type);

// What a person calls what the chunks of a kind carry ("gamma"); the text kind
// is counted in the hint ("2 iTXt texts").
const char *left_out_label(left_out_kind kind);

// Writes into text the list of what counts holds, "2 iTXt texts, EXIF, gamma";
// returns false, with text empty, when it holds nothing.
bool describe_left_out(char *text, size_t size, const left_out_chunks &counts);

#endif
