// The eXIf chunk, read by libexif. Nothing of libexif runs before the first eXIf
// chunk of a JSON report: each block gets its own reader state, freed with it.
//
// Work and memory are bounded: only the first EXIF_DECODE_LIMIT bytes of the chunk
// are handed to libexif (the rest is skipped with its CRC checked, and tags that
// lie past the limit are not read), libexif renders each value into at most
// EXIF_VALUE_SIZE - 1 bytes, and the rendered values, texts and data of one block
// take at most EXIF_OUTPUT_LIMIT bytes, or what --text-limit leaves of the
// image's texts when that is less: the tag that reaches the budget is cut (its
// texts at a UTF-8 boundary, its data left out, and flagged), the tags after it
// left out. Each bound that cuts something adds a warning.
//
// libexif copies every value it reads, and many tags may share one value: 64 KiB
// can make it copy hundreds of megabytes. So every byte it takes while it loads a
// block is counted, freed ones too, each allocation with its bookkeeping, against
// the block's memory limit: EXIF_MEMORY_LIMIT, or what --text-limit leaves of the
// image's texts when that is less. That bounds the memory it holds and the bytes
// it copies alike. A block that needs more is left out whole with a warning (the
// tags libexif could still take would be any subset of them); one that fits counts
// what it took against --text-limit, as stored text does. Every allocation is also
// kept in the block's ring and freed with the block, whatever libexif leaves
// unfreed after a refusal.
#ifndef TAVELIN_EXIF_TAGS_H
#define TAVELIN_EXIF_TAGS_H

#include <cstddef>
#include <cstdint>

#include <libexif/exif-data.h>

#include "../png_reading/read_status.h"
#include "../record/image_record.h"

struct text_store;

// libexif reads at most 65,534 bytes of a block, as much as a JPEG APP1 segment
// holds: 65,528 bytes of TIFF data after the prefix below.
constexpr uint32_t EXIF_DECODE_LIMIT = 65528;
constexpr size_t EXIF_VALUE_SIZE = 65536; // more than a block holds
// The room libexif first gets for a value: more than any of its renderings takes
// (a few words, plus a number of up to 40 characters for each stored byte).
constexpr size_t EXIF_RENDER_ROOM_BASE = 512;
constexpr size_t EXIF_RENDER_ROOM_PER_BYTE = 48;
constexpr size_t EXIF_OUTPUT_LIMIT = size_t{1} << 20;
// What libexif may take to load one block: the densest block of 64 KiB whose tags
// share no data, 5,400 tags of 4 bytes, takes 1.5 MB.
constexpr uint64_t EXIF_MEMORY_LIMIT = uint64_t{4} << 20;

// libexif takes a block that starts with the APP1 marker's "Exif\0\0"; the chunk
// holds the TIFF data alone, so the run puts this prefix in front of it.
constexpr size_t EXIF_PREFIX_SIZE = 6;

// One allocation of libexif's for a block, in the ring of those the block holds.
struct exif_allocation {
  exif_allocation *previous;
  exif_allocation *next;
  size_t size; // the bytes asked for
  size_t room; // in the arena: the bytes it may grow to where it is
};

// libexif's state for the first eXIf block of a read, from its load until its
// tags are in the record.
struct exif_decoder {
  ExifData *data;     // what libexif read; null when it read no tag
  ExifLog *log;       // collects libexif's first complaint while the block loads
  bool loading;       // complaints count only then
  bool out_of_memory; // malloc failed for the block or for libexif
  char complaint[FAILURE_MESSAGE_SIZE]; // or why the block was dropped
  exif_allocation held; // the ring of what libexif holds for the block, once loaded
};

// Loads a block into the decoder and records its place and size: prefixed holds
// EXIF_PREFIX_SIZE bytes of room, then the first `read` bytes of the chunk's data,
// of `size` bytes in all. A block libexif cannot read keeps only its size and the
// reason; complaints about one it read in part become warnings. The memory libexif
// takes is counted against store's limit.
void load_exif_block(exif_decoder *decoder, image_record *record, text_store *store,
                     unsigned char *prefixed, size_t read, uint32_t size,
                     bool after_image);

// Records a block that could not be handed to libexif for want of memory.
void note_unloaded_exif_block(exif_decoder *decoder, image_record *record, uint32_t size,
                              bool after_image);

// Once every chunk is read: renders the loaded block's tags into record->exif (or
// says why there are none), with the warning of the output limit when it cuts.
void finish_exif_tags(exif_decoder *decoder, image_record *record,
                      const text_store &store);

void release_exif_decoder(exif_decoder *decoder);

// Frees the calling thread's cache of tag names: at a worker's end, and after a
// read that reuses no decoders.
void release_exif_tag_names();

#endif
