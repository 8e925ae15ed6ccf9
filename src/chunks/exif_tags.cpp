#include "exif_tags.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <libexif/exif-ifd.h>
#include <libexif/exif-log.h>
#include <libexif/exif-tag.h>

#include "../platform/text_encoding.h"
#include "text_chunks.h"

static const unsigned char EXIF_TYPE[4] = {'e', 'X', 'I', 'f'};

namespace {

// What libexif has taken while one block loads, against the block's limit.
struct exif_memory {
  uint64_t limit;
  uint64_t taken;        // freed bytes included; never above the limit
  exif_allocation *ring; // the block's
  bool over_limit;       // an allocation was refused for the limit
  bool failed;           // malloc itself failed
  // The arena the load's allocations are cut from: blocks in the ring, so that
  // libexif's hundreds of small allocations cost no malloc and no free each.
  unsigned char *arena; // the free part of the current block
  size_t arena_left;
  size_t next_block_size;
};

// The count of the load running on this thread, if any. libexif's allocator hooks
// take no pointer of the caller's, and corpus mode loads blocks on several threads
// at once; a load runs on one thread from start to end. Outside a load nothing is
// charged nor kept in a ring: libexif then renders values (a UTF-16 value is
// copied, and the copy freed, within the call) or frees what it holds.
thread_local exif_memory *loading_memory = nullptr;

// Each allocation starts with its node, as wide as the strictest alignment, so that
// libexif's data stays aligned.
constexpr size_t NODE_SIZE = (sizeof(exif_allocation) + alignof(std::max_align_t) - 1) /
                             alignof(std::max_align_t) * alignof(std::max_align_t);
// What an allocation costs beyond the bytes asked for: its node, and malloc's own
// header and rounding (glibc: 8 bytes, and up to 15 more).
constexpr uint64_t ALLOCATION_OVERHEAD = NODE_SIZE + 32;
// The arena's blocks: the first holds a camera's block of 30-odd tags; each next
// one is twice as large, up to the largest.
constexpr size_t FIRST_ARENA_BLOCK = 16384;
constexpr size_t LARGEST_ARENA_BLOCK = 262144;
// libexif grows each IFD's list of entries by one entry at a time. Up to this size
// a list moves within the arena, its room doubled at each move, so that the places
// it left and its spare room hold at most three times this beyond what was
// charged for it; once it outgrows that room, it moves to the heap and grows there.
constexpr size_t LARGEST_ARENA_GROWTH = 4096;

bool charge(uint64_t bytes) {
  exif_memory *memory = loading_memory;
  if (memory == nullptr)
    return true;
  if (bytes > memory->limit - memory->taken) {
    memory->over_limit = true;
    return false;
  }
  memory->taken += bytes;
  return true;
}

void note_failed_allocation() {
  if (loading_memory != nullptr)
    loading_memory->failed = true;
}

exif_allocation *node_of(void *data) {
  return reinterpret_cast<exif_allocation *>(static_cast<unsigned char *>(data) -
                                             NODE_SIZE);
}

void *data_of(exif_allocation *node) {
  return reinterpret_cast<unsigned char *>(node) + NODE_SIZE;
}

// Puts a node where its neighbours say it is (a node alone links to itself).
void link_node(exif_allocation *node) {
  node->previous->next = node;
  node->next->previous = node;
}

void unlink_node(exif_allocation *node) {
  node->previous->next = node->next;
  node->next->previous = node->previous;
}

// An allocation of the load's arena of `size` bytes and room for at least `room`:
// its node, then its bytes. The arena's blocks come zeroed and no byte of them
// is handed out twice, so the bytes are zero as calloc's are, with no clearing
// of each. A node of the arena is linked to nothing (null neighbours); its block
// is in the ring.
void *arena_take(exif_memory *memory, size_t size, size_t room) {
  constexpr size_t ALIGNMENT = alignof(std::max_align_t);
  room = (room + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
  size_t footprint = NODE_SIZE + room;
  if (footprint > memory->arena_left) {
    size_t block_size = memory->next_block_size;
    while (block_size < NODE_SIZE + footprint)
      block_size *= 2;
    if (memory->next_block_size < LARGEST_ARENA_BLOCK)
      memory->next_block_size *= 2;
    auto *block = static_cast<exif_allocation *>(calloc(1, block_size));
    if (block == nullptr)
      return nullptr;
    block->size = block->room = block_size;
    block->previous = memory->ring;
    block->next = memory->ring->next;
    link_node(block);
    memory->arena = static_cast<unsigned char *>(data_of(block));
    memory->arena_left = block_size - NODE_SIZE;
  }
  auto *node = reinterpret_cast<exif_allocation *>(memory->arena);
  memory->arena += footprint;
  memory->arena_left -= footprint;
  node->previous = node->next = nullptr;
  node->size = size;
  node->room = room;
  return data_of(node);
}

bool in_arena(const exif_allocation *node) {
  return node->next == nullptr;
}

// A node of its own on the heap, in the load's ring (alone outside a load).
exif_allocation *heap_node(size_t size, bool zeroed) {
  auto *node = static_cast<exif_allocation *>(zeroed ? calloc(1, NODE_SIZE + size)
                                                     : malloc(NODE_SIZE + size));
  if (node == nullptr)
    return nullptr;
  node->size = size;
  node->room = size;
  exif_allocation *ring = loading_memory != nullptr ? loading_memory->ring : nullptr;
  node->previous = ring != nullptr ? ring : node;
  node->next = ring != nullptr ? ring->next : node;
  link_node(node);
  return node;
}

// As calloc, which libexif expects.
void *take_exif_memory(ExifLong size) {
  if (!charge(uint64_t{size} + ALLOCATION_OVERHEAD))
    return nullptr;
  void *data = nullptr;
  if (loading_memory != nullptr) {
    data = arena_take(loading_memory, size, size);
  } else if (exif_allocation *node = heap_node(size, true)) {
    data = data_of(node);
  }
  if (data == nullptr)
    note_failed_allocation();
  return data;
}

// As realloc, charged for the growth alone (libexif grows its lists of entries one
// at a time; the old list beside the new one while it moves is at most 44 KB): a
// refusal leaves the old block as it was.
void *resize_exif_memory(void *data, ExifLong size) {
  if (data == nullptr)
    return take_exif_memory(size);
  exif_allocation *node = node_of(data);
  if (in_arena(node) && size <= node->size)
    return data;
  if (size > node->size && !charge(size - node->size))
    return nullptr;
  if (in_arena(node) && size <= node->room) {
    node->size = size;
    return data;
  }
  if (in_arena(node) && loading_memory != nullptr && size <= LARGEST_ARENA_GROWTH) {
    void *moved = arena_take(loading_memory, 0, 2 * (size_t)size);
    if (moved == nullptr) {
      note_failed_allocation();
      return nullptr;
    }
    memcpy(moved, data, node->size);
    node_of(moved)->size = size;
    return moved;
  }
  if (in_arena(node)) { // it grows on the heap; its place in the arena stays unused
    exif_allocation *moved = heap_node(size, false);
    if (moved == nullptr) {
      note_failed_allocation();
      return nullptr;
    }
    memcpy(data_of(moved), data, node->size);
    return data_of(moved);
  }
  bool alone = node->next == node;
  auto *moved = static_cast<exif_allocation *>(realloc(node, NODE_SIZE + size));
  if (moved == nullptr) {
    note_failed_allocation();
    return nullptr;
  }
  moved->size = moved->room = size;
  if (alone)
    moved->previous = moved->next = moved;
  link_node(moved);
  return data_of(moved);
}

void give_back_exif_memory(void *data) {
  if (data == nullptr)
    return;
  exif_allocation *node = node_of(data);
  if (in_arena(node)) // freed with its block
    return;
  unlink_node(node);
  free(node);
}

} // namespace

// libexif's log: the first complaint about the data (or its memory) while the
// block loads; its debugging notes are ignored.
static void collect_complaint(ExifLog *log, ExifLogCode code, const char *domain,
                              const char *format, va_list arguments, void *data) {
  (void)log;
  (void)domain;
  auto *block = static_cast<exif_decoder *>(data);
  if (!block->loading || block->complaint[0] != '\0')
    return;
  if (code != EXIF_LOG_CODE_CORRUPT_DATA && code != EXIF_LOG_CODE_NO_MEMORY)
    return;
  vsnprintf(block->complaint, sizeof block->complaint, format, arguments);
}

static size_t tag_count(const ExifData *data) {
  size_t count = 0;
  for (const ExifContent *content : data->ifd)
    count += content != nullptr ? content->count : 0;
  return count;
}

// A reader that reports every tag it reads, as the block has it: libexif neither
// drops the tags it does not know nor adds the ones the EXIF standard requires.
// Everything of it, its log too, is taken through the counting hooks.
static ExifData *new_exif_reader(exif_decoder *block) {
  ExifMem *memory =
      exif_mem_new(take_exif_memory, resize_exif_memory, give_back_exif_memory);
  if (memory == nullptr)
    return nullptr;
  ExifData *data = exif_data_new_mem(memory);
  if (data != nullptr) {
    exif_data_unset_option(data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    block->log = exif_log_new_mem(memory);
    if (block->log != nullptr) {
      exif_log_set_func(block->log, collect_complaint, block);
      exif_data_log(data, block->log);
    }
  }
  exif_mem_unref(memory); // the data and the log hold it
  return data;
}

// A block libexif could not load whole is dropped: it skips each value it cannot
// have and goes on, so what it kept would be any subset of the tags.
static void drop_partial_block(exif_decoder *block, record_warnings *warnings,
                               ExifData *data, const exif_memory &memory) {
  if (data != nullptr)
    exif_data_unref(data);
  if (!memory.over_limit) {
    block->out_of_memory = true;
    return;
  }
  snprintf(block->complaint, sizeof block->complaint,
           "more than %llu bytes of memory to decode the block",
           (unsigned long long)memory.limit);
  add_warning(warnings, EXIF_TYPE, WARNING_LIMIT_REACHED,
              "decoding takes more than the %llu bytes of memory allowed%s; no tag "
              "is read",
              (unsigned long long)memory.limit,
              memory.limit < EXIF_MEMORY_LIMIT ? " by --text-limit" : "");
}

// TIFF's SHORT and LONG, the types the thumbnail's tags may have.
constexpr uint16_t TIFF_SHORT = 3;
constexpr uint16_t TIFF_LONG = 4;
constexpr uint16_t TAG_THUMBNAIL_OFFSET = 513; // JPEGInterchangeFormat
constexpr uint16_t TAG_THUMBNAIL_SIZE = 514;   // JPEGInterchangeFormatLength
constexpr size_t IFD_ENTRY_SIZE = 12;

// The TIFF data of a block, read within its bounds in its byte order.
struct tiff_view {
  const unsigned char *bytes;
  size_t size;
  bool big_endian;
  bool u16(size_t at, uint16_t *value) const {
    if (at > size || size - at < 2)
      return false;
    *value = big_endian ? (uint16_t)(bytes[at] << 8 | bytes[at + 1])
                        : (uint16_t)(bytes[at + 1] << 8 | bytes[at]);
    return true;
  }
  bool u32(size_t at, uint32_t *value) const {
    if (at > size || size - at < 4)
      return false;
    const unsigned char *b = bytes + at;
    *value =
        big_endian
            ? (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]
            : (uint32_t)b[3] << 24 | (uint32_t)b[2] << 16 | (uint32_t)b[1] << 8 | b[0];
    return true;
  }
};

// IFD 1's thumbnail tags, read from the TIFF data itself: IFD 0's count of entries
// leads to the offset of IFD 1, whose entries are looked through once.
static exif_thumbnail find_thumbnail(const unsigned char *tiff, size_t size) {
  exif_thumbnail found = {};
  if (size < 8 ||
      !((tiff[0] == 'M' && tiff[1] == 'M') || (tiff[0] == 'I' && tiff[1] == 'I')))
    return found;
  tiff_view view = {tiff, size, tiff[0] == 'M'};
  uint32_t ifd0, ifd1;
  uint16_t count0, count1;
  if (!view.u32(4, &ifd0) || !view.u16(ifd0, &count0) ||
      !view.u32((size_t)ifd0 + 2 + IFD_ENTRY_SIZE * count0, &ifd1) || ifd1 == 0 ||
      ifd1 == ifd0 || !view.u16(ifd1, &count1))
    return found;
  for (uint16_t i = 0; i < count1; ++i) {
    size_t entry = (size_t)ifd1 + 2 + IFD_ENTRY_SIZE * i;
    uint16_t tag, type;
    uint32_t count, value;
    if (!view.u16(entry, &tag) || !view.u16(entry + 2, &type) ||
        !view.u32(entry + 4, &count) || !view.u32(entry + 8, &value))
      break;
    if ((tag != TAG_THUMBNAIL_OFFSET && tag != TAG_THUMBNAIL_SIZE) || count != 1 ||
        (type != TIFF_SHORT && type != TIFF_LONG))
      continue;
    if (type == TIFF_SHORT) {
      uint16_t short_value;
      view.u16(entry + 8, &short_value);
      value = short_value;
    }
    bool is_offset = tag == TAG_THUMBNAIL_OFFSET;
    if (is_offset ? found.has_offset : found.has_size)
      continue; // the first one counts
    found.present = true;
    memcpy(is_offset ? found.offset_bytes : found.size_bytes, tiff + entry + 8, 4);
    (is_offset ? found.offset : found.size) = value;
    (is_offset ? found.offset_type : found.size_type) = type;
    (is_offset ? found.has_offset : found.has_size) = true;
  }
  found.jpeg = found.has_offset && found.offset < size && size - found.offset >= 2 &&
               tiff[found.offset] == 0xFF && tiff[found.offset + 1] == 0xD8;
  return found;
}

void load_exif_block(exif_decoder *decoder, image_record *record, text_store *store,
                     unsigned char *prefixed, size_t read, uint32_t size,
                     bool after_image) {
  record->exif.place = chunk_place{true, after_image};
  record->exif.size = size;
  record->exif.thumbnail = find_thumbnail(prefixed + EXIF_PREFIX_SIZE, read);
  record_warnings *warnings = &record->warnings;
  if (size > read)
    add_warning(warnings, EXIF_TYPE, WARNING_LIMIT_REACHED,
                "only the first %lu of %lu bytes are decoded", (unsigned long)read,
                (unsigned long)size);
  memcpy(prefixed, "Exif\0\0", EXIF_PREFIX_SIZE);
  decoder->held.previous = decoder->held.next = &decoder->held;
  exif_memory memory = {text_room(*store, EXIF_MEMORY_LIMIT),
                        0,
                        &decoder->held,
                        false,
                        false,
                        nullptr,
                        0,
                        FIRST_ARENA_BLOCK};
  loading_memory = &memory;
  ExifData *data = new_exif_reader(decoder);
  if (data != nullptr) {
    decoder->loading = true;
    exif_data_load_data(data, prefixed, (unsigned int)(EXIF_PREFIX_SIZE + read));
    decoder->loading = false;
  }
  loading_memory = nullptr;
  if (data == nullptr || memory.over_limit || memory.failed) {
    drop_partial_block(decoder, warnings, data, memory);
    return;
  }
  if (tag_count(data) == 0) {
    exif_data_unref(data);
    return;
  }
  decoder->data = data;
  store->text_used += memory.taken; // held as long as the texts are
  if (decoder->complaint[0] != '\0')
    add_warning(warnings, EXIF_TYPE, WARNING_CORRUPT_DATA, "%s", decoder->complaint);
}

void note_unloaded_exif_block(exif_decoder *decoder, image_record *record, uint32_t size,
                              bool after_image) {
  record->exif.place = chunk_place{true, after_image};
  record->exif.size = size;
  decoder->out_of_memory = true;
}

// Why a block has no tags.
static const char *block_error(const exif_decoder &decoder) {
  if (decoder.out_of_memory)
    return "not enough memory to decode the block";
  if (decoder.complaint[0] != '\0')
    return decoder.complaint;
  return "no EXIF tag could be read";
}

// The IFDs in the order a reader meets them: IFD 0 and the IFDs it points to, then
// the thumbnail's IFD 1.
static const ExifIfd IFD_ORDER[] = {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS,
                                    EXIF_IFD_INTEROPERABILITY, EXIF_IFD_1};

// The tags being rendered: each value, text and data (and each name libexif has
// none for) is appended to one buffer that grows by doubling; the tags keep
// offsets into it until it is done and can no longer move.
enum tag_part { TAG_NAME, TAG_VALUE, TAG_DATA, TAG_TEXT, TAG_PARTS };
struct tag_rendering {
  exif_tag *tags;
  size_t (*offsets)[TAG_PARTS]; // NO_OFFSET: the part is not in the buffer
  size_t count;
  char *texts;
  size_t used, capacity;
  size_t cut_count; // tags a limit cut
};

constexpr size_t NO_OFFSET = SIZE_MAX;
constexpr size_t INITIAL_TAG_TEXT_CAPACITY = 1024;
// The tags whose stored value is given as text: EXIF's own and its IFDs'.
constexpr uint16_t TAG_USER_COMMENT = 0x9286;
constexpr uint16_t TAG_EXIF_VERSION = 0x9000;
constexpr uint16_t TAG_FLASHPIX_VERSION = 0xa000;
constexpr uint16_t TAG_INTEROPERABILITY_VERSION = 0x0002;
constexpr uint16_t TAG_GPS_VERSION = 0x0000;
// A UserComment starts with eight bytes that name its character code.
constexpr size_t CHARSET_PREFIX_SIZE = 8;

// Appends length bytes and a NUL; false when the buffer cannot grow.
static bool append_tag_bytes(tag_rendering *rendering, const void *bytes, size_t length,
                             size_t *at) {
  if (rendering->capacity - rendering->used <= length) {
    size_t capacity =
        rendering->capacity != 0 ? rendering->capacity : INITIAL_TAG_TEXT_CAPACITY;
    while (capacity - rendering->used <= length)
      capacity *= 2;
    void *grown = realloc(rendering->texts, capacity);
    if (grown == nullptr)
      return false;
    rendering->texts = static_cast<char *>(grown);
    rendering->capacity = capacity;
  }
  memcpy(rendering->texts + rendering->used, bytes, length);
  rendering->texts[rendering->used + length] = '\0';
  *at = rendering->used;
  rendering->used += length + 1;
  return true;
}

// A text's length without the NULs and spaces that pad it.
static size_t unpadded_length(const unsigned char *bytes, size_t length) {
  while (length > 0 && (bytes[length - 1] == '\0' || bytes[length - 1] == ' '))
    --length;
  return length;
}

// UCS-2 text in the block's byte order, as UTF-8 into out (room for 3 bytes a
// unit): a surrogate pair is joined, a lone surrogate becomes U+FFFD.
static size_t ucs2_to_utf8(const unsigned char *bytes, size_t length, bool big_endian,
                           char *out) {
  size_t written = 0;
  size_t units = length / 2;
  for (size_t i = 0; i < units;)
    written += encode_utf8(utf16_code_point(bytes, units, big_endian, &i), out + written);
  return written;
}

// A UserComment's text from its charset; JIS is left as its data.
static bool append_user_comment(tag_rendering *rendering, const ExifEntry *entry,
                                bool big_endian, size_t *at, const char **charset) {
  if (entry->size < CHARSET_PREFIX_SIZE)
    return true;
  const unsigned char *text = entry->data + CHARSET_PREFIX_SIZE;
  size_t length = entry->size - CHARSET_PREFIX_SIZE;
  if (memcmp(entry->data, "ASCII\0\0\0", CHARSET_PREFIX_SIZE) == 0) {
    *charset = "ASCII";
  } else if (memcmp(entry->data, "UNICODE\0", CHARSET_PREFIX_SIZE) == 0) {
    *charset = "UNICODE";
    // Three bytes of UTF-8 at most for each unit of UCS-2.
    char *utf8 = static_cast<char *>(malloc(length / 2 * 3 + 1));
    if (utf8 == nullptr)
      return false;
    size_t written = ucs2_to_utf8(text, length, big_endian, utf8);
    while (written > 0 && (utf8[written - 1] == '\0' || utf8[written - 1] == ' '))
      --written;
    bool appended = append_tag_bytes(rendering, utf8, written, at);
    free(utf8);
    return appended;
  } else if (memcmp(entry->data, "JIS\0\0\0\0\0", CHARSET_PREFIX_SIZE) == 0) {
    *charset = "JIS";
    return true;
  } else {
    *charset = "undefined";
  }
  return append_tag_bytes(rendering, text, unpadded_length(text, length), at);
}

// Four bytes as their numbers with dots between, as "2.3.0.0"; out has room for
// GPS_VERSION_TEXT_SIZE bytes.
constexpr size_t GPS_VERSION_TEXT_SIZE = 15;
static size_t dotted_version(const unsigned char *bytes, char *out) {
  size_t written = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0)
      out[written++] = '.';
    unsigned number = bytes[i];
    if (number >= 100)
      out[written++] = (char)('0' + number / 100);
    if (number >= 10)
      out[written++] = (char)('0' + number / 10 % 10);
    out[written++] = (char)('0' + number % 10);
  }
  return written;
}

// The stored value as text where it is one: ASCII, UserComment, the versions.
static bool append_value_text(tag_rendering *rendering, const ExifEntry *entry,
                              ExifIfd ifd, bool big_endian, size_t *at,
                              const char **charset) {
  size_t size = entry->size;
  if (entry->data == nullptr)
    return true;
  if (entry->format == EXIF_FORMAT_ASCII) {
    const void *end = memchr(entry->data, '\0', size);
    size_t length =
        end ? (size_t)(static_cast<const unsigned char *>(end) - entry->data) : size;
    return append_tag_bytes(rendering, entry->data, length, at);
  }
  if (ifd == EXIF_IFD_EXIF && entry->tag == TAG_USER_COMMENT &&
      entry->format == EXIF_FORMAT_UNDEFINED)
    return append_user_comment(rendering, entry, big_endian, at, charset);
  bool four_characters =
      entry->format == EXIF_FORMAT_UNDEFINED && entry->size == 4 &&
      ((ifd == EXIF_IFD_EXIF &&
        (entry->tag == TAG_EXIF_VERSION || entry->tag == TAG_FLASHPIX_VERSION)) ||
       (ifd == EXIF_IFD_INTEROPERABILITY && entry->tag == TAG_INTEROPERABILITY_VERSION));
  if (four_characters)
    return append_tag_bytes(rendering, entry->data, 4, at);
  if (ifd == EXIF_IFD_GPS && entry->tag == TAG_GPS_VERSION &&
      entry->format == EXIF_FORMAT_BYTE && entry->size == 4) {
    char dotted[GPS_VERSION_TEXT_SIZE];
    return append_tag_bytes(rendering, dotted, dotted_version(entry->data, dotted), at);
  }
  return true;
}

// What one tag may still add to the block's rendering: cut is set when it gets less
// than it has.
struct tag_room {
  size_t left;
  bool cut;
};

// Cuts the part of length bytes at `at` in the rendering, the last one appended,
// to what the room leaves, at a UTF-8 boundary, and takes its bytes from the room.
// Returns the length it keeps.
static size_t fit_part_of_length(tag_rendering *rendering, size_t at, size_t length,
                                 tag_room *room) {
  char *part = rendering->texts + at;
  if (length > room->left) {
    length = utf8_cut(part, room->left);
    part[length] = '\0';
    rendering->used = at + length + 1; // the part is the last one appended
    room->cut = true;
  }
  room->left -= length;
  return length;
}

// The same for a part up to its first NUL, if the tag has it (0 if not).
static size_t fit_part(tag_rendering *rendering, size_t at, tag_room *room) {
  if (at == NO_OFFSET)
    return 0;
  return fit_part_of_length(rendering, at, strlen(rendering->texts + at), room);
}

// libexif's text of a value. It clears (and strncpy pads) the whole room it is
// given, so the room is sized to what the entry can render to: a text that fills
// it may have been cut, and is rendered again in the full EXIF_VALUE_SIZE, where
// libexif cuts as it always did.
// *length gets the text's length (0 when libexif gives none).
static const char *render_value(ExifEntry *entry, char *value, size_t *length) {
  size_t room = EXIF_RENDER_ROOM_BASE + EXIF_RENDER_ROOM_PER_BYTE * (size_t)entry->size;
  const char *rendered;
  if (room < EXIF_VALUE_SIZE) {
    value[0] = '\0';
    rendered = exif_entry_get_value(entry, value, (unsigned)room);
    if (rendered != value) {
      *length = rendered != nullptr ? strlen(rendered) : 0;
      return rendered;
    }
    *length = strnlen(value, room);
    if (*length < room - 1)
      return rendered;
  }
  value[0] = '\0';
  rendered = exif_entry_get_value(entry, value, EXIF_VALUE_SIZE);
  *length = rendered != nullptr ? strlen(rendered) : 0;
  return rendered;
}

// libexif looks a tag's name up through its whole table; a block names the same
// few dozen tags as the one before it. So each thread keeps the names it looked
// up, by tag and IFD: the names are libexif's constants, and a slot is only ever
// a lookup's result, so no image can change what another is told. EXIF's tags
// differ in their high byte as often as in their low one (0x9201, 0xa001), so
// the key is hashed whole, into sets of two slots, the one used last first. The
// slots are had at a thread's first lookup: in its thread-local block they would
// be copied and cleared at every thread's start, the program's own before main
// among them, for the runs without EXIF too. Without the memory, every name is
// looked up.
struct cached_tag_name {
  uint16_t tag;
  uint8_t ifd;
  bool filled;
  uint32_t length;  // the name's
  const char *name; // libexif's, or null for a tag it does not name
};
constexpr unsigned TAG_NAME_SET_BITS = 8;
constexpr size_t TAG_NAME_SETS = size_t{1} << TAG_NAME_SET_BITS;
constexpr uint32_t TAG_NAME_HASH_FACTOR = 0x9E3779B1; // 2^32 over the golden ratio
typedef cached_tag_name tag_name_set[2];
thread_local tag_name_set *tag_names = nullptr;

void release_exif_tag_names() {
  free(tag_names);
  tag_names = nullptr;
}

static bool holds_name_of(const cached_tag_name &slot, ExifTag tag, ExifIfd ifd) {
  return slot.filled && slot.tag == (uint16_t)tag && slot.ifd == (uint8_t)ifd;
}

static cached_tag_name looked_up(ExifTag tag, ExifIfd ifd) {
  const char *name = exif_tag_get_name_in_ifd(tag, ifd);
  return cached_tag_name{(uint16_t)tag, (uint8_t)ifd, true,
                         name != nullptr ? (uint32_t)strlen(name) : 0, name};
}

static cached_tag_name tag_name(ExifTag tag, ExifIfd ifd) {
  if (tag_names == nullptr) {
    tag_names = static_cast<tag_name_set *>(calloc(TAG_NAME_SETS, sizeof(tag_name_set)));
    if (tag_names == nullptr)
      return looked_up(tag, ifd);
  }
  uint32_t key = (uint32_t)(uint16_t)tag | (uint32_t)ifd << 16;
  cached_tag_name *set =
      tag_names[(key * TAG_NAME_HASH_FACTOR) >> (32 - TAG_NAME_SET_BITS)];
  if (holds_name_of(set[0], tag, ifd))
    return set[0];
  if (!holds_name_of(set[1], tag, ifd))
    set[1] = looked_up(tag, ifd);
  cached_tag_name found = set[1];
  set[1] = set[0];
  set[0] = found;
  return found;
}

// Renders the tags of one IFD; false once the values rendered pass the budget
// (the output limit, or what the text limit leaves when less). *failed is set
// when memory runs out.
static bool render_ifd_tags(tag_rendering *rendering, ExifData *data, ExifIfd ifd,
                            char *value, size_t budget, size_t *rendered_bytes,
                            bool *failed) {
  const ExifContent *content = data->ifd[ifd];
  const char *ifd_name = exif_ifd_get_name(ifd);
  bool big_endian = exif_data_get_byte_order(data) == EXIF_BYTE_ORDER_MOTOROLA;
  char number_name[8];
  for (unsigned i = 0; content != nullptr && i < content->count; ++i) {
    ExifEntry *entry = content->entries[i];
    if (*rendered_bytes > budget)
      return false;
    tag_room room = {budget - *rendered_bytes, false};
    size_t rendered_length;
    const char *rendered = render_value(entry, value, &rendered_length);
    cached_tag_name named = tag_name(entry->tag, ifd);
    const char *name = named.name;
    size_t name_length = named.length;
    size_t *offsets = rendering->offsets[rendering->count];
    for (size_t part = 0; part < TAG_PARTS; ++part)
      offsets[part] = NO_OFFSET;
    if (name == nullptr) {
      name_length = (size_t)snprintf(number_name, sizeof number_name, "0x%04x",
                                     (unsigned)entry->tag);
      *failed =
          !append_tag_bytes(rendering, number_name, name_length, &offsets[TAG_NAME]);
    }
    if (rendered == nullptr)
      rendered = "";
    if (rendered == value && rendered_length == EXIF_VALUE_SIZE - 1) { // libexif's cut
      rendered_length = utf8_cut(value, rendered_length);
      value[rendered_length] = '\0';
      room.cut = true;
    }
    const char *charset = nullptr;
    size_t before = rendering->used;
    *failed = *failed || !append_tag_bytes(rendering, rendered, rendered_length,
                                           &offsets[TAG_VALUE]);
    size_t value_length = 0, text_length = 0;
    if (!*failed)
      value_length =
          fit_part_of_length(rendering, offsets[TAG_VALUE], rendered_length, &room);
    *failed = *failed || !append_value_text(rendering, entry, ifd, big_endian,
                                            &offsets[TAG_TEXT], &charset);
    if (!*failed)
      text_length = fit_part(rendering, offsets[TAG_TEXT], &room);
    bool data_kept = entry->data != nullptr && entry->size <= room.left;
    // The data of a text that is UTF-8 is never written: it costs no cut.
    if (entry->data != nullptr && !data_kept &&
        (offsets[TAG_TEXT] == NO_OFFSET ||
         !is_utf8_text(rendering->texts + offsets[TAG_TEXT], nullptr)))
      room.cut = true;
    *failed =
        *failed || (data_kept && !append_tag_bytes(rendering, entry->data, entry->size,
                                                   &offsets[TAG_DATA]));
    if (*failed)
      return false;
    rendering->tags[rendering->count++] = exif_tag{ifd_name,
                                                   (uint16_t)entry->tag,
                                                   name,
                                                   nullptr,
                                                   (uint16_t)entry->format,
                                                   (uint32_t)entry->components,
                                                   nullptr,
                                                   data_kept ? (uint32_t)entry->size : 0,
                                                   (uint32_t)entry->size,
                                                   room.cut,
                                                   nullptr,
                                                   charset,
                                                   name_length,
                                                   value_length,
                                                   text_length};
    rendering->cut_count += room.cut ? 1 : 0;
    *rendered_bytes += rendering->used - before;
  }
  return true;
}

// Whether libexif kept a tag of IFD 1 (it keeps neither thumbnail tag as a rule).
static bool has_ifd1_tag(const ExifData *data, uint16_t tag) {
  const ExifContent *content = data->ifd[EXIF_IFD_1];
  for (unsigned i = 0; content != nullptr && i < content->count; ++i)
    if (content->entries[i]->tag == tag)
      return true;
  return false;
}

// IFD 1's thumbnail tags as libexif would list them, after the tags it kept.
static bool render_thumbnail_tags(tag_rendering *rendering, const ExifData *data,
                                  const exif_thumbnail &thumbnail) {
  for (uint16_t tag : {TAG_THUMBNAIL_OFFSET, TAG_THUMBNAIL_SIZE}) {
    bool is_offset = tag == TAG_THUMBNAIL_OFFSET;
    if (!(is_offset ? thumbnail.has_offset : thumbnail.has_size) ||
        has_ifd1_tag(data, tag))
      continue;
    uint16_t type = is_offset ? thumbnail.offset_type : thumbnail.size_type;
    uint32_t size = type == TIFF_SHORT ? 2 : 4;
    char number[16];
    auto number_length =
        (size_t)snprintf(number, sizeof number, "%lu",
                         (unsigned long)(is_offset ? thumbnail.offset : thumbnail.size));
    const char *name = exif_tag_get_name_in_ifd((ExifTag)tag, EXIF_IFD_1);
    size_t *offsets = rendering->offsets[rendering->count];
    for (size_t part = 0; part < TAG_PARTS; ++part)
      offsets[part] = NO_OFFSET;
    if (!append_tag_bytes(rendering, number, number_length, &offsets[TAG_VALUE]) ||
        !append_tag_bytes(rendering,
                          is_offset ? thumbnail.offset_bytes : thumbnail.size_bytes, size,
                          &offsets[TAG_DATA]))
      return false;
    rendering->tags[rendering->count++] = exif_tag{exif_ifd_get_name(EXIF_IFD_1),
                                                   tag,
                                                   name,
                                                   nullptr,
                                                   type,
                                                   1,
                                                   nullptr,
                                                   size,
                                                   size,
                                                   false,
                                                   nullptr,
                                                   nullptr,
                                                   name != nullptr ? strlen(name) : 0,
                                                   number_length,
                                                   0};
  }
  return true;
}

// Every tag of the block, within the budget, into rendering; false when memory ran
// out.
static bool render_tags(tag_rendering *rendering, ExifData *data,
                        const exif_thumbnail &thumbnail, size_t budget,
                        record_warnings *warnings) {
  size_t count = tag_count(data) + 2; // and the thumbnail's two
  rendering->tags = static_cast<exif_tag *>(malloc(count * sizeof(exif_tag)));
  rendering->offsets =
      static_cast<size_t(*)[TAG_PARTS]>(malloc(count * sizeof *rendering->offsets));
  char *value = static_cast<char *>(malloc(EXIF_VALUE_SIZE));
  if (rendering->tags == nullptr || rendering->offsets == nullptr || value == nullptr) {
    free(value);
    return false;
  }
  size_t rendered_bytes = 0;
  bool failed = false;
  for (ExifIfd ifd : IFD_ORDER) {
    if (!render_ifd_tags(rendering, data, ifd, value, budget, &rendered_bytes, &failed)) {
      if (failed)
        break;
      add_warning(warnings, EXIF_TYPE, WARNING_LIMIT_REACHED,
                  "tags left out past %lu bytes of rendered values",
                  (unsigned long)budget);
      break;
    }
    if (ifd == EXIF_IFD_1 && thumbnail.present &&
        !render_thumbnail_tags(rendering, data, thumbnail))
      failed = true;
  }
  free(value);
  if (failed)
    return false;
  if (rendering->cut_count > 0)
    add_warning(warnings, EXIF_TYPE, WARNING_TEXT_CUT,
                "%lu values cut at %lu bytes of rendered values",
                (unsigned long)rendering->cut_count, (unsigned long)budget);
  for (size_t i = 0; i < rendering->count; ++i) {
    exif_tag &tag = rendering->tags[i];
    const size_t *offsets = rendering->offsets[i];
    if (offsets[TAG_NAME] != NO_OFFSET)
      tag.name = rendering->texts + offsets[TAG_NAME];
    tag.value = rendering->texts + offsets[TAG_VALUE];
    if (offsets[TAG_DATA] != NO_OFFSET)
      tag.data =
          reinterpret_cast<const unsigned char *>(rendering->texts + offsets[TAG_DATA]);
    if (offsets[TAG_TEXT] != NO_OFFSET)
      tag.text = rendering->texts + offsets[TAG_TEXT];
  }
  return true;
}

static void free_block_memory(exif_decoder *block);

void finish_exif_tags(exif_decoder *decoder, image_record *record,
                      const text_store &store) {
  exif_tags &exif = record->exif;
  if (!exif.place.present)
    return;
  if (decoder->data != nullptr) {
    tag_rendering rendering = {};
    size_t budget = (size_t)text_room(store, EXIF_OUTPUT_LIMIT);
    bool rendered =
        render_tags(&rendering, decoder->data, exif.thumbnail, budget, &record->warnings);
    free(rendering.offsets);
    if (rendered) {
      exif.big_endian =
          exif_data_get_byte_order(decoder->data) == EXIF_BYTE_ORDER_MOTOROLA;
      exif.tags = rendering.tags;
      exif.tag_count = rendering.count;
      exif.texts = rendering.texts;
    } else {
      free(rendering.tags);
      free(rendering.texts);
      decoder->out_of_memory = true;
    }
    // The tags are the record's now: what libexif holds goes at once, its arena
    // and what grew out of it whole, without a walk of its objects.
    free_block_memory(decoder);
    if (rendered)
      return;
  }
  snprintf(exif.error, sizeof exif.error, "%s", block_error(*decoder));
  exif.thumbnail = exif_thumbnail{}; // a block left out is left out whole
}

void release_exif_decoder(exif_decoder *block) {
  if (block->data != nullptr)
    exif_data_unref(block->data);
  if (block->log != nullptr)
    exif_log_unref(block->log);
  // What libexif still holds now is lost to it: when an allocation fails it can
  // leave an object unfreed (a maker note whose private part it could not have),
  // and that object's references with it.
  free_block_memory(block);
}

// Every allocation libexif made while the block loaded is in the ring: the
// arena's blocks and the allocations that grew out of the arena. Its objects go
// with them.
static void free_block_memory(exif_decoder *block) {
  block->data = nullptr;
  block->log = nullptr;
  exif_allocation *ring = &block->held;
  if (ring->next == nullptr) // never loaded
    return;
  for (exif_allocation *node = ring->next; node != ring;) {
    exif_allocation *next = node->next;
    free(node);
    node = next;
  }
  ring->previous = ring->next = ring;
}
