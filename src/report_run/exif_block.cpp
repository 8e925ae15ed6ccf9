#include "exif_block.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <libexif/exif-ifd.h>
#include <libexif/exif-log.h>
#include <libexif/exif-tag.h>

#include "metadata_chunks.h"

static const unsigned char EXIF_TYPE[4] = {'e', 'X', 'I', 'f'};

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
static ExifData *new_exif_reader(exif_block *block) {
  ExifData *data = exif_data_new();
  if (data == nullptr)
    return nullptr;
  exif_data_unset_option(data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  block->log = exif_log_new();
  if (block->log != nullptr) {
    exif_log_set_func(block->log, collect_complaint, block);
    exif_data_log(data, block->log);
  }
  return data;
}

void load_exif_block(exif_block *block, metadata_warnings *warnings,
                     unsigned char *prefixed, size_t read, uint32_t size,
                     bool after_image) {
  block->place = chunk_place{true, after_image};
  block->size = size;
  if (size > read)
    add_warning(warnings, EXIF_TYPE, "only the first %lu of %lu bytes are decoded",
                (unsigned long)read, (unsigned long)size);
  memcpy(prefixed, "Exif\0\0", EXIF_PREFIX_SIZE);
  ExifData *data = new_exif_reader(block);
  if (data == nullptr) {
    block->out_of_memory = true;
    return;
  }
  block->loading = true;
  exif_data_load_data(data, prefixed, (unsigned int)(EXIF_PREFIX_SIZE + read));
  block->loading = false;
  if (tag_count(data) == 0) {
    exif_data_unref(data);
    return;
  }
  block->data = data;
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
}
