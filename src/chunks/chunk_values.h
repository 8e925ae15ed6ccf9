// The chunks that the JSON record decodes beside the texts: colour (cICP, sRGB,
// gAMA, iCCP, cHRM), HDR (mDCV, cLLI), animation (acTL, fcTL), physical size
// (pHYs) and content credentials (caBX); EXIF (eXIf) has a decoder of its own. The
// other formats never read them: they are skipped with their CRC checked.
//
// The rules, for every one of them: a chunk whose CRC does not match is dropped
// without a word, as every ancillary chunk is; one with the wrong length for its
// type is left out with a warning; a second one of a type the PNG standard allows
// once is left out with a warning (the first one counts); a well-formed one with
// values out of their range is reported as it stands, with a warning.
#ifndef TAVELIN_CHUNK_VALUES_H
#define TAVELIN_CHUNK_VALUES_H

#include <cstddef>
#include <cstdint>

#include "../record/image_record.h"

// Whether the record decodes chunks of this type (eXIf among them).
bool is_value_chunk(uint32_t type);

// The most bytes of a chunk of this type that its decoder looks at (eXIf aside);
// the rest of the data is skipped with the CRC.
// pCAL's name, fields, unit and parameters take the most.
constexpr size_t VALUE_READ_SIZE = 512;
size_t value_read_length(uint32_t type);

// Stores in record->values what a chunk whose CRC matched carries (eXIf aside):
// data holds its first min(length, value_read_length(type)) bytes.
void store_chunk_value(image_record *record, const unsigned char type_bytes[4],
                       const unsigned char *data, uint32_t length, bool after_image);

// Once the header is known (values.colour_type set): sBIT, bKGD and tRNS checked
// against the colour type, and left out with a warning when they do not fit it.
void finish_stored_values(image_record *record);

// The warnings that only the whole file can give, once every chunk is read.
void finish_chunk_values(image_record *record);

#endif
