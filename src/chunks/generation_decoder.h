// The settings that image generators write into text chunks, decoded into the
// record's generation part: which generator wrote them is told by the text keys
// (and a Software value) each of them uses, and each shape is read as its writer
// lays it out. A text that is not what its key promises gets a warning and stays
// in the items as it is; nothing is guessed.
#ifndef TAVELIN_GENERATION_DECODER_H
#define TAVELIN_GENERATION_DECODER_H

#include "../record/image_record.h"
#include "text_chunks.h"

// Once the texts are read: decodes the first generator's settings found, in the
// record's text budget.
void finish_generation(text_store *store, image_record *record);

// Whether the item looks like a generator's settings by its key and its first
// bytes, without decoding them: for a report that leaves them out.
bool is_generator_text(const text_item &item);

#endif
