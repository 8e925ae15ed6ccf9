#include "chunk_metadata.h"

#include <climits>
#include <cstdlib>
#include <cstring>

constexpr size_t INITIAL_TEXT_CAPACITY = 16;
constexpr size_t INITIAL_INFLATE_CAPACITY = 4096;

// Grows the list by doubling, so storing n records costs O(n) in all.
static bool reserve_text_slot(chunk_metadata *record) {
  if (record->text_count < record->text_capacity)
    return true;
  size_t capacity =
      record->text_capacity ? record->text_capacity * 2 : INITIAL_TEXT_CAPACITY;
  void *grown = realloc(record->texts, capacity * sizeof *record->texts);
  if (grown == nullptr)
    return false;
  record->texts = static_cast<text_item *>(grown);
  record->text_capacity = capacity;
  return true;
}

static read_status append_text(chunk_metadata *record, bool compressed,
                               const unsigned char *key, size_t key_length,
                               const unsigned char *text, size_t text_length,
                               read_failure *failure) {
  auto *block = static_cast<char *>(malloc(key_length + text_length + 2));
  if (block == nullptr || !reserve_text_slot(record)) {
    free(block);
    return fail(failure, READ_NO_MEMORY, "Out of memory");
  }
  memcpy(block, key, key_length);
  block[key_length] = '\0';
  char *copied_text = block + key_length + 1;
  memcpy(copied_text, text, text_length);
  copied_text[text_length] = '\0';

  text_item &entry = record->texts[record->text_count++];
  entry.key = block;
  entry.text = copied_text;
  entry.text_length = text_length;
  entry.compressed = compressed && text_length > 0;
  return READ_OK;
}

static bool grow_inflate_buffer(text_inflater *inflater) {
  size_t capacity =
      inflater->capacity ? inflater->capacity * 2 : INITIAL_INFLATE_CAPACITY;
  void *grown = realloc(inflater->buffer, capacity);
  if (grown == nullptr)
    return false;
  inflater->buffer = static_cast<unsigned char *>(grown);
  inflater->capacity = capacity;
  return true;
}

// Inflates a zTXt datastream into inflater->buffer and sets *text_length to the
// length of the text before its first NUL; 0 when the stream is corrupt or ends
// early. Output after a NUL is inflated into a scratch area only to learn whether
// the stream is sound, so it costs no memory.
static read_status inflate_text(text_inflater *inflater, const unsigned char *compressed,
                                size_t length, size_t *text_length_out,
                                read_failure *failure) {
  z_stream &stream = inflater->stream;
  if (!inflater->stream_ready) {
    memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK)
      return fail(failure, READ_NO_MEMORY, "Out of memory");
    inflater->stream_ready = true;
  } else {
    inflateReset(&stream);
  }
  stream.next_in = const_cast<Bytef *>(compressed);
  stream.avail_in = (uInt)length; // chunk lengths fit in 32 bits

  unsigned char scratch[1024];
  size_t text_length = 0;
  bool text_ended = false;
  for (;;) {
    unsigned char *output;
    size_t room;
    if (text_ended) {
      output = scratch;
      room = sizeof scratch;
    } else {
      if (inflater->capacity - text_length < INITIAL_INFLATE_CAPACITY / 2 &&
          !grow_inflate_buffer(inflater))
        return fail(failure, READ_NO_MEMORY, "Out of memory");
      output = inflater->buffer + text_length;
      room = inflater->capacity - text_length;
      if (room > UINT_MAX)
        room = UINT_MAX;
    }
    stream.next_out = output;
    stream.avail_out = (uInt)room;
    int status = inflate(&stream, Z_NO_FLUSH);
    size_t produced = room - stream.avail_out;
    if (!text_ended) {
      const void *nul = memchr(output, '\0', produced);
      if (nul != nullptr) {
        text_length += (size_t)(static_cast<const unsigned char *>(nul) - output);
        text_ended = true;
      } else {
        text_length += produced;
      }
    }
    if (status == Z_MEM_ERROR)
      return fail(failure, READ_NO_MEMORY, "Out of memory");
    if (status == Z_STREAM_END || status != Z_OK ||
        (stream.avail_in == 0 && stream.avail_out > 0)) {
      // Corrupt, or the datastream ends before its end marker: no text.
      *text_length_out = status == Z_STREAM_END ? text_length : 0;
      return READ_OK;
    }
  }
}

read_status store_text_chunk(text_inflater *inflater, chunk_metadata *record,
                             bool compressed, const unsigned char *data, size_t length,
                             read_failure *failure) {
  static const unsigned char no_text[1] = {0};
  const auto *key_end = static_cast<const unsigned char *>(memchr(data, '\0', length));
  if (key_end == nullptr) // no separator: the whole data is the keyword
    return append_text(record, compressed, data, length, no_text, 0, failure);
  size_t key_length = (size_t)(key_end - data);
  const unsigned char *rest = key_end + 1;
  size_t rest_length = length - key_length - 1;
  if (!compressed) {
    const void *text_end = memchr(rest, '\0', rest_length);
    size_t text_length =
        text_end ? (size_t)(static_cast<const unsigned char *>(text_end) - rest)
                 : rest_length;
    return append_text(record, false, data, key_length, rest, text_length, failure);
  }
  // The byte after the keyword names the method; every method is inflated as 0.
  // Without that byte there is nothing to inflate and the text is empty.
  size_t text_length = 0;
  if (rest_length > 0) {
    if (read_status status =
            inflate_text(inflater, rest + 1, rest_length - 1, &text_length, failure))
      return status;
  }
  return append_text(record, true, data, key_length,
                     text_length ? inflater->buffer : no_text, text_length, failure);
}

void store_time_chunk(chunk_metadata *record, const unsigned char *data) {
  if (record->has_time)
    return;
  record->time.year = (uint16_t)(data[0] << 8 | data[1]);
  record->time.month = data[2];
  record->time.day = data[3];
  record->time.hour = data[4];
  record->time.minute = data[5];
  record->time.second = data[6];
  record->has_time = true;
}

void release_chunk_metadata(chunk_metadata *record) {
  for (size_t i = 0; i < record->text_count; ++i)
    free(record->texts[i].key); // key and text share one block
  free(record->texts);
  record->texts = nullptr;
  record->text_count = record->text_capacity = 0;
}

void release_text_inflater(text_inflater *inflater) {
  if (inflater->stream_ready)
    inflateEnd(&inflater->stream);
  inflater->stream_ready = false;
  free(inflater->buffer);
  inflater->buffer = nullptr;
  inflater->capacity = 0;
}
