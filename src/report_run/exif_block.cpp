#include "exif_block.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libexif/exif-ifd.h>
#include <libexif/exif-log.h>
#include <libexif/exif-tag.h>

#include "chunk_metadata.h"
#include "metadata_chunks.h"

static const unsigned char EXIF_TYPE[4] = {'e', 'X', 'I', 'f'};

namespace {

// What libexif has taken while one block loads, against the block's limit.
struct exif_memory {
  uint64_t limit;
  uint64_t taken;        // freed bytes included; never above the limit
  exif_allocation *ring; // the block's
  bool over_limit;       // an allocation was refused for the limit
  bool failed;           // malloc itself failed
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

// As calloc, which libexif expects.
void *take_exif_memory(ExifLong size) {
  if (!charge(uint64_t{size} + ALLOCATION_OVERHEAD))
    return nullptr;
  auto *node = static_cast<exif_allocation *>(calloc(1, NODE_SIZE + size));
  if (node == nullptr) {
    note_failed_allocation();
    return nullptr;
  }
  node->size = size;
  exif_allocation *ring = loading_memory != nullptr ? loading_memory->ring : nullptr;
  node->previous = ring != nullptr ? ring : node;
  node->next = ring != nullptr ? ring->next : node;
  link_node(node);
  return data_of(node);
}

// As realloc, charged for the growth alone (libexif grows its lists of entries one
// at a time; the old list beside the new one while it moves is at most 44 KB): a
// refusal leaves the old block as it was.
void *resize_exif_memory(void *data, ExifLong size) {
  if (data == nullptr)
    return take_exif_memory(size);
  exif_allocation *node = node_of(data);
  if (size > node->size && !charge(size - node->size))
    return nullptr;
  bool alone = node->next == node;
  auto *moved = static_cast<exif_allocation *>(realloc(node, NODE_SIZE + size));
  if (moved == nullptr) {
    note_failed_allocation();
    return nullptr;
  }
  moved->size = size;
  if (alone)
    moved->previous = moved->next = moved;
  link_node(moved);
  return data_of(moved);
}

void give_back_exif_memory(void *data) {
  if (data == nullptr)
    return;
  exif_allocation *node = node_of(data);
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
  auto *block = static_cast<exif_block *>(data);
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
static ExifData *new_exif_reader(exif_block *block) {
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

// The most libexif may take for the block: what --text-limit leaves, at most
// EXIF_MEMORY_LIMIT.
static uint64_t exif_memory_limit(const text_store &store) {
  uint64_t room =
      store.text_used < store.text_limit ? store.text_limit - store.text_used : 0;
  return room < EXIF_MEMORY_LIMIT ? room : EXIF_MEMORY_LIMIT;
}

// A block libexif could not load whole is dropped: it skips each value it cannot
// have and goes on, so what it kept would be any subset of the tags.
static void drop_partial_block(exif_block *block, metadata_warnings *warnings,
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
  add_warning(warnings, EXIF_TYPE,
              "decoding takes more than the %llu bytes of memory allowed%s; no tag "
              "is read",
              (unsigned long long)memory.limit,
              memory.limit < EXIF_MEMORY_LIMIT ? " by --text-limit" : "");
}

void load_exif_block(exif_block *block, metadata_warnings *warnings, text_store *store,
                     unsigned char *prefixed, size_t read, uint32_t size,
                     bool after_image) {
  block->place = chunk_place{true, after_image};
  block->size = size;
  if (size > read)
    add_warning(warnings, EXIF_TYPE, "only the first %lu of %lu bytes are decoded",
                (unsigned long)read, (unsigned long)size);
  memcpy(prefixed, "Exif\0\0", EXIF_PREFIX_SIZE);
  block->held.previous = block->held.next = &block->held;
  exif_memory memory = {exif_memory_limit(*store), 0, &block->held, false, false};
  loading_memory = &memory;
  ExifData *data = new_exif_reader(block);
  if (data != nullptr) {
    block->loading = true;
    exif_data_load_data(data, prefixed, (unsigned int)(EXIF_PREFIX_SIZE + read));
    block->loading = false;
  }
  loading_memory = nullptr;
  if (data == nullptr || memory.over_limit || memory.failed) {
    drop_partial_block(block, warnings, data, memory);
    return;
  }
  if (tag_count(data) == 0) {
    exif_data_unref(data);
    return;
  }
  block->data = data;
  store->text_used += memory.taken; // held as long as the texts are
  if (block->complaint[0] != '\0')
    add_warning(warnings, EXIF_TYPE, "%s", block->complaint);
}

void note_unloaded_exif_block(exif_block *block, uint32_t size, bool after_image) {
  block->place = chunk_place{true, after_image};
  block->size = size;
  block->out_of_memory = true;
}

static const char *block_error(const exif_block &block) {
  if (block.data != nullptr)
    return nullptr;
  if (block.out_of_memory)
    return "not enough memory to decode the block";
  if (block.complaint[0] != '\0')
    return block.complaint;
  return "no EXIF tag could be read";
}

// The IFDs in the order a reader meets them: IFD 0 and the IFDs it points to, then
// the thumbnail's IFD 1.
static const ExifIfd IFD_ORDER[] = {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS,
                                    EXIF_IFD_INTEROPERABILITY, EXIF_IFD_1};

// Writes the tags of one IFD; false once the values written pass the output limit.
static bool write_ifd_tags(report_writer *writer, ExifData *data, ExifIfd ifd,
                           size_t *written) {
  const ExifContent *content = data->ifd[ifd];
  const char *ifd_name = exif_ifd_get_name(ifd);
  char value[EXIF_VALUE_SIZE];
  char number_name[8];
  for (unsigned i = 0; content != nullptr && i < content->count; ++i) {
    ExifEntry *entry = content->entries[i];
    if (*written > EXIF_OUTPUT_LIMIT)
      return false;
    value[0] = '\0';
    const char *rendered = exif_entry_get_value(entry, value, sizeof value);
    const char *name = exif_tag_get_name_in_ifd(entry->tag, ifd);
    if (name == nullptr) {
      snprintf(number_name, sizeof number_name, "0x%04x", (unsigned)entry->tag);
      name = number_name;
    }
    exif_tag_item item = {ifd_name, (uint16_t)entry->tag, name,
                          rendered != nullptr ? rendered : ""};
    output_exif_tag(writer, item);
    *written += strlen(item.value);
  }
  return true;
}

void write_exif_block(report_writer *writer, exif_block *block,
                      metadata_warnings *warnings) {
  if (!block->place.present)
    return;
  output_exif_start(
      writer, exif_summary{block->place.after_image, block->size, block_error(*block)});
  size_t written = 0;
  if (block->data != nullptr) {
    for (ExifIfd ifd : IFD_ORDER) {
      if (!write_ifd_tags(writer, block->data, ifd, &written)) {
        add_warning(warnings, EXIF_TYPE,
                    "tags left out past %lu bytes of rendered values",
                    (unsigned long)EXIF_OUTPUT_LIMIT);
        break;
      }
    }
  }
  output_exif_end(writer);
}

void release_exif_block(exif_block *block) {
  if (block->data != nullptr)
    exif_data_unref(block->data);
  if (block->log != nullptr)
    exif_log_unref(block->log);
  block->data = nullptr;
  block->log = nullptr;
  // What libexif still holds now is lost to it: when an allocation fails it can
  // leave an object unfreed (a maker note whose private part it could not have),
  // and that object's references with it.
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
