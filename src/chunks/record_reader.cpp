/*
 * Takes a PNG's chunks one at a time into an image record: texts, times, and, when values are
 * wanted, EXIF, ICC profile, credentials and the small value chunks. take_chunk runs once a
 * chunk's header is read and hands it to the function for its type. That function reads the data
 * it needs, folds it into the CRC, lets finish_chunk pass over the rest, and stores or counts the
 * chunk by whether the CRC matched. finish_record then does the work that needs all the chunks,
 * and the release functions free the decoders.
 */
#include "record_reader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../png_reading/chunk_types.h"
#include "chunk_values.h"
#include "generation_decoder.h"
#include "icc_profiles.h"
#include "left_out_chunks.h"
#include "raw_profiles.h"
#include "xmp_packets.h"

// A chunk the record would have decoded, left out for its CRC; counted for the
// plain report's hint as well.
static void note_crc_error(const record_reader &reader, const chunk_header *chunk) {
  add_warning(&reader.record->warnings, chunk->type_bytes, WARNING_CRC_ERROR,
              "CRC error; chunk left out");
  ++reader.record->left_out.damaged;
}

// Texts and times are kept apart by whether they stand before or after the image data, so a
// duplicate time is judged within its own side.
static text_side *side_of(const record_reader &reader) {
  return reader.after_image ? &reader.record->after_image : &reader.record->before_image;
}

static text_chunk_kind text_kind(uint32_t type) {
  switch (type) {
  case CHUNK_zTXt:
    return TEXT_CHUNK_zTXt;
  case CHUNK_iTXt:
    return TEXT_CHUNK_iTXt;
  default:
    return TEXT_CHUNK_tEXt;
  }
}

// What plain text shows of a text only as text: a generator's settings, and
// without the values, the EXIF or XMP of a raw profile.
static void count_left_out_text(const record_reader &reader, const text_item &item) {
  left_out_chunks *left_out = &reader.record->left_out;
  // The tests run in order and the first match wins, so an item adds to one count at most.
  // Generator settings count even when the values are taken.
  if (is_generator_text(item))
    ++left_out->counts[LEFT_OUT_GENERATION];
  else if (!reader.takes_values && is_raw_exif_profile(item))
    ++left_out->counts[LEFT_OUT_eXIf];
  else if (!reader.takes_values && is_raw_xmp_profile(item))
    ++left_out->counts[LEFT_OUT_XMP];
}

// The data is read whole; the item may take the input's chunk buffer over.
static read_status take_text_chunk(const record_reader &reader, chunk_header *chunk) {
  text_side *side = side_of(reader);
  png_input *input = reader.input;
  text_store *texts = &reader.decoders->texts;
  // --cut-texts: as much of the data as the limit leaves is read, the rest skipped.
  uint32_t kept = chunk->length;
  // With 100 bytes of room and a chunk of 250, kept is 100 and finish_chunk skips the other 150,
  // which still count towards the CRC. UINT64_MAX sets no bound beyond the text limit itself.
  if (texts->cut_texts && chunk->length > text_room(*texts, UINT64_MAX))
    kept = (uint32_t)text_room(*texts, UINT64_MAX);
  // Asked before the data is read, so that a chunk the limit refuses is never brought into memory.
  if (read_status status =
          check_text_room(texts, chunk->type_bytes, kept, input->failure))
    return status;
  if (read_status status = read_chunk_data(input, kept, crc_to_fold(chunk)))
    return status;
  bool matched;
  if (read_status status = finish_chunk(input, chunk, chunk->length - kept, &matched))
    return status;
  read_status status = READ_OK;
  // The count before storing is also the index of the item this chunk may add. A CRC error or a
  // failed store may add none, so each use of texts[stored] below first checks that the count
  // grew.
  size_t stored = side->text_count;
  if (matched)
    status =
        store_text_chunk(texts, side, text_kind(chunk->type), &input->chunk_data, kept,
                         kept < chunk->length, &reader.record->warnings, input->failure);
  else
    note_crc_error(reader, chunk);
  if (side->text_count > stored)
    side->texts[stored].offset = reader.record->warnings.chunk_offset;
  // Noted before the raw profile is tried: if the block is present only afterwards, it came from
  // this text chunk, and its offset is this chunk's.
  bool had_exif = reader.record->exif.place.present;
  if (status == READ_OK && reader.counts_left_out && side->text_count > stored)
    count_left_out_text(reader, side->texts[stored]);
  if (status == READ_OK && reader.takes_values && side->text_count > stored &&
      is_raw_exif_profile(side->texts[stored]))
    take_raw_exif_profile(&reader.decoders->exif, reader.record, &reader.decoders->texts,
                          side->texts[stored], reader.after_image);
  if (!had_exif && reader.record->exif.place.present)
    reader.record->exif.offset = reader.record->warnings.chunk_offset;
  // A buffer grown for one large chunk is not kept for the small ones after it.
  if (input->chunk_data == nullptr || input->chunk_data_capacity > INPUT_BUFFER_SIZE) {
    // The pointer is null when the item took the buffer over, and free does nothing then. Pointer
    // and capacity are reset together, so the next read does not count on room that is gone.
    free(input->chunk_data);
    input->chunk_data = nullptr;
    input->chunk_data_capacity = 0;
  }
  return status;
}

// An iTXt chunk; for a hint alone, its text is cut past HINT_VALUE_CHUNK_LIMIT
// (a small chunk may inflate to gigabytes) and then counts as not known.
static read_status take_hint_bounded_text_chunk(const record_reader &reader,
                                                chunk_header *chunk) {
  if (!reader.values_for_hint)
    return take_text_chunk(reader, chunk);
  text_store *texts = &reader.decoders->texts;
  const uint64_t limit = texts->text_limit;
  const bool cut_texts = texts->cut_texts;
  // The bound is relative to what is already stored, so each chunk gets the same allowance
  // whatever came before it.
  texts->text_limit = texts->text_used + HINT_VALUE_CHUNK_LIMIT;
  texts->cut_texts = true;
  text_side *side = side_of(reader);
  size_t stored = side->text_count;
  // The status is held, not returned at once: the store is shared by the whole image, and its own
  // limit and cut setting must be back before any later chunk, after a failure too.
  read_status status = take_text_chunk(reader, chunk);
  texts->text_limit = limit;
  texts->cut_texts = cut_texts;
  if (side->text_count > stored && side->texts[stored].cut)
    reader.record->left_out.values_passed_over = true;
  return status;
}

// A chunk that cannot be used is still read through for its CRC, and only one warning is given: a
// CRC error comes before a wrong length, and a wrong length before a duplicate.
static read_status take_time_chunk(const record_reader &reader, chunk_header *chunk) {
  text_side *side = side_of(reader);
  png_input *input = reader.input;
  if (side->has_time || chunk->length != TIME_CHUNK_LENGTH) {
    bool matched;
    if (read_status status = finish_chunk(input, chunk, chunk->length, &matched))
      return status;
    if (!matched)
      note_crc_error(reader, chunk);
    else if (chunk->length != TIME_CHUNK_LENGTH)
      add_warning(&reader.record->warnings, chunk->type_bytes, WARNING_BAD_LENGTH,
                  "length %lu, %lu expected; ignored", (unsigned long)chunk->length,
                  (unsigned long)TIME_CHUNK_LENGTH);
    else
      add_warning(&reader.record->warnings, chunk->type_bytes, WARNING_DUPLICATE,
                  "second chunk ignored");
    return READ_OK;
  }
  unsigned char data[TIME_CHUNK_LENGTH];
  bool matched;
  if (read_status status = read_whole_chunk(input, chunk, data, sizeof data, &matched))
    return status;
  if (matched)
    store_time_chunk(side, data);
  else
    note_crc_error(reader, chunk);
  return READ_OK;
}

// The first bytes of the chunk, as many as its decoder looks at, then the rest
// skipped and the CRC checked.
static read_status take_value_chunk(const record_reader &reader, chunk_header *chunk) {
  png_input *input = reader.input;
  unsigned char data[VALUE_READ_SIZE];
  size_t wanted = value_read_length(chunk->type);
  if (wanted > chunk->length)
    wanted = chunk->length;
  if (read_status status = read_input(input, data, wanted))
    return status;
  fold_chunk_crc(chunk, data, wanted);
  bool matched;
  if (read_status status =
          finish_chunk(input, chunk, chunk->length - (uint32_t)wanted, &matched))
    return status;
  // The decoder gets the chunk's full length, not the number of bytes read, so it can judge the
  // length; only the first wanted bytes of data are set.
  if (matched)
    store_chunk_value(reader.record, chunk->type_bytes, data, chunk->length,
                      reader.after_image);
  else
    note_crc_error(reader, chunk);
  return READ_OK;
}

// iCCP: the name and method, then the profile inflated as its bytes arrive, in
// pieces, within the profile limit; decoded once the CRC has matched.
static read_status take_iccp_chunk(const record_reader &reader, chunk_header *chunk) {
  png_input *input = reader.input;
  image_record *record = reader.record;
  // Room for the longest name, its NUL and the method byte. With a shorter name, the profile's
  // first compressed bytes land here too.
  unsigned char data[MAX_PROFILE_NAME + 2];
  size_t wanted = chunk->length < sizeof data ? chunk->length : sizeof data;
  if (read_status status = read_input(input, data, wanted))
    return status;
  fold_chunk_crc(chunk, data, wanted);
  const void *name_end =
      memchr(data, '\0', wanted < MAX_PROFILE_NAME + 1 ? wanted : MAX_PROFILE_NAME + 1);
  // The name "sRGB" has its NUL at 4 and the method at 5, so the profile starts at 6. Without a
  // NUL, SIZE_MAX fails the length test below.
  size_t profile_at =
      name_end != nullptr
          ? (size_t)(static_cast<const unsigned char *>(name_end) - data) + 2
          : SIZE_MAX;
  // Only a first profile is inflated, and only with a name that is not empty (an empty one gives
  // 2) and method 0, deflate. The length test comes before data[profile_at - 1], so that byte is
  // known to have been read.
  bool inflating = !record->values.iccp.place.present && profile_at <= chunk->length &&
                   profile_at > 2 && data[profile_at - 1] == 0;
  icc_inflater inflater;
  // Started even when nothing will be inflated, because every way out below releases or finishes
  // it.
  start_icc_inflater(&inflater,
                     (size_t)text_room(reader.decoders->texts, ICC_PROFILE_LIMIT));
  bool memory = true;
  if (inflating && profile_at < wanted)
    memory = feed_icc_inflater(&inflater, data + profile_at, wanted - profile_at);
  uint32_t unread = chunk->length - (uint32_t)wanted;
  unsigned char piece[16384];
  // Once the inflater is full, ended or corrupt, the rest of the data matters only to the CRC, and
  // finish_chunk passes over it. After memory has run out the pieces are still read and folded,
  // but no longer fed.
  while (inflating && unread > 0 && !inflater.full && !inflater.ended &&
         !inflater.corrupt) {
    size_t length = unread < sizeof piece ? unread : sizeof piece;
    if (read_status status = read_input(input, piece, length)) {
      release_icc_inflater(&inflater);
      return status;
    }
    fold_chunk_crc(chunk, piece, length);
    unread -= (uint32_t)length;
    memory = memory && feed_icc_inflater(&inflater, piece, length);
  }
  bool matched;
  read_status status = finish_chunk(input, chunk, unread, &matched);
  if (status != READ_OK) {
    release_icc_inflater(&inflater);
    return status;
  }
  if (!matched) {
    release_icc_inflater(&inflater);
    note_crc_error(reader, chunk);
    return READ_OK;
  }
  // Taken before the store, which may set it: the inflated profile is decoded only when this very
  // chunk made the entry present, so a duplicate cannot replace the first one's facts.
  bool present = record->values.iccp.place.present;
  store_chunk_value(record, chunk->type_bytes, data, chunk->length, reader.after_image);
  if (present || !record->values.iccp.place.present || !inflating) {
    release_icc_inflater(&inflater);
    return READ_OK;
  }
  // Copied out because finishing frees the inflater. A stream that neither ended nor met the limit
  // was cut short, and counts as corrupt.
  bool full = inflater.full, corrupt = inflater.corrupt || (!inflater.ended && !full);
  size_t limit = inflater.limit;
  icc_profile_facts *facts = &record->values.iccp.profile;
  finish_icc_inflater(&inflater, facts);
  // Memory is asked about first: a failed allocation also leaves the stream without its end, and
  // would otherwise be reported as corrupt data.
  if (!memory)
    add_warning(&record->warnings, chunk->type_bytes, WARNING_OUT_OF_MEMORY,
                "no memory to inflate the profile");
  else if (full)
    add_warning(&record->warnings, chunk->type_bytes, WARNING_LIMIT_REACHED,
                "profile inflated up to %zu bytes only", limit);
  else if (corrupt)
    add_warning(&record->warnings, chunk->type_bytes, WARNING_CORRUPT_DATA,
                "compressed profile corrupt after %lu bytes",
                (unsigned long)facts->inflated);
  else if (!facts->decoded)
    add_warning(&record->warnings, chunk->type_bytes, WARNING_MALFORMED, "%s",
                facts->error);
  if (facts->texts_cut)
    add_warning(&record->warnings, chunk->type_bytes, WARNING_TEXT_CUT,
                "profile texts cut at %zu bytes", ICC_TEXT_SIZE - 1);
  return READ_OK;
}

// eXIf: its first EXIF_DECODE_LIMIT bytes, behind the prefix libexif wants, then
// the rest skipped. A second one is only checked.
static read_status take_exif_chunk(const record_reader &reader, chunk_header *chunk) {
  png_input *input = reader.input;
  exif_decoder *decoder = &reader.decoders->exif;
  image_record *record = reader.record;
  size_t wanted = chunk->length < EXIF_DECODE_LIMIT ? chunk->length : EXIF_DECODE_LIMIT;
  unsigned char *prefixed = nullptr;
  // Only a first block gets a buffer. For a second one, or when malloc fails, nothing is read
  // here, read stays 0, and finish_chunk passes over the whole chunk, so the CRC is checked either
  // way.
  if (!record->exif.place.present) {
    prefixed = static_cast<unsigned char *>(malloc(EXIF_PREFIX_SIZE + wanted));
    if (prefixed != nullptr) {
      read_status status = read_input(input, prefixed + EXIF_PREFIX_SIZE, wanted);
      if (status != READ_OK) {
        free(prefixed);
        return status;
      }
      fold_chunk_crc(chunk, prefixed + EXIF_PREFIX_SIZE, wanted);
    }
  }
  size_t read = prefixed != nullptr ? wanted : 0;
  bool matched;
  read_status status =
      finish_chunk(input, chunk, chunk->length - (uint32_t)read, &matched);
  if (status == READ_OK && !matched)
    note_crc_error(reader, chunk);
  if (status == READ_OK && matched) {
    record->exif.offset = record->warnings.chunk_offset;
    if (record->exif.profile_key != nullptr)
      add_warning(&record->warnings, chunk->type_bytes, WARNING_DUPLICATE,
                  "after the %s; ignored", record->exif.profile_key);
    else if (record->exif.place.present)
      add_warning(&record->warnings, chunk->type_bytes, WARNING_DUPLICATE,
                  "second chunk ignored");
    else if (prefixed == nullptr)
      note_unloaded_exif_block(decoder, record, chunk->length, reader.after_image);
    else
      load_exif_block(decoder, record, &reader.decoders->texts, prefixed, read,
                      chunk->length, reader.after_image);
  }
  // The buffer goes as soon as the block is loaded, so the decoder must not keep a pointer into
  // it.
  free(prefixed);
  return status;
}

// A chunk that only the values would report, passed over and counted; of an iTXt
// chunk the keyword is read, to count an XMP packet as such.
static read_status pass_over_chunk(const record_reader &reader, chunk_header *chunk) {
  left_out_kind kind = left_out_kind_of(chunk->type);
  if (kind == LEFT_OUT_KINDS)
    return skip_chunk(reader.input, chunk);
  unsigned char keyword[XMP_KEYWORD_PEEK];
  size_t peeked = 0;
  if (kind == LEFT_OUT_iTXt) {
    // An iTXt chunk of 10 bytes gives a peek of 10, which is_xmp_keyword refuses, so it counts as
    // plain iTXt.
    peeked = chunk->length < sizeof keyword ? chunk->length : sizeof keyword;
    if (read_status status = read_input(reader.input, keyword, peeked))
      return status;
    fold_chunk_crc(chunk, keyword, peeked);
  }
  bool matched;
  read_status status =
      finish_chunk(reader.input, chunk, chunk->length - (uint32_t)peeked, &matched);
  // For the other kinds peeked is 0 and the keyword buffer is unset; is_xmp_keyword returns false
  // on the length alone, and the chunk counts under its own kind.
  if (status == READ_OK && matched)
    ++reader.record->left_out
          .counts[is_xmp_keyword(keyword, peeked) ? LEFT_OUT_XMP : kind];
  else if (status == READ_OK)
    note_crc_error(reader, chunk);
  return status;
}

// caBX: kept for the credentials, and counted and measured with the other values.
static read_status take_cabx_chunk(const record_reader &reader, chunk_header *chunk) {
  bool matched;
  if (read_status status =
          take_credential_chunk(&reader.decoders->credentials, &reader.decoders->texts,
                                reader.input, chunk, &matched))
    return status;
  // No data is passed, only the length, so storing a caBX value must not look at the bytes.
  if (matched)
    store_chunk_value(reader.record, chunk->type_bytes, nullptr, chunk->length,
                      reader.after_image);
  else // the credentials have their own status for it too
    note_crc_error(reader, chunk);
  return READ_OK;
}

read_status take_chunk(const record_reader &reader, chunk_header *chunk) {
  // The header has just been consumed, so the chunk began that many bytes back: after the
  // signature (8) and IHDR (25) the next chunk starts at 33, and the position is 41 once its 8
  // header bytes are read. Warnings and stored offsets use this, so it is set before anything else
  // is read.
  reader.record->warnings.chunk_offset =
      consumed_position(*reader.input) - CHUNK_HEADER_SIZE;
  switch (chunk->type) {
  case CHUNK_tEXt:
  case CHUNK_zTXt:
    return take_text_chunk(reader, chunk);
  case CHUNK_tIME:
    return take_time_chunk(reader, chunk);
  default:
    break;
  }
  if (!reader.takes_values) { // the chunks below are for JSON and the details
    if (reader.counts_left_out)
      return pass_over_chunk(reader, chunk);
    return skip_chunk(reader.input, chunk);
  }
  // Texts of type tEXt and zTXt are already handled above, so this bound does not touch them. The
  // flag records that the values are not fully known.
  if (reader.values_for_hint && chunk->length > HINT_VALUE_CHUNK_LIMIT) {
    reader.record->left_out.values_passed_over = true;
    return pass_over_chunk(reader, chunk);
  }
  switch (chunk->type) {
  case CHUNK_iTXt:
    return take_hint_bounded_text_chunk(reader, chunk);
  case CHUNK_eXIf:
    return take_exif_chunk(reader, chunk);
  case CHUNK_caBX:
    return take_cabx_chunk(reader, chunk);
  case CHUNK_iCCP:
    return take_iccp_chunk(reader, chunk);
  default:
    if (is_value_chunk(chunk->type))
      return take_value_chunk(reader, chunk);
    return skip_chunk(reader.input, chunk);
  }
}

// Runs once after the last chunk. Without values there is nothing to finish, and only the
// credentials step at the end can return a failure.
read_status finish_record(const record_reader &reader, bool whole_file) {
  if (!reader.takes_values)
    return READ_OK;
  // Warnings about the tags belong to the chunk that held the EXIF block, not to the last chunk
  // read.
  reader.record->warnings.chunk_offset = reader.record->exif.offset;
  finish_exif_tags(&reader.decoders->exif, reader.record, reader.decoders->texts);
  reused_decoders *reused = reader.decoders->reused;
  finish_xmp_packets(&reader.decoders->texts, reader.record,
                     reused != nullptr ? &reused->xmp : nullptr);
  reader.record->warnings.chunk_offset = NO_CHUNK_OFFSET;
  image_record *record = reader.record;
  // 0 is a real colour type, greyscale, so a missing header is marked by -1.
  record->values.colour_type = record->has_header ? record->header.color_type : -1;
  finish_stored_values(record);
  // The steps below are left out when the file was not read whole; the stored values are finished
  // in both cases.
  if (!whole_file)
    return READ_OK;
  finish_chunk_values(reader.record);
  finish_generation(&reader.decoders->texts, reader.record);
  return finish_credentials(&reader.decoders->credentials,
                            reused != nullptr ? &reused->credentials : nullptr,
                            reader.record, *reader.input);
}

// Kept apart from release_record_decoders, which leaves these caches alone so that they can serve
// the next image.
void release_reused_decoders(reused_decoders *reused) {
  release_xmp_parser_cache(&reused->xmp);
  release_credential_cache(&reused->credentials);
}

void release_record_decoders(record_decoders *decoders) {
  release_text_store(&decoders->texts);
  release_exif_decoder(&decoders->exif);
  // A worker keeps its thread's tag names from image to image (release_worker
  // frees them); a read that reuses nothing leaves nothing behind.
  if (decoders->reused == nullptr)
    release_exif_tag_names();
  release_credential_decoder(&decoders->credentials);
}
