/*
 * Collects caBX chunks while the file is being read and turns the first one into a checked
 * credential record at the end. take_credential_chunk runs per chunk and leaves its findings in
 * the credential_decoder: the store, the chunk ranges, a count and two flags. finish_credentials
 * reads them after the last chunk, runs the checks, which add status codes, and reduces those
 * codes to one state. It does not free the store, so release_credential_decoder must still follow.
 */
#include "credential_reader.h"

#include <cstdlib>
#include <cstring>

#include "../credentials/cose_signature.h"
#include "../credentials/credential_store.h"
#include "../credentials/crypto_library.h"
#include "../credentials/hash_checks.h"

// Where the chunk whose header was just read starts, in the input's positions.
static uint64_t chunk_start(const png_input &input) {
  // The input has read ahead, so the unread buffered bytes come off first: at position 4096 with
  // 3000 unread and an 8-byte header, the chunk starts at 1088.
  return input.read_position - (input.buffer_end - input.buffer_start) -
         CHUNK_HEADER_SIZE;
}

read_status take_credential_chunk(credential_decoder *decoder, text_store *texts,
                                  png_input *input, chunk_header *chunk, bool *matched) {
  // Noted before any data is read, while chunk_start still holds, and for later, oversized or
  // corrupt chunks too.
  if (decoder->cabx_range_count < MAX_CABX_RANGES)
    decoder->cabx_ranges[decoder->cabx_range_count++] = credential_exclusion{
        chunk_start(*input),
        CHUNK_HEADER_SIZE + (uint64_t)chunk->length + CHUNK_CRC_SIZE};
  bool first = decoder->chunks++ == 0;
  if (!first || chunk->length > MAX_CREDENTIAL_STORE_SIZE) {
    // Only an oversized first chunk sets the flag; a later one shows in the count alone.
    decoder->too_large = decoder->too_large || first;
    return finish_chunk(input, chunk, chunk->length, matched);
  }
  // Asked before the read, so a chunk over the limit never grows the buffer.
  if (read_status status =
          check_text_room(texts, chunk->type_bytes, chunk->length, input->failure))
    return status;
  if (read_status status = read_chunk_data(input, chunk->length, crc_to_fold(chunk)))
    return status;
  if (read_status status = finish_chunk(input, chunk, 0, matched))
    return status;
  // Charged even when the CRC turns out wrong.
  texts->text_used += chunk->length;
  if (!*matched) {
    decoder->crc_mismatch = true;
    return READ_OK;
  }
  // The store takes the chunk buffer over; the input grows a new one when needed.
  decoder->store = input->chunk_data;
  decoder->store_size = chunk->length;
  // Pointer and capacity are cleared together: the decoder now frees this buffer, and the input
  // must not reuse it.
  input->chunk_data = nullptr;
  input->chunk_data_capacity = 0;
  return READ_OK;
}

// The overall state, from the kinds of the codes every check has added.
static credential_state settle_credential_state(const credential_record &record) {
  // More codes than the record keeps counts as a failure, since a dropped one could have been one.
  bool failed = record.status_count > MAX_CREDENTIAL_STATUSES, unchecked = false,
       trusted = false;
  size_t kept = kept_entries(record.status_count, MAX_CREDENTIAL_STATUSES);
  for (size_t i = 0; i < kept; ++i) {
    credential_code code = record.statuses[i].code;
    switch (kind_of(code)) {
    case KIND_MALFORMED:
      // Outranks every other kind, whatever its place in the list.
      return CREDENTIALS_MALFORMED;
    case KIND_FAILURE:
      failed = true;
      break;
    case KIND_UNCHECKED:
      unchecked = true;
      break;
    case KIND_SUCCESS:
      trusted = trusted || code == CODE_SIGNING_CREDENTIAL_TRUSTED;
      break;
    case KIND_INFORMATIONAL:
      break;
    }
  }
  // The worst kind wins: a trusted signer plus an unchecked code gives UNCHECKED, and one failure
  // more gives INVALID.
  if (failed)
    return CREDENTIALS_INVALID;
  if (unchecked)
    return CREDENTIALS_UNCHECKED;
  return trusted ? CREDENTIALS_TRUSTED : CREDENTIALS_VALID;
}

static void decode_and_check(credential_decoder *decoder, credential_cache *cache,
                             credential_record *record, const png_input &input) {
  auto *view = static_cast<manifest_view *>(calloc(1, sizeof(manifest_view)));
  if (view == nullptr) {
    record->out_of_memory = true;
    return;
  }
  if (decode_manifest_store(decoder->store, decoder->store_size, record, view)) {
    prepare_credential_crypto();
    check_claim_signature(cache, record, *view);
    check_assertion_references(cache, record, view);
    decode_referenced_assertions(record, view);
    rereadable_input again{input.fd, input.start_offset, input.seekable && input.fd >= 0,
                           decoder->cabx_ranges, decoder->cabx_range_count};
    check_hard_binding(cache, record, *view, again);
    // Asked after the last check, so that it covers them all.
    if (openssl_ran_out_of_memory())
      record->out_of_memory = true;
  }
  free(view);
}

read_status finish_credentials(credential_decoder *decoder, credential_cache *cache,
                               image_record *record, const png_input &input) {
  if (decoder->chunks == 0)
    return READ_OK;
  auto *credentials =
      static_cast<credential_record *>(calloc(1, sizeof(credential_record)));
  if (credentials == nullptr)
    return fail(&record->failure, READ_NO_MEMORY, "Out of memory");
  record->credentials = credentials;
  if (decoder->store != nullptr && cache != nullptr) {
    decode_and_check(decoder, cache, credentials, input);
  } else if (decoder->store != nullptr) { // the image's own, for this image alone
    credential_cache own{};
    decode_and_check(decoder, &own, credentials, input);
    release_credential_cache(&own);
  } else if (decoder->crc_mismatch) {
    add_credential_status(credentials, CODE_STORE_CRC_MISMATCH, nullptr);
    credentials->error = "the caBX chunk's CRC does not match its data";
  } else if (decoder->too_large) {
    add_credential_status(credentials, CODE_STORE_TOO_LARGE, nullptr);
    credentials->error = "the caBX chunk is larger than the store limit";
  }
  // Outside the chain above, so it adds to whatever the first chunk gave.
  if (decoder->chunks > 1)
    add_credential_status(credentials, CODE_STORE_MULTIPLE, nullptr);
  if (credentials->out_of_memory) { // what was checked so far says nothing
    release_credential_record(&record->credentials);
    return fail(&record->failure, READ_NO_MEMORY, "Out of memory");
  }
  // Must come after the last status is added.
  credentials->state = settle_credential_state(*credentials);
  return READ_OK;
}

void release_credential_decoder(credential_decoder *decoder) {
  free(decoder->store);
  decoder->store = nullptr;
  decoder->store_size = 0;
}
