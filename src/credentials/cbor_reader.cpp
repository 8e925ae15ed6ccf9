/*
 * Reads CBOR in place from a byte buffer, and writes the head of an item. Reading copies no
 * content: items and cursors point into the caller's bytes, which must outlive them. Before an
 * item is handed out, item_end has walked it to its end and checked its nesting, counts and
 * lengths, so the accessors, cursors and lookups rely on its extent without checking again. A
 * cursor walks each child anew as it steps, so nested data is walked once more at each level
 * entered.
 */
#include "cbor_reader.h"

#include <cstring>

namespace {

constexpr uint8_t ADDITIONAL_INDEFINITE = 31;
constexpr uint8_t ADDITIONAL_ONE_BYTE = 24;
constexpr uint8_t SIMPLE_ONE_BYTE_MINIMUM = 32; // RFC 8949: below it is not well-formed

struct item_head {
  cbor_major major;
  bool indefinite, is_break;
  uint64_t argument;
  size_t size;
};

// Decodes one head without looking at the content after it. The low five bits are the argument
// itself below 24, or else tell how many big-endian bytes carry it: in 19 01 00 they are 25, so
// two bytes follow, the argument is 256 and the size 3. On false, head may be partly filled.
bool read_head(const uint8_t *at, const uint8_t *end, item_head *head) {
  if (at >= end)
    return false;
  head->major = static_cast<cbor_major>(*at >> 5);
  uint8_t additional = *at & 31;
  head->indefinite = head->is_break = false;
  head->size = 1;
  if (additional < ADDITIONAL_ONE_BYTE) {
    head->argument = additional;
    return true;
  }
  if (additional == ADDITIONAL_INDEFINITE) {
    head->argument = 0;
    if (head->major == CBOR_SIMPLE)
      head->is_break = true;
    else
      head->indefinite = true;
    // Integers and tags have no indefinite form; in major type 7 the same bits are the break.
    return head->major != CBOR_UINT && head->major != CBOR_NEGINT &&
           head->major != CBOR_TAG;
  }
  if (additional > ADDITIONAL_ONE_BYTE + 3) // 28 to 30 are reserved
    return false;
  size_t bytes = size_t{1} << (additional - ADDITIONAL_ONE_BYTE);
  // The check for at >= end above keeps this subtraction from wrapping.
  if ((size_t)(end - at) - 1 < bytes)
    return false;
  uint64_t argument = 0;
  for (size_t i = 1; i <= bytes; ++i)
    argument = argument << 8 | at[i];
  head->argument = argument;
  head->size = 1 + bytes;
  return !(head->major == CBOR_SIMPLE && bytes == 1 &&
           argument < SIMPLE_ONE_BYTE_MINIMUM);
}

// What may be open around the current item. A tag is a DEFINITE frame with one item to come; the
// other kinds are closed by a break.
enum frame_kind : uint8_t { DEFINITE, INDEFINITE_ARRAY, INDEFINITE_MAP, STRING_CHUNKS };

struct frame {
  uint64_t left; // items to come (DEFINITE), or whether a map waits for a value
  frame_kind kind;
  cbor_major string_major;
};

// The end of the item at *at: the item and everything in it walked once, with an
// explicit stack; null when it is not well-formed within the limits.
const uint8_t *item_end(const uint8_t *at, const uint8_t *end, size_t *items) {
  // Nesting uses this array and no recursion, so the input cannot deepen the call stack.
  frame stack[MAX_CBOR_NESTING];
  size_t depth = 0;
  for (;;) {
    item_head head;
    // A break ends an item of indefinite length and is not one itself, so it does
    // not count against MAX_CBOR_ITEMS; the walk stays bounded, since every break
    // closes an item that did count.
    if (!read_head(at, end, &head) || (!head.is_break && ++*items > MAX_CBOR_ITEMS))
      return nullptr;
    at += head.size;
    frame *top = depth > 0 ? &stack[depth - 1] : nullptr;
    frame opened{0, DEFINITE, CBOR_UINT};
    bool opens = false;
    if (head.is_break) {
      // A break must directly follow the content of an indefinite item, and in a map it may not
      // separate a key from its value.
      if (top == nullptr || top->kind == DEFINITE ||
          (top->kind == INDEFINITE_MAP && top->left != 0))
        return nullptr;
      --depth; // the indefinite item is complete
    } else if (top != nullptr && top->kind == STRING_CHUNKS) {
      // A chunk of an indefinite string: a definite string of the same type.
      if (head.major != top->string_major || head.indefinite ||
          head.argument > (uint64_t)(end - at))
        return nullptr;
      at += head.argument;
      // A chunk skips the completion step below: only the break that ends the whole string makes
      // it count as one item of its container.
      continue;
    } else if (head.major == CBOR_BYTES || head.major == CBOR_TEXT) {
      if (head.indefinite) {
        opened = frame{0, STRING_CHUNKS, head.major};
        opens = true;
      } else if (head.argument > (uint64_t)(end - at)) {
        return nullptr;
      } else {
        at += head.argument;
      }
    } else if (head.major == CBOR_ARRAY || head.major == CBOR_MAP) {
      bool map = head.major == CBOR_MAP;
      if (head.indefinite) {
        opened = frame{0, map ? INDEFINITE_MAP : INDEFINITE_ARRAY, CBOR_UINT};
        opens = true;
      } else if (head.argument > 0) {
        // Tested before doubling, which could wrap to a small count that passes the next check.
        if (map && head.argument > UINT64_MAX / 2)
          return nullptr;
        uint64_t count = map ? head.argument * 2 : head.argument;
        if (count > (uint64_t)(end - at)) // every item takes a byte at least
          return nullptr;
        opened = frame{count, DEFINITE, CBOR_UINT};
        opens = true;
      }
    } else if (head.major == CBOR_TAG) {
      opened = frame{1, DEFINITE, CBOR_UINT};
      opens = true;
    }
    // When nothing was opened the item ends here, as an empty definite array or map does.
    if (opens) {
      if (depth == MAX_CBOR_NESTING)
        return nullptr;
      stack[depth++] = opened;
      continue;
    }
    // An item is complete: it counts against the container that holds it.
    while (depth > 0) {
      // In 82 01 81 02, the final 02 takes the inner array's left from 1 to 0; that array closes
      // and counts in turn against the outer one, whose left also reaches 0, so the walk ends
      // after four bytes.
      frame &parent = stack[depth - 1];
      if (parent.kind == INDEFINITE_MAP) {
        parent.left ^= 1;
        break;
      }
      if (parent.kind != DEFINITE || --parent.left > 0)
        break;
      --depth;
    }
    if (depth == 0)
      return at;
  }
}

// The item at at, which must end by end.
bool read_item(const uint8_t *at, const uint8_t *end, cbor_item *item) {
  item_head head;
  // The item limit starts afresh with each call.
  size_t items = 0;
  const uint8_t *item_stop = item_end(at, end, &items);
  if (item_stop == nullptr || !read_head(at, end, &head))
    return false;
  *item = cbor_item{head.major, head.indefinite, head.argument,
                    at,         at + head.size,  (size_t)(item_stop - at)};
  return true;
}

} // namespace

bool cbor_open(const uint8_t *data, size_t size, cbor_item *item) {
  // Bytes left over after the item make the whole input fail.
  return size > 0 && read_item(data, data + size, item) && item->size == size;
}

bool cbor_enter(const cbor_item &container, cbor_cursor *cursor) {
  if (container.major != CBOR_ARRAY && container.major != CBOR_MAP)
    return false;
  // The doubling cannot wrap for an item from read_item, since item_end refused such counts. For
  // an indefinite container the count is 0 and cbor_next ignores it.
  uint64_t count =
      container.major == CBOR_MAP ? container.argument * 2 : container.argument;
  *cursor = cbor_cursor{container.body, container.head + container.size, count,
                        container.indefinite};
  return true;
}

// False both at the end of the container and for an item that cannot be read; the cursor then
// stays where it was.
bool cbor_next(cbor_cursor *cursor, cbor_item *item) {
  if (cursor->indefinite) {
    if (cursor->at >= cursor->end || *cursor->at == 0xFF)
      return false;
  } else if (cursor->left == 0) {
    return false;
  }
  if (!read_item(cursor->at, cursor->end, item))
    return false;
  cursor->at += item->size;
  if (!cursor->indefinite)
    --cursor->left;
  return true;
}

// The text has no terminating null, so callers must use length. A string in chunks is refused,
// because chunk heads lie between its parts.
bool cbor_text(const cbor_item &item, const char **text, size_t *length) {
  if (item.major != CBOR_TEXT || item.indefinite)
    return false;
  *text = reinterpret_cast<const char *>(item.body);
  *length = (size_t)item.argument;
  return true;
}

bool cbor_bytes(const cbor_item &item, const uint8_t **bytes, size_t *size) {
  if (item.major != CBOR_BYTES || item.indefinite)
    return false;
  *bytes = item.body;
  *size = (size_t)item.argument;
  return true;
}

bool cbor_uint(const cbor_item &item, uint64_t *value) {
  if (item.major != CBOR_UINT)
    return false;
  *value = item.argument;
  return true;
}

bool cbor_int(const cbor_item &item, int64_t *value) {
  // The bound fits both signs: a negative item stands for -1 minus its argument, so 6 gives -7 and
  // INT64_MAX gives exactly INT64_MIN.
  if ((item.major != CBOR_UINT && item.major != CBOR_NEGINT) || item.argument > INT64_MAX)
    return false;
  *value = item.major == CBOR_UINT ? (int64_t)item.argument : -1 - (int64_t)item.argument;
  return true;
}

bool cbor_tagged(const cbor_item &item, uint64_t *tag, cbor_item *content) {
  if (item.major != CBOR_TAG)
    return false;
  *tag = item.argument;
  return read_item(item.body, item.head + item.size, content);
}

bool cbor_is_text(const cbor_item &item, const char *text) {
  const char *value;
  size_t length;
  // Lengths are compared first, so memcmp stays within both strings.
  return cbor_text(item, &value, &length) && length == strlen(text) &&
         memcmp(value, text, length) == 0;
}

// Pairs for a map, items for an array. 0 may also mean an indefinite container or no container at
// all.
size_t cbor_count(const cbor_item &container) {
  if ((container.major != CBOR_ARRAY && container.major != CBOR_MAP) ||
      container.indefinite)
    return 0;
  return (size_t)container.argument;
}

// The value of the first pair whose key the test accepts.
template <typename key_test>
static bool find_value(const cbor_item &map, key_test matches, cbor_item *value) {
  cbor_cursor cursor;
  cbor_item key;
  if (map.major != CBOR_MAP || !cbor_enter(map, &cursor))
    return false;
  while (cbor_next(&cursor, &key)) {
    // The value is read before the key is tested, which keeps the cursor on whole pairs. With
    // duplicate keys the first one wins.
    cbor_item candidate;
    if (!cbor_next(&cursor, &candidate))
      return false;
    if (matches(key)) {
      *value = candidate;
      return true;
    }
  }
  return false;
}

bool cbor_find(const cbor_item &map, const char *key, cbor_item *value) {
  return find_value(
      map, [key](const cbor_item &k) { return cbor_is_text(k, key); }, value);
}

bool cbor_find_int(const cbor_item &map, int64_t key, cbor_item *value) {
  return find_value(
      map,
      [key](const cbor_item &k) {
        int64_t number;
        // Keys of other types, or outside the range of int64_t, are passed over.
        return cbor_int(k, &number) && number == key;
      },
      value);
}

// Uses the shortest form and returns the bytes written, at most 9, for which out must have room.
// An argument of 500 takes two bytes: the low bits become 25, then 01 F4 follow, and 3 is
// returned.
size_t cbor_write_head(cbor_major major, uint64_t argument, uint8_t *out) {
  uint8_t type = (uint8_t)(major << 5);
  if (argument < ADDITIONAL_ONE_BYTE) {
    out[0] = (uint8_t)(type | argument);
    return 1;
  }
  size_t bytes = argument <= 0xFF         ? 1
                 : argument <= 0xFFFF     ? 2
                 : argument <= 0xFFFFFFFF ? 4
                                          : 8;
  out[0] = (uint8_t)(type | (ADDITIONAL_ONE_BYTE + (bytes == 1   ? 0
                                                    : bytes == 2 ? 1
                                                    : bytes == 4 ? 2
                                                                 : 3)));
  for (size_t i = 0; i < bytes; ++i)
    out[1 + i] = (uint8_t)(argument >> (8 * (bytes - 1 - i)));
  return 1 + bytes;
}
