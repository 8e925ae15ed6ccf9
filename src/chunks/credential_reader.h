// caBX into the record: the first chunk's data is kept whole (within the store
// limit, and counted against the text limit as the text chunks' data is), then
// decoded and checked once the whole file is read, since the data hash covers
// chunks on both sides of it.
//
// A second caBX chunk makes the record invalid (the first is still decoded and
// checked), a caBX whose CRC does not match is not decoded, nor one larger than
// the store limit, and a store that cannot be read is malformed, with the reason.
#ifndef TAVELIN_CREDENTIAL_READER_H
#define TAVELIN_CREDENTIAL_READER_H

#include "../credentials/credential_cache.h"
#include "../png_reading/chunk_header.h"
#include "../png_reading/png_input.h"
#include "../record/credential_record.h"
#include "../record/image_record.h"
#include "text_chunks.h"

// caBX chunks past this many make every exclusion of theirs leave the image open.
constexpr size_t MAX_CABX_RANGES = 4;

struct credential_decoder {
  unsigned char *store; // the first caBX chunk's data, when its CRC matched
  size_t store_size;
  // Where each of the first caBX chunks lies in the input (from its length field,
  // CRC included): the ranges a data hash may leave out.
  credential_exclusion cabx_ranges[MAX_CABX_RANGES];
  size_t cabx_range_count;
  uint32_t chunks; // caBX chunks seen, whatever their CRC
  bool crc_mismatch, too_large;
};

// Takes a caBX chunk whose header has been read.
read_status take_credential_chunk(credential_decoder *decoder, text_store *texts,
                                  png_input *input, chunk_header *chunk, bool *matched);

// Decodes and checks the kept store into record->credentials, reading the file
// again for the data hash when input allows it, with what cache keeps from earlier
// images of the thread (null: nothing is kept past this image). READ_NO_MEMORY
// when a check could not run for memory: the credentials then say nothing of the
// file.
read_status finish_credentials(credential_decoder *decoder, credential_cache *cache,
                               image_record *record, const png_input &input);

void release_credential_decoder(credential_decoder *decoder);

#endif
