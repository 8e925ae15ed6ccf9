#include "written_texts.h"

#include <initializer_list>

#include "../platform/text_encoding.h"

namespace {

const unsigned char *type_of(const text_item &item) {
  return reinterpret_cast<const unsigned char *>(text_chunk_type(item.kind));
}

// What the item would take with its text cut to length bytes.
uint64_t size_with_text(const report_writer &writer, text_item *item, size_t length) {
  char *text = const_cast<char *>(item->text);
  char kept = text[length];
  text[length] = '\0';
  uint64_t size = output_item_size(&writer, *item);
  text[length] = kept;
  return size;
}

// The longest start of the item's text, at a UTF-8 boundary, with which the item
// takes at most room bytes; false when not even an empty text fits.
bool cut_item(const report_writer &writer, text_item *item, uint64_t room) {
  item->cut = true; // its flag is written too
  if (size_with_text(writer, item, 0) > room)
    return false;
  // Lengths at UTF-8 boundaries only: the size is not monotonic across them, since
  // a start that is valid UTF-8 is written twice (value_utf8); best always fits.
  size_t low = 0, high = item->text_length, best = 0;
  while (low < high) {
    size_t middle = low + (high - low + 1) / 2;
    size_t boundary = utf8_cut(item->text, middle);
    if (size_with_text(writer, item, boundary) <= room) {
      best = boundary > best ? boundary : best;
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  size_t length = best;
  const_cast<char *>(item->text)[length] = '\0';
  item->text_length = length;
  item->cut = true;
  return length > 0; // an empty text leaves the item out
}

void empty_item(text_item *item) {
  const_cast<char *>(item->text)[0] = '\0';
  item->text_length = 0;
  item->cut = false;
}

} // namespace

void cut_written_texts(image_record *record, uint64_t limit,
                       const report_writer &writer) {
  uint64_t size = 0;
  bool full = false;
  uint64_t offset = record->warnings.chunk_offset;
  for (text_side *side : {&record->before_image, &record->after_image})
    for (size_t i = 0; i < side->text_count; ++i) {
      text_item *item = &side->texts[i];
      if (item->text[0] == '\0')
        continue; // never written
      uint64_t item_size = output_item_size(&writer, *item);
      if (!full && size + item_size <= limit) {
        size += item_size;
        continue;
      }
      record->warnings.chunk_offset = item->offset;
      if (!full && cut_item(writer, item, limit - size)) {
        size += output_item_size(&writer, *item);
        add_warning(&record->warnings, type_of(*item), WARNING_TEXT_CUT,
                    "text cut at --text-limit once written (%llu bytes)",
                    (unsigned long long)limit);
      } else {
        empty_item(item);
        add_warning(&record->warnings, type_of(*item), WARNING_LIMIT_REACHED,
                    "left out past --text-limit once written (%llu bytes)",
                    (unsigned long long)limit);
      }
      full = true;
    }
  record->warnings.chunk_offset = offset;
}
