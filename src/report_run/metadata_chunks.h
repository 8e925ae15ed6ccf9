// The chunks that the JSON record decodes beside the texts: colour (cICP, sRGB,
// gAMA, iCCP, cHRM), HDR (mDCV, cLLI), animation (acTL, fcTL), physical size
// (pHYs), content credentials (caBX) and EXIF (eXIf). The other formats never read
// them: they are skipped with their CRC checked, as before.
//
// The rules, for every one of them: a chunk whose CRC does not match is dropped
// without a word, as every ancillary chunk is; one with the wrong length for its
// type is left out with a warning; a second one of a type the PNG standard allows
// once is left out with a warning (the first one counts); a well-formed one with
// values out of their range is reported as it stands, with a warning.
#ifndef TAVELIN_METADATA_CHUNKS_H
#define TAVELIN_METADATA_CHUNKS_H

#include <cstddef>
#include <cstdint>

#include "../report_writer/image_metadata.h"
#include "../report_writer/report_writer.h"
#include "exif_block.h"

// What the run keeps of those chunks, from both sides of the image data.
struct metadata_store {
  image_metadata found;
  exif_block exif;
};

// Whether the record decodes chunks of this type.
bool is_metadata_chunk(uint32_t type);

// The most bytes of a chunk of this type that its decoder looks at (eXIf aside);
// the rest of the data is skipped with the CRC.
constexpr size_t METADATA_READ_SIZE = MAX_PROFILE_NAME + 2; // iCCP's name, NUL, method
size_t metadata_read_length(uint32_t type);

// Stores what a chunk whose CRC matched carries (eXIf aside): data holds its first
// min(length, metadata_read_length(type)) bytes.
void store_metadata_chunk(metadata_store &store, const unsigned char type_bytes[4],
                          const unsigned char *data, uint32_t length, bool after_image);

// Adds a warning, "TYPE: text", TYPE being the chunk type's four letters.
void add_warning(metadata_warnings *warnings, const unsigned char type_bytes[4],
                 const char *format, ...) __attribute__((format(printf, 3, 4)));

// Writes the record's fields for what the store holds, once every chunk is read:
// exif, colour, hdr, animation, physical, credentials, warnings.
void write_image_metadata(report_writer *writer, metadata_store *store);

void release_metadata_store(metadata_store *store);

#endif
