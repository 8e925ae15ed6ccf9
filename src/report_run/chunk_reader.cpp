/*
 * Takes one chunk from the input: after its header, the data is stored, read in part or skipped,
 * and the stored CRC is compared last. The running CRC travels in the chunk_header, so a step that
 * consumes data itself must fold it in before finish_chunk. take_chunk picks the handler by type,
 * and the handlers store nothing until finish_chunk reports a match. After a success the input
 * stands right behind the chunk's CRC, ready for read_chunk_header.
 */
#include "chunk_reader.h"

#include <cstdlib>
#include <cstring>

#include "chunk_types.h"

void parse_chunk_header(chunk_header *chunk, const unsigned char bytes[8]) {
  chunk->length = read_be32(bytes);
  memcpy(chunk->type_bytes, bytes + 4, sizeof chunk->type_bytes);
  chunk->type = read_be32(bytes + 4);
  // A chunk's CRC covers its type and data but not its length, so the running value starts from
  // the type bytes.
  chunk->crc = chunk_crc(0, chunk->type_bytes, sizeof chunk->type_bytes);
}

read_status read_chunk_header(png_input *input, chunk_header *chunk) {
  unsigned char bytes[CHUNK_HEADER_SIZE];
  if (read_status status = read_input(input, bytes, sizeof bytes))
    return status;
  parse_chunk_header(chunk, bytes);
  return READ_OK;
}

// Drops the match result: a wrong CRC in an ancillary chunk passes silently here, while one in a
// critical chunk still comes back as a failure.
read_status skip_chunk(png_input *input, chunk_header *chunk) {
  bool matched;
  return finish_chunk(input, chunk, chunk->length, &matched);
}

// unread_length is the part of the data that the caller has neither consumed nor folded into
// chunk->crc; any other count would take the wrong four bytes for the CRC and lose the chunk
// boundary. *matched is set only once both reads succeed.
read_status finish_chunk(png_input *input, chunk_header *chunk, uint32_t unread_length,
                         bool *matched) {
  if (read_status status = skip_input(input, unread_length, &chunk->crc))
    return status;
  uint32_t stored;
  if (read_status status = read_stored_crc(input, &stored))
    return status;
  *matched = stored == chunk->crc;
  // An ancillary mismatch returns READ_OK with *matched false, so a caller that stores data must
  // test both.
  if (!*matched && is_critical_chunk(chunk->type))
    return fail_chunk(input->failure, READ_BAD_CRC, chunk->type_bytes, "CRC error");
  return READ_OK;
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

// The data is read whole; the item may take the input's chunk buffer over.
static read_status take_text_chunk(const metadata_reader &reader, chunk_metadata *side,
                                   chunk_header *chunk) {
  png_input *input = reader.input;
  if (read_status status =
          check_text_room(reader.store, chunk->type_bytes, chunk->length, input->failure))
    return status;
  if (read_status status = read_chunk_data(input, chunk->length, &chunk->crc))
    return status;
  bool matched;
  if (read_status status = finish_chunk(input, chunk, 0, &matched))
    return status;
  read_status status = READ_OK;
  if (matched)
    status = store_text_chunk(reader.store, side, text_kind(chunk->type),
                              &input->chunk_data, chunk->length, input->failure);
  // A buffer grown for one large chunk is not kept for the small ones after it.
  if (input->chunk_data == nullptr || input->chunk_data_capacity > INPUT_BUFFER_SIZE) {
    // When the item took the buffer over, free gets null, but the capacity must still drop to 0:
    // read_chunk_data relies on it and would otherwise write through the null pointer.
    free(input->chunk_data);
    input->chunk_data = nullptr;
    input->chunk_data_capacity = 0;
  }
  return status;
}

static read_status take_time_chunk(const metadata_reader &reader, chunk_metadata *side,
                                   chunk_header *chunk) {
  png_input *input = reader.input;
  // has_time is set only after a matching CRC, so a damaged tIME leaves the place open for a later
  // one. The length test also keeps the fixed 7-byte read inside the chunk.
  if (side->has_time || chunk->length != TIME_CHUNK_LENGTH)
    return skip_chunk(input, chunk);
  unsigned char data[TIME_CHUNK_LENGTH];
  if (read_status status = read_input(input, data, sizeof data))
    return status;
  chunk->crc = chunk_crc(chunk->crc, data, sizeof data);
  bool matched;
  if (read_status status = finish_chunk(input, chunk, 0, &matched))
    return status;
  if (matched)
    store_time_chunk(side, data);
  return READ_OK;
}

// The first bytes of the chunk, as many as its decoder looks at, then the rest
// skipped and the CRC checked.
static read_status take_metadata_chunk(const metadata_reader &reader,
                                       chunk_header *chunk) {
  png_input *input = reader.input;
  unsigned char data[METADATA_READ_SIZE];
  size_t wanted = metadata_read_length(chunk->type);
  // Without this cap a short chunk would be read past its end and the subtraction below would
  // wrap. With 32 bytes wanted and a length of 10, 10 are read and 0 skipped.
  if (wanted > chunk->length)
    wanted = chunk->length;
  if (read_status status = read_input(input, data, wanted))
    return status;
  chunk->crc = chunk_crc(chunk->crc, data, wanted);
  bool matched;
  if (read_status status =
          finish_chunk(input, chunk, chunk->length - (uint32_t)wanted, &matched))
    return status;
  // The length passed on is the chunk's declared one, which may exceed the bytes held in data.
  if (matched)
    store_metadata_chunk(*reader.metadata, chunk->type_bytes, data, chunk->length,
                         reader.after_image);
  return READ_OK;
}

// eXIf: its first EXIF_DECODE_LIMIT bytes, behind the prefix libexif wants, then
// the rest skipped. A second one is only checked.
static read_status take_exif_chunk(const metadata_reader &reader, chunk_header *chunk) {
  png_input *input = reader.input;
  exif_block *block = &reader.metadata->exif;
  metadata_warnings *warnings = &reader.metadata->found.warnings;
  size_t wanted = chunk->length < EXIF_DECODE_LIMIT ? chunk->length : EXIF_DECODE_LIMIT;
  unsigned char *prefixed = nullptr;
  if (!block->place.present) {
    prefixed = static_cast<unsigned char *>(malloc(EXIF_PREFIX_SIZE + wanted));
    // Failing to get this memory does not end the run: the chunk is then skipped and noted as
    // unloaded.
    if (prefixed != nullptr) {
      read_status status = read_input(input, prefixed + EXIF_PREFIX_SIZE, wanted);
      if (status != READ_OK) {
        free(prefixed);
        return status;
      }
      chunk->crc = chunk_crc(chunk->crc, prefixed + EXIF_PREFIX_SIZE, wanted);
    }
  }
  // Nothing has been consumed when a block is already present or malloc failed, so finish_chunk
  // then skips the whole chunk.
  size_t read = prefixed != nullptr ? wanted : 0;
  bool matched;
  read_status status =
      finish_chunk(input, chunk, chunk->length - (uint32_t)read, &matched);
  if (status == READ_OK && matched) {
    // This test comes first because prefixed is null for a second chunk too, which would otherwise
    // be noted as unloaded.
    if (block->place.present)
      add_warning(warnings, chunk->type_bytes, "second chunk ignored");
    else if (prefixed == nullptr)
      note_unloaded_exif_block(block, chunk->length, reader.after_image);
    else
      load_exif_block(block, warnings, reader.store, prefixed, read, chunk->length,
                      reader.after_image);
  }
  free(prefixed);
  return status;
}

read_status take_chunk(const metadata_reader &reader, chunk_metadata *side,
                       chunk_header *chunk) {
  switch (chunk->type) {
  case CHUNK_tEXt:
  case CHUNK_zTXt:
    return take_text_chunk(reader, side, chunk);
  case CHUNK_tIME:
    return take_time_chunk(reader, side, chunk);
  default:
    break;
  }
  // Must stay ahead of the second switch: the eXIf and metadata handlers use reader.metadata
  // without testing it for null.
  if (reader.metadata == nullptr) // the chunks below are JSON's alone
    return skip_chunk(reader.input, chunk);
  switch (chunk->type) {
  case CHUNK_iTXt:
    return take_text_chunk(reader, side, chunk);
  case CHUNK_eXIf:
    return take_exif_chunk(reader, chunk);
  default:
    if (is_metadata_chunk(chunk->type))
      return take_metadata_chunk(reader, chunk);
    return skip_chunk(reader.input, chunk);
  }
}
