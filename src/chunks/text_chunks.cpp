#include "text_chunks.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../platform/text_encoding.h"

constexpr size_t INITIAL_TEXT_CAPACITY = 16;
constexpr size_t INITIAL_INFLATE_CAPACITY = 4096;

static read_status out_of_memory(read_failure *failure) {
  return fail(failure, READ_NO_MEMORY, "Out of memory");
}

static read_status beyond_limit(const text_store *store,
                                const unsigned char type_bytes[4],
                                read_failure *failure) {
  char message[FAILURE_MESSAGE_SIZE];
  snprintf(message, sizeof message, "more text than --text-limit allows (%llu bytes)",
           (unsigned long long)store->text_limit);
  return fail_chunk(failure, READ_TEXT_LIMIT, type_bytes, message);
}

read_status check_text_room(text_store *store, const unsigned char type_bytes[4],
                            uint64_t length, read_failure *failure) {
  if (length > store->text_limit - store->text_used)
    return beyond_limit(store, type_bytes, failure);
  return READ_OK;
}

// Grows the list by doubling, so storing n items costs O(n) in all.
static bool reserve_text_slot(text_side *side) {
  if (side->text_count < side->text_capacity)
    return true;
  size_t capacity = side->text_capacity ? side->text_capacity * 2 : INITIAL_TEXT_CAPACITY;
  void *grown = realloc(side->texts, capacity * sizeof *side->texts);
  if (grown == nullptr)
    return false;
  side->texts = static_cast<text_item *>(grown);
  side->text_capacity = capacity;
  return true;
}

// Where the texts of an item stand in its block, as offsets, so that the block can
// be shrunk (and moved) before the item is made.
struct item_layout {
  size_t key, language, translated_key, text, text_length;
  bool cut;
};

// Appends the item laid out in block, cut down to what it uses; frees the block
// when the item cannot be had.
static read_status add_item(text_store *store, text_side *side, char *block,
                            const item_layout &layout, text_chunk_kind kind,
                            read_failure *failure) {
  size_t used = layout.text + layout.text_length + 1;
  block[used - 1] = '\0';
  if (!reserve_text_slot(side)) {
    free(block);
    return out_of_memory(failure);
  }
  if (void *shrunk = realloc(block, used)) // never fails when shrinking, in practice
    block = static_cast<char *>(shrunk);
  text_item &item = side->texts[side->text_count++];
  item.block = block;
  item.key = block + layout.key;
  item.language = block + layout.language;
  item.translated_key = block + layout.translated_key;
  item.text = block + layout.text;
  item.text_length = layout.text_length;
  item.kind = kind;
  item.offset = 0; // the reader sets it
  item.cut = layout.cut;
  store->text_used += used;
  return READ_OK;
}

static read_status start_inflating(text_store *store, read_failure *failure) {
  z_stream &stream = store->stream;
  if (store->stream_ready)
    return inflateReset(&stream) == Z_OK ? READ_OK : out_of_memory(failure);
  memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK)
    return out_of_memory(failure);
  store->stream_ready = true;
  return READ_OK;
}

// The growing block of an item whose text is being inflated into it, after its
// prefix of `text_at` bytes (the key and the other texts).
struct inflate_target {
  char *block;
  size_t capacity;
  size_t text_at;
  size_t text_length;
  bool text_ended; // a NUL came: the rest is inflated only to check the stream
  bool corrupt;    // the stream did not decode to its end: the text is empty
  bool cut;        // --cut-texts: the text reached the limit and was cut there
  bool input_cut;  // the compressed data is the start of a longer chunk's
};

// What the limit leaves of an item whose prefix takes text_at bytes: its text
// cut to fit, at a UTF-8 boundary; false when not even the prefix fits.
static bool cut_to_room(const text_store *store, inflate_target *target) {
  uint64_t room = store->text_limit - store->text_used;
  if (target->text_at + 1 > room)
    return false;
  size_t fits = (size_t)(room - target->text_at - 1);
  if (target->text_length > fits) {
    target->text_length = utf8_cut(target->block + target->text_at, fits);
    target->cut = true;
  }
  return true;
}

static bool grow_target(inflate_target *target) {
  size_t capacity = target->capacity * 2;
  void *grown = realloc(target->block, capacity);
  if (grown == nullptr)
    return false;
  target->block = static_cast<char *>(grown);
  target->capacity = capacity;
  return true;
}

// Inflates what the stream produces next into the target, or into scratch once
// the text has ended, so that output after a NUL costs no memory.
static int inflate_step(z_stream &stream, inflate_target *target) {
  unsigned char scratch[1024];
  unsigned char *output = reinterpret_cast<unsigned char *>(target->block) +
                          target->text_at + target->text_length;
  size_t room = target->capacity - target->text_at - target->text_length - 1;
  if (target->text_ended) {
    output = scratch;
    room = sizeof scratch;
  }
  if (room > UINT_MAX)
    room = UINT_MAX;
  stream.next_out = output;
  stream.avail_out = (uInt)room;
  int status = inflate(&stream, Z_NO_FLUSH);
  size_t produced = room - stream.avail_out;
  if (!target->text_ended) {
    const void *nul = memchr(output, '\0', produced);
    target->text_ended = nul != nullptr;
    target->text_length +=
        nul ? (size_t)(static_cast<const unsigned char *>(nul) - output) : produced;
  }
  return status;
}

// Inflates a zlib datastream straight into the item's block, so that the text is
// held once. A corrupt stream, or one that ends before its end marker, gives an
// empty text.
static read_status inflate_text(text_store *store, inflate_target *target,
                                const unsigned char type_bytes[4],
                                const unsigned char *compressed, size_t length,
                                read_failure *failure) {
  if (read_status status = start_inflating(store, failure))
    return status;
  z_stream &stream = store->stream;
  stream.next_in = const_cast<Bytef *>(compressed);
  stream.avail_in = (uInt)length; // chunk lengths fit in 32 bits
  for (;;) {
    if (!target->text_ended && target->capacity - target->text_at - target->text_length <
                                   INITIAL_INFLATE_CAPACITY / 2) {
      if (target->text_at + target->text_length > store->text_limit - store->text_used) {
        if (!store->cut_texts)
          return beyond_limit(store, type_bytes, failure);
        target->cut = true; // the rest is never inflated
        break;
      }
      if (!grow_target(target))
        return out_of_memory(failure);
    }
    int status = inflate_step(stream, target);
    if (status == Z_MEM_ERROR)
      return out_of_memory(failure);
    if (status == Z_STREAM_END)
      break;
    if (status != Z_OK || (stream.avail_in == 0 && stream.avail_out > 0)) {
      if (target->input_cut && status != Z_DATA_ERROR) {
        target->cut = true; // the data ends where the limit cut the chunk
        break;
      }
      target->text_length = 0;
      target->corrupt = true;
      break;
    }
  }
  if (target->text_at + target->text_length > store->text_limit - store->text_used) {
    if (!store->cut_texts)
      return beyond_limit(store, type_bytes, failure);
    target->cut = true;
  }
  return READ_OK;
}

// An item whose prefix (key, and for iTXt its language and translated key) is
// copied and whose text is inflated after it.
static read_status store_inflated(text_store *store, text_side *side,
                                  text_chunk_kind kind, const char *prefix,
                                  item_layout layout, const unsigned char *compressed,
                                  size_t compressed_length, record_warnings *warnings,
                                  read_failure *failure) {
  inflate_target target = {nullptr,     layout.text + INITIAL_INFLATE_CAPACITY,
                           layout.text, 0,
                           false,       false,
                           false,       layout.cut};
  target.block = static_cast<char *>(malloc(target.capacity));
  if (target.block == nullptr)
    return out_of_memory(failure);
  memcpy(target.block, prefix, layout.text);
  read_status status = inflate_text(
      store, &target, reinterpret_cast<const unsigned char *>(text_chunk_type(kind)),
      compressed, compressed_length, failure);
  if (status != READ_OK) {
    free(target.block);
    return status;
  }
  const auto *type = reinterpret_cast<const unsigned char *>(text_chunk_type(kind));
  if (target.cut && !cut_to_room(store, &target)) {
    free(target.block);
    add_warning(warnings, type, WARNING_LIMIT_REACHED,
                "left out past --text-limit (%llu bytes)",
                (unsigned long long)store->text_limit);
    return READ_OK;
  }
  layout.text_length = target.text_length;
  layout.cut = target.cut;
  if (target.corrupt)
    add_warning(warnings, type, WARNING_CORRUPT_DATA,
                "compressed text corrupt; text left out");
  if (target.cut)
    add_warning(warnings, type, WARNING_TEXT_CUT, "text cut at --text-limit (%llu bytes)",
                (unsigned long long)store->text_limit);
  return add_item(store, side, target.block, layout, kind, failure);
}

// The PNG standard's keywords: 1 to 79 bytes.
constexpr size_t MAX_KEYWORD_LENGTH = 79;

// A warning for a keyword the standard does not allow; the item keeps it.
static void check_keyword(record_warnings *warnings, text_chunk_kind kind,
                          size_t length) {
  if (length >= 1 && length <= MAX_KEYWORD_LENGTH)
    return;
  add_warning(warnings, reinterpret_cast<const unsigned char *>(text_chunk_type(kind)),
              WARNING_BAD_KEYWORD, "keyword of %zu bytes, 1 to 79 expected", length);
}

// A chunk whose keyword has no NUL after it: the item has no text.
static void note_no_separator(record_warnings *warnings, text_chunk_kind kind) {
  add_warning(warnings, reinterpret_cast<const unsigned char *>(text_chunk_type(kind)),
              WARNING_MALFORMED, "no separator after the keyword; text left out");
}

// tEXt: key, NUL, text. The chunk's own buffer becomes the item's block.
// A text that the limit cut (--cut-texts): it ends before a UTF-8 sequence that
// the cut split, and is flagged.
static void cut_stored_text(const text_store *store, const char *block,
                            item_layout *layout, text_chunk_kind kind,
                            record_warnings *warnings) {
  layout->text_length = utf8_cut(block + layout->text, layout->text_length);
  layout->cut = true;
  add_warning(warnings, reinterpret_cast<const unsigned char *>(text_chunk_type(kind)),
              WARNING_TEXT_CUT, "text cut at --text-limit (%llu bytes)",
              (unsigned long long)store->text_limit);
}

static read_status store_plain_text(text_store *store, text_side *side,
                                    unsigned char **data, size_t length, bool cut,
                                    record_warnings *warnings, read_failure *failure) {
  char *block = reinterpret_cast<char *>(*data);
  *data = nullptr;
  const char *key_end = static_cast<const char *>(memchr(block, '\0', length));
  // Without a separator the whole data is the key, and the text is the NUL after it.
  size_t text_at = key_end ? (size_t)(key_end - block) + 1 : length;
  item_layout layout = {0,    text_at - 1, text_at - 1, text_at, strlen(block + text_at),
                        false};
  if (key_end == nullptr)
    layout.language = layout.translated_key = layout.text = length;
  else if (cut && block[text_at + layout.text_length] == '\0' &&
           text_at + layout.text_length == length)
    cut_stored_text(store, block, &layout, TEXT_CHUNK_tEXt, warnings);
  return add_item(store, side, block, layout, TEXT_CHUNK_tEXt, failure);
}

// zTXt: key, NUL, method byte, zlib datastream; every method is inflated as 0.
static read_status store_compressed_text(text_store *store, text_side *side,
                                         unsigned char **data, size_t length, bool cut,
                                         record_warnings *warnings,
                                         read_failure *failure) {
  const char *bytes = reinterpret_cast<const char *>(*data);
  const char *key_end = static_cast<const char *>(memchr(bytes, '\0', length));
  if (key_end == nullptr) { // the whole data is the key; the text is empty
    note_no_separator(warnings, TEXT_CHUNK_zTXt);
    return store_plain_text(store, side, data, length, false, warnings, failure);
  }
  size_t key_length = (size_t)(key_end - bytes);
  check_keyword(warnings, TEXT_CHUNK_zTXt, key_length);
  item_layout layout = {0, key_length, key_length, key_length + 1, 0, cut};
  size_t rest = length - key_length - 1;
  if (rest == 0) { // no method byte: nothing to inflate
    add_warning(warnings, reinterpret_cast<const unsigned char *>("zTXt"),
                WARNING_MALFORMED, "no compression method nor text; text left out");
    return store_plain_text(store, side, data, length, false, warnings, failure);
  }
  if (unsigned method = static_cast<unsigned char>(key_end[1]))
    add_warning(warnings, reinterpret_cast<const unsigned char *>("zTXt"),
                WARNING_UNKNOWN_COMPRESSION,
                "compression method %u, 0 expected; inflated as 0", method);
  return store_inflated(store, side, TEXT_CHUNK_zTXt, bytes, layout,
                        *data + key_length + 2, rest - 1, warnings, failure);
}

// iTXt: key, NUL, compression flag, method, language tag, NUL, translated key,
// NUL, text. Without its separators the item has an empty text, as has a text
// compressed by a method other than zlib's (0), with a warning.
static read_status store_international_text(text_store *store, text_side *side,
                                            unsigned char **data, size_t length, bool cut,
                                            record_warnings *warnings,
                                            read_failure *failure) {
  char *bytes = reinterpret_cast<char *>(*data);
  const char *end = bytes + length; // the NUL that ends the data
  const char *key_end = static_cast<const char *>(memchr(bytes, '\0', length));
  const char *language = key_end && end - key_end > 3 ? key_end + 3 : nullptr;
  const char *language_end =
      language ? static_cast<const char *>(memchr(language, '\0', end - language))
               : nullptr;
  const char *translated_end =
      language_end ? static_cast<const char *>(
                         memchr(language_end + 1, '\0', end - language_end - 1))
                   : nullptr;
  if (translated_end == nullptr) {
    note_no_separator(warnings, TEXT_CHUNK_iTXt);
    item_layout layout = {0, length, length, length, 0, false};
    *data = nullptr;
    return add_item(store, side, bytes, layout, TEXT_CHUNK_iTXt, failure);
  }
  check_keyword(warnings, TEXT_CHUNK_iTXt, (size_t)(key_end - bytes));
  size_t text_at = (size_t)(translated_end - bytes) + 1;
  item_layout layout = {
      0, (size_t)(language - bytes), (size_t)(language_end - bytes) + 1, text_at, 0, cut};
  if (key_end[1] == 0) { // not compressed: the chunk's buffer becomes the block
    layout.text_length = strlen(bytes + text_at);
    layout.cut = false;
    if (cut && text_at + layout.text_length == length)
      cut_stored_text(store, bytes, &layout, TEXT_CHUNK_iTXt, warnings);
    *data = nullptr;
    return add_item(store, side, bytes, layout, TEXT_CHUNK_iTXt, failure);
  }
  if (unsigned method = static_cast<unsigned char>(key_end[2])) {
    add_warning(warnings, reinterpret_cast<const unsigned char *>("iTXt"),
                WARNING_UNKNOWN_COMPRESSION,
                "compression method %u, 0 expected; text not decoded", method);
    *data = nullptr;
    return add_item(store, side, bytes, layout, TEXT_CHUNK_iTXt, failure);
  }
  return store_inflated(store, side, TEXT_CHUNK_iTXt, bytes, layout, *data + text_at,
                        length - text_at, warnings, failure);
}

// Whether the start of a chunk's data that the limit left holds the keyword and
// the fields before the text, so that its item can be had with a text cut short.
static bool has_text_fields(text_chunk_kind kind, const unsigned char *data,
                            size_t length) {
  const auto *key_end = static_cast<const unsigned char *>(memchr(data, '\0', length));
  if (key_end == nullptr)
    return false;
  size_t rest = length - (size_t)(key_end - data) - 1;
  if (kind == TEXT_CHUNK_tEXt)
    return true;
  if (kind == TEXT_CHUNK_zTXt)
    return rest >= 1;
  if (rest < 2)
    return false;
  const void *language_end = memchr(key_end + 3, '\0', rest - 2);
  return language_end != nullptr &&
         memchr(
             static_cast<const unsigned char *>(language_end) + 1, '\0',
             (size_t)(data + length - static_cast<const unsigned char *>(language_end)) -
                 1) != nullptr;
}

read_status store_text_chunk(text_store *store, text_side *side, text_chunk_kind kind,
                             unsigned char **data, size_t length, bool cut,
                             record_warnings *warnings, read_failure *failure) {
  if (cut && !has_text_fields(kind, *data, length)) {
    add_warning(warnings, reinterpret_cast<const unsigned char *>(text_chunk_type(kind)),
                WARNING_LIMIT_REACHED, "left out past --text-limit (%llu bytes)",
                (unsigned long long)store->text_limit);
    return READ_OK; // the data stays the input's
  }
  switch (kind) {
  case TEXT_CHUNK_zTXt:
    return store_compressed_text(store, side, data, length, cut, warnings, failure);
  case TEXT_CHUNK_iTXt:
    return store_international_text(store, side, data, length, cut, warnings, failure);
  default: {
    const void *key_end = memchr(*data, '\0', length);
    if (key_end == nullptr)
      note_no_separator(warnings, TEXT_CHUNK_tEXt);
    else
      check_keyword(warnings, TEXT_CHUNK_tEXt,
                    (size_t)(static_cast<const unsigned char *>(key_end) - *data));
    return store_plain_text(store, side, data, length, cut, warnings, failure);
  }
  }
}

void store_time_chunk(text_side *side, const unsigned char *data) {
  if (side->has_time)
    return;
  side->time.year = (uint16_t)(data[0] << 8 | data[1]);
  side->time.month = data[2];
  side->time.day = data[3];
  side->time.hour = data[4];
  side->time.minute = data[5];
  side->time.second = data[6];
  side->has_time = true;
}

void release_text_store(text_store *store) {
  if (store->stream_ready)
    inflateEnd(&store->stream);
  store->stream_ready = false;
}
