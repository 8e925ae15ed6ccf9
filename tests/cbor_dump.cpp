// Reads one CBOR item from each file named (standard input when none is, or for
// "-") and prints two lines for it: what the project's reader makes of it and what
// libcbor's decoder does, each as a one-line dump or REFUSED. cbor_reader_check.py
// compares them with each other and with Python's cbor2.
//
// The dump: unsigned and negative integers in decimal; h'..' for bytes and t'..'
// for text, both in hex (text is not required to be UTF-8); h(_h'..',h'..') or
// t(_t'..') for an indefinite string and its chunks; [a,b] and {k:v} for arrays
// and maps, [_ and {_ when of indefinite length; N(item) for a tag; simple:N for a
// simple value, and f16:, f32: or f64: with the bits of the value as a double (nan
// for any NaN).
//
// Our reader's dump walks the item with the reader's own functions, and checks on
// the way that the walk agrees with the sizes cbor_open gave: a disagreement
// prints INCONSISTENT with what went wrong, which no decoder matches.
#include <cbor.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "credentials/cbor_reader.h"

namespace {

constexpr uint8_t HALF_FLOAT = 25, SINGLE_FLOAT = 26, DOUBLE_FLOAT = 27;

void append_hex(const uint8_t *bytes, size_t size, std::string *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    *out += digits[bytes[i] >> 4];
    *out += digits[bytes[i] & 15];
  }
}

void append_string(char kind, const uint8_t *bytes, size_t size, std::string *out) {
  *out += kind;
  *out += '\'';
  append_hex(bytes, size, out);
  *out += '\'';
}

// The negative integer -1 - argument, in decimal (down to -2^64).
std::string negative(uint64_t argument) {
  if (argument == UINT64_MAX)
    return "-18446744073709551616";
  return "-" + std::to_string(argument + 1);
}

void append_float(int width, double value, std::string *out) {
  *out += "f" + std::to_string(width) + ":";
  if (std::isnan(value)) {
    *out += "nan";
    return;
  }
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  char hex[17];
  snprintf(hex, sizeof hex, "%016" PRIx64, bits);
  *out += hex;
}

double half_to_double(uint16_t half) {
  int exponent = (half >> 10) & 31;
  double magnitude;
  if (exponent == 0)
    magnitude = std::ldexp(half & 1023, -24);
  else if (exponent == 31)
    magnitude = (half & 1023) != 0 ? NAN : INFINITY;
  else
    magnitude = std::ldexp((half & 1023) + 1024, exponent - 25);
  return (half & 0x8000) != 0 ? -magnitude : magnitude;
}

// --- Our reader ---------------------------------------------------------------

struct walk {
  std::string out;
  std::string fault; // the first disagreement of the walk with cbor_open's sizes
};

void fail(walk *w, const char *what) {
  if (w->fault.empty())
    w->fault = what;
}

void dump_ours(const cbor_item &item, walk *w);

// The items of a container or the chunks of an indefinite string, which must end
// where the item does: at its break when of indefinite length.
void dump_items(const cbor_item &item, cbor_cursor cursor, bool map, walk *w) {
  const uint8_t *end = item.head + item.size;
  cbor_item inner;
  size_t count = 0;
  while (cbor_next(&cursor, &inner)) {
    if (count > 0)
      w->out += map && count % 2 == 1 ? ":" : ",";
    if (inner.head != cursor.at - inner.size)
      fail(w, "cbor_next moved past something else than the item it gave");
    dump_ours(inner, w);
    ++count;
  }
  if (map && count % 2 != 0)
    fail(w, "a map walked to an odd number of items");
  if (item.indefinite) {
    if (cursor.at + 1 != end || *cursor.at != 0xFF)
      fail(w, "an indefinite item's walk did not stop at its break, its last byte");
  } else if (cursor.at != end || count != (map ? 2 : 1) * item.argument) {
    fail(w, "a container's walk did not give its count of items and end with it");
  }
}

void dump_ours(const cbor_item &item, walk *w) {
  switch (item.major) {
  case CBOR_UINT: {
    uint64_t value;
    int64_t signed_value;
    if (!cbor_uint(item, &value)) {
      fail(w, "cbor_uint refused an unsigned integer");
      return;
    }
    bool fits = cbor_int(item, &signed_value);
    if (fits != (value <= INT64_MAX) || (fits && (uint64_t)signed_value != value))
      fail(w, "cbor_int disagrees with cbor_uint");
    w->out += std::to_string(value);
    return;
  }
  case CBOR_NEGINT: {
    int64_t value;
    uint64_t unused;
    if (cbor_uint(item, &unused))
      fail(w, "cbor_uint took a negative integer");
    if (cbor_int(item, &value)) {
      if (item.argument > INT64_MAX || value != -1 - (int64_t)item.argument)
        fail(w, "cbor_int gave a negative integer that is not -1 - argument");
      w->out += std::to_string(value);
    } else {
      if (item.argument <= INT64_MAX)
        fail(w, "cbor_int refused a negative integer that fits");
      w->out += negative(item.argument);
    }
    return;
  }
  case CBOR_BYTES:
  case CBOR_TEXT: {
    bool text = item.major == CBOR_TEXT;
    const uint8_t *bytes = nullptr;
    const char *chars = nullptr;
    size_t size = 0;
    bool whole = text ? cbor_text(item, &chars, &size) : cbor_bytes(item, &bytes, &size);
    if (text)
      bytes = reinterpret_cast<const uint8_t *>(chars);
    if (whole == item.indefinite)
      fail(w, "a string of one piece refused, or one in chunks taken whole");
    if (!item.indefinite) {
      if (bytes != item.body || item.body + size != item.head + item.size)
        fail(w, "a string's view is not the bytes after its head");
      append_string(text ? 't' : 'h', bytes, size, &w->out);
      return;
    }
    // The reader has no function for the chunks of an indefinite string (the
    // project never reads one): a cursor over them, as over an indefinite array.
    w->out += text ? "t(_" : "h(_";
    cbor_cursor chunks{item.body, item.head + item.size, 0, true};
    dump_items(item, chunks, false, w);
    w->out += ")";
    return;
  }
  case CBOR_ARRAY:
  case CBOR_MAP: {
    bool map = item.major == CBOR_MAP;
    cbor_cursor cursor;
    if (!cbor_enter(item, &cursor)) {
      fail(w, "cbor_enter refused a container");
      return;
    }
    if (cbor_count(item) != (item.indefinite ? 0 : item.argument))
      fail(w, "cbor_count is not the container's count");
    w->out += map ? "{" : "[";
    if (item.indefinite)
      w->out += "_";
    dump_items(item, cursor, map, w);
    w->out += map ? "}" : "]";
    return;
  }
  case CBOR_TAG: {
    uint64_t tag;
    cbor_item content;
    if (!cbor_tagged(item, &tag, &content)) {
      fail(w, "cbor_tagged refused a tag");
      return;
    }
    if (tag != item.argument || content.head != item.body ||
        content.head + content.size != item.head + item.size)
      fail(w, "a tag's content is not the rest of the tag");
    w->out += std::to_string(tag) + "(";
    dump_ours(content, w);
    w->out += ")";
    return;
  }
  case CBOR_SIMPLE: {
    // Floats and simple values by the head the reader found.
    uint8_t additional = item.head[0] & 31;
    uint64_t bits = item.argument;
    if (additional == HALF_FLOAT) {
      append_float(16, half_to_double((uint16_t)bits), &w->out);
    } else if (additional == SINGLE_FLOAT) {
      uint32_t single_bits = (uint32_t)bits;
      float single;
      memcpy(&single, &single_bits, sizeof single);
      append_float(32, single, &w->out);
    } else if (additional == DOUBLE_FLOAT) {
      double value;
      memcpy(&value, &bits, sizeof value);
      append_float(64, value, &w->out);
    } else {
      w->out += "simple:" + std::to_string(bits);
    }
    return;
  }
  }
}

std::string ours(const std::vector<uint8_t> &data) {
  cbor_item item;
  if (!cbor_open(data.data(), data.size(), &item))
    return "REFUSED";
  walk w;
  if (item.head != data.data() || item.size != data.size())
    fail(&w, "cbor_open's item is not the whole input");
  dump_ours(item, &w);
  return w.fault.empty() ? w.out : "INCONSISTENT: " + w.fault + " (" + w.out + ")";
}

// --- libcbor ------------------------------------------------------------------

void dump_libcbor(const cbor_item_t *item, std::string *out);

void dump_libcbor_string(const cbor_item_t *item, bool text, std::string *out) {
  bool definite =
      text ? cbor_string_is_definite(item) : cbor_bytestring_is_definite(item);
  if (definite) {
    append_string(text ? 't' : 'h',
                  text ? cbor_string_handle(item) : cbor_bytestring_handle(item),
                  text ? cbor_string_length(item) : cbor_bytestring_length(item), out);
    return;
  }
  cbor_item_t **chunks =
      text ? cbor_string_chunks_handle(item) : cbor_bytestring_chunks_handle(item);
  size_t count = text ? cbor_string_chunk_count(item) : cbor_bytestring_chunk_count(item);
  *out += text ? "t(_" : "h(_";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0)
      *out += ",";
    dump_libcbor(chunks[i], out);
  }
  *out += ")";
}

void dump_libcbor(const cbor_item_t *item, std::string *out) {
  switch (cbor_typeof(item)) {
  case CBOR_TYPE_UINT:
    *out += std::to_string(cbor_get_int(item));
    return;
  case CBOR_TYPE_NEGINT:
    *out += negative(cbor_get_int(item));
    return;
  case CBOR_TYPE_BYTESTRING:
    dump_libcbor_string(item, false, out);
    return;
  case CBOR_TYPE_STRING:
    dump_libcbor_string(item, true, out);
    return;
  case CBOR_TYPE_ARRAY: {
    *out += cbor_array_is_indefinite(item) ? "[_" : "[";
    cbor_item_t **items = cbor_array_handle(item);
    for (size_t i = 0; i < cbor_array_size(item); ++i) {
      if (i > 0)
        *out += ",";
      dump_libcbor(items[i], out);
    }
    *out += "]";
    return;
  }
  case CBOR_TYPE_MAP: {
    *out += cbor_map_is_indefinite(item) ? "{_" : "{";
    cbor_pair *pairs = cbor_map_handle(item);
    for (size_t i = 0; i < cbor_map_size(item); ++i) {
      if (i > 0)
        *out += ",";
      dump_libcbor(pairs[i].key, out);
      *out += ":";
      dump_libcbor(pairs[i].value, out);
    }
    *out += "}";
    return;
  }
  case CBOR_TYPE_TAG: {
    *out += std::to_string(cbor_tag_value(item)) + "(";
    cbor_item_t *content = cbor_tag_item(item); // a reference of its own
    dump_libcbor(content, out);
    cbor_decref(&content);
    *out += ")";
    return;
  }
  case CBOR_TYPE_FLOAT_CTRL:
    switch (cbor_float_get_width(item)) {
    case CBOR_FLOAT_0:
      *out += "simple:" + std::to_string(cbor_ctrl_value(item));
      return;
    case CBOR_FLOAT_16:
      append_float(16, cbor_float_get_float(item), out);
      return;
    case CBOR_FLOAT_32:
      append_float(32, cbor_float_get_float(item), out);
      return;
    case CBOR_FLOAT_64:
      append_float(64, cbor_float_get_float(item), out);
      return;
    }
  }
}

// libcbor's decoder reads the first item and says how much of the input it took:
// an item that does not fill the input is refused, as our reader refuses it.
std::string libcbor(const std::vector<uint8_t> &data) {
  struct cbor_load_result result;
  cbor_item_t *item = cbor_load(data.data(), data.size(), &result);
  if (item == nullptr)
    return "REFUSED";
  std::string out;
  if (result.error.code != CBOR_ERR_NONE || result.read != data.size())
    out = "REFUSED";
  else
    dump_libcbor(item, &out);
  cbor_decref(&item);
  return out;
}

bool read_all(FILE *in, std::vector<uint8_t> *data) {
  uint8_t buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0)
    data->insert(data->end(), buffer, buffer + got);
  return !ferror(in);
}

} // namespace

int main(int argc, char **argv) {
  // libcbor allocates a container's declared count of items, and fills it, before
  // it reads any: a count of 2^31 in a few bytes of data costs it 16 GiB. Within
  // this limit such an allocation fails, and libcbor refuses the item, as it
  // would once the data ran out. (The sanitizers cannot start under an
  // address-space limit: their builds limit allocations through their options.)
#ifndef TAVELIN_SANITIZED
  const rlim_t one_gib = rlim_t{1} << 30;
  struct rlimit address_space = {one_gib, one_gib};
  setrlimit(RLIMIT_AS, &address_space);
#endif
  std::vector<const char *> names(argv + 1, argv + argc);
  if (names.empty())
    names.push_back("-");
  for (const char *name : names) {
    bool from_stdin = strcmp(name, "-") == 0;
    FILE *in = from_stdin ? stdin : fopen(name, "rb");
    std::vector<uint8_t> data;
    if (in == nullptr || !read_all(in, &data)) {
      fprintf(stderr, "cbor_dump: cannot read %s\n", name);
      return 2;
    }
    if (!from_stdin)
      fclose(in);
    printf("ours: %s\nlibcbor: %s\n", ours(data).c_str(), libcbor(data).c_str());
  }
  return 0;
}
