// A bounded CBOR reader for the manifest store: it never allocates and never
// copies. An item is a view of its bytes; containers are walked in place. The
// top-level item is checked whole once (cbor_open): well-formed, no deeper than
// MAX_CBOR_NESTING, with at most MAX_CBOR_ITEMS items, every declared length and
// count within the bytes that are there. Items inside a checked one are read
// again on demand with the same rules, so no reading can run past its data.
//
// Definite and indefinite lengths, tags and simple values are taken as RFC 8949
// writes them; an indefinite string is well-formed but not a text or bytes of one
// piece, so cbor_text and cbor_bytes refuse it. Text strings are not checked to be
// UTF-8: the writers escape whatever they are given.
#ifndef TAVELIN_CBOR_READER_H
#define TAVELIN_CBOR_READER_H

#include <cstddef>
#include <cstdint>

constexpr size_t MAX_CBOR_NESTING = 24;
constexpr size_t MAX_CBOR_ITEMS = 65536; // in one top-level item

enum cbor_major : uint8_t {
  CBOR_UINT = 0,
  CBOR_NEGINT = 1,
  CBOR_BYTES = 2,
  CBOR_TEXT = 3,
  CBOR_ARRAY = 4,
  CBOR_MAP = 5,
  CBOR_TAG = 6,
  CBOR_SIMPLE = 7, // simple values and floats
};

struct cbor_item {
  cbor_major major;
  bool indefinite;
  uint64_t argument;   // the value, length, count (of pairs for a map) or tag number
  const uint8_t *head; // the item's first byte
  const uint8_t *body; // after the head: a string's bytes, a container's first item
  size_t size;         // head and body, every nested item included
};

// The item that fills [data, data + size) exactly; false when the bytes are not
// one well-formed item within the limits.
bool cbor_open(const uint8_t *data, size_t size, cbor_item *item);

// The items of an array, or the keys and values of a map in turn.
struct cbor_cursor {
  const uint8_t *at, *end;
  uint64_t left; // items still to come; unused for an indefinite container
  bool indefinite;
};
bool cbor_enter(const cbor_item &container, cbor_cursor *cursor);
bool cbor_next(cbor_cursor *cursor, cbor_item *item);

// Typed views; each false when the item is not of the kind.
bool cbor_text(const cbor_item &item, const char **text, size_t *length);
bool cbor_bytes(const cbor_item &item, const uint8_t **bytes, size_t *size);
bool cbor_uint(const cbor_item &item, uint64_t *value);
bool cbor_int(const cbor_item &item, int64_t *value);
bool cbor_tagged(const cbor_item &item, uint64_t *tag, cbor_item *content);
bool cbor_is_text(const cbor_item &item, const char *text);
size_t cbor_count(const cbor_item &container); // items or pairs; 0 if indefinite

// A map's value by key: the first pair whose key matches.
bool cbor_find(const cbor_item &map, const char *key, cbor_item *value);
bool cbor_find_int(const cbor_item &map, int64_t key, cbor_item *value);

// The head of an item of a major type and argument, in shortest form, written to
// out (at least 9 bytes); returns its size.
size_t cbor_write_head(cbor_major major, uint64_t argument, uint8_t *out);

#endif
