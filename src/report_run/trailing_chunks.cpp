// The post-image scan: the chunks from the first IDAT on, the image data skipped
// undecompressed: read a header, dispatch on the type, verify the CRC at the end
// of each chunk.
#include "../png_reading/chunk_types.h"
#include "../png_reading/parallel_crc.h"
#include "report_state.h"

// A chunk after the image data: refused when it is no chunk or a critical one,
// else taken.
static read_status take_other_chunk(const record_reader &reader, chunk_header *chunk) {
  png_input *input = reader.input;
  if (!is_letter_type(chunk->type_bytes))
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes,
                      "invalid chunk type");
  if (is_critical_chunk(chunk->type))
    return fail_chunk(input->failure, READ_BAD_FORMAT, chunk->type_bytes,
                      "unknown critical chunk");
  return take_chunk(reader, chunk);
}

// Skips the image data from the first IDAT, whose header has been read, and
// reads the header of the first chunk after it into *chunk. Long chunks may be
// checked by threads first; whatever they do not pass over is read here.
static read_status skip_image_data(png_input *input, const chunk_header &first_idat,
                                   const parallel_crc_settings &settings,
                                   chunk_header *chunk) {
  parallel_skip parallel;
  begin_parallel_skip(&parallel, settings);
  *chunk = first_idat;
  read_status status = READ_OK;
  for (;;) {
    skip_checked_image_data(&parallel, input, chunk);
    if (chunk->type != CHUNK_IDAT)
      break;
    status = skip_chunk(input, chunk);
    if (status == READ_OK)
      status = read_chunk_header(input, chunk);
    if (status != READ_OK || chunk->type != CHUNK_IDAT)
      break;
  }
  end_parallel_skip(&parallel);
  return status;
}

read_status read_trailing_chunks(report_state *state) {
  png_input *input = &state->input;
  const chunk_header &first_idat = state->first_idat;
  record_reader reader = record_reader_for(state, true);
  chunk_header chunk;
  if (read_status status =
          skip_image_data(input, first_idat, state->parallel_crc, &chunk))
    return status;

  for (;;) {
    switch (chunk.type) {
    case CHUNK_IHDR:
      return fail_chunk(input->failure, READ_BAD_FORMAT, chunk.type_bytes,
                        "out of place");
    case CHUNK_IDAT:
      return fail(input->failure, READ_BAD_FORMAT, "Too many IDAT's found");
    case CHUNK_IEND: // its data is accepted and skipped; nothing after it is read
      return skip_chunk(input, &chunk);
    default:
      break;
    }
    read_status status = take_other_chunk(reader, &chunk);
    if (status == READ_OK)
      status = read_chunk_header(input, &chunk);
    if (status != READ_OK)
      return status;
  }
}
