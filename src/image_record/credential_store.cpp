/*
 * Turns the bytes of a manifest store into a filled credential record and a view that points back
 * into those bytes. decode_manifest_store drives the work: check_tree walks the whole box tree
 * first, then next_box and open_superbox pick out the last manifest with its claim, signature and
 * assertion store. The claim and the known CBOR assertions pass through load_bounded_cbor before
 * the decode functions read them. Texts are copied into one buffer of the record, so a CBOR tree
 * can be freed right after decoding, while the view's pointers need the store's data to outlive
 * them.
 */
#include "credential_store.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "../png_reading/png_input.h"

// JUMBF box types, and the description types of the store's superboxes.
constexpr uint32_t BOX_jumb = 0x6a756d62, BOX_jumd = 0x6a756d64, BOX_cbor = 0x63626f72;
constexpr uint32_t BOX_bfdb = 0x62666462, BOX_bidb = 0x62696462;
// A 32-bit length and a 32-bit type, both big-endian; the 64-bit form of the length adds eight
// more bytes after them.
constexpr size_t BOX_HEADER_SIZE = 8;
constexpr size_t UUID_SIZE = 16;
// The content credentials' description types share their last twelve bytes.
static const uint8_t C2PA_UUID_SUFFIX[12] = {0x00, 0x11, 0x00, 0x10, 0x80, 0x00,
                                             0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// These are compared with the first four bytes of a description's UUID, which mean something here
// only when the other twelve match the suffix above; callers therefore test is_c2pa_type along
// with type.
constexpr uint32_t TYPE_STORE = 0x63327061, TYPE_MANIFEST = 0x63326d61,
                   TYPE_UPDATE_MANIFEST = 0x6332756d, TYPE_ASSERTIONS = 0x63326173,
                   TYPE_CLAIM = 0x6332636c, TYPE_SIGNATURE = 0x63326373;
constexpr uint8_t TOGGLE_LABEL = 0x02, TOGGLE_ID = 0x04, TOGGLE_SIGNATURE = 0x08;

struct jumbf_box {
  uint32_t type;
  const uint8_t *payload;
  size_t payload_size;
};

// The box at *at in [data, data + size), its length checked against what holds it;
// *at moves past it.
static bool next_box(const uint8_t *data, size_t size, size_t *at, jumbf_box *box) {
  // The subtraction is unsigned, so *at must not be above size on entry. Starting from 0, that
  // holds, because a box longer than what is left is refused below.
  size_t left = size - *at;
  if (left < BOX_HEADER_SIZE)
    return false;
  const uint8_t *start = data + *at;
  uint64_t length = read_be32(start);
  size_t header = BOX_HEADER_SIZE;
  if (length == 1) { // a 64-bit length follows the type
    if (left < BOX_HEADER_SIZE + 8)
      return false;
    length = (uint64_t)read_be32(start + 8) << 32 | read_be32(start + 12);
    header += 8;
  } else if (length == 0) { // to the end of what holds it
    length = left;
  }
  // The length includes the header: 20 with an 8-byte header leaves a payload of 12, while 5 would
  // make payload_size wrap. The upper bound is tested in 64 bits, before the casts to size_t. An
  // accepted length is at least 8, so each success moves *at forward and loops over next_box come
  // to an end.
  if (length < header || length > left)
    return false;
  box->type = read_be32(start + 4);
  box->payload = start + header;
  box->payload_size = (size_t)length - header;
  *at += (size_t)length;
  return true;
}

struct jumbf_description {
  uint32_t type; // the first four bytes of the type UUID, when it is one of ours
  bool is_c2pa_type;
  const uint8_t *uuid;
  const char *label; // "" when the box has none
};

// Reads a UUID, a byte of toggles and then the optional fields those toggles announce. The
// smallest payload accepted is thus 17 bytes. uuid and label point into the box, so they last as
// long as the store's data.
static bool read_description(const jumbf_box &box, jumbf_description *d) {
  if (box.type != BOX_jumd || box.payload_size < UUID_SIZE + 1)
    return false;
  d->uuid = box.payload;
  d->type = read_be32(box.payload);
  d->is_c2pa_type = memcmp(box.payload + 4, C2PA_UUID_SUFFIX, 12) == 0;
  uint8_t toggles = box.payload[UUID_SIZE];
  d->label = "";
  size_t at = UUID_SIZE + 1;
  if (toggles & TOGGLE_LABEL) {
    // The search for the NUL covers the label limit plus the NUL itself, and no more than the
    // payload holds. A label without its NUL in that range fails the box, which lets later code
    // use strlen and strcmp on it. For "c2pa.claim", ten characters and a NUL, at goes from 17 to
    // 28.
    size_t room = box.payload_size - at;
    if (room > MAX_JUMBF_LABEL + 1)
      room = MAX_JUMBF_LABEL + 1;
    const void *end = memchr(box.payload + at, '\0', room);
    if (end == nullptr)
      return false;
    d->label = reinterpret_cast<const char *>(box.payload + at);
    at = (size_t)(static_cast<const uint8_t *>(end) - box.payload) + 1;
  }
  // The ID and the signature hash are stepped over unread; their sizes matter only for the final
  // check. A 20-byte payload with the ID toggle and no label gives 17 + 4 = 21 and is refused.
  if (toggles & TOGGLE_ID)
    at += 4;
  if (toggles & TOGGLE_SIGNATURE)
    at += 32;
  return at <= box.payload_size;
}

// A superbox: its description, and where its content boxes start.
struct superbox {
  jumbf_description description;
  const uint8_t *contents;
  size_t contents_size;
  const uint8_t *whole; // after the superbox's own header
  size_t whole_size;
};

// The first box inside a superbox has to be its description; the content boxes are whatever
// follows. Nothing is copied, so the result is valid as long as the bytes behind box.
static bool open_superbox(const jumbf_box &box, superbox *s) {
  if (box.type != BOX_jumb)
    return false;
  size_t at = 0;
  jumbf_box description;
  if (!next_box(box.payload, box.payload_size, &at, &description) ||
      !read_description(description, &s->description))
    return false;
  s->contents = box.payload + at;
  s->contents_size = box.payload_size - at;
  s->whole = box.payload;
  s->whole_size = box.payload_size;
  return true;
}

// Every box of the tree within its parent, no deeper than the depth limit and no
// more of them than the count limit; superboxes must have their description.
static bool check_tree(const uint8_t *data, size_t size, int depth, size_t *boxes) {
  // The outermost boxes are at depth 1. The contents of a superbox are checked one level further
  // down even when they are empty, so with a limit of 8 a superbox found at depth 8 is refused.
  // The limit also bounds the recursion.
  if (depth > MAX_JUMBF_DEPTH)
    return false;
  size_t at = 0;
  while (at < size) {
    jumbf_box box;
    // The counter is shared by the whole recursion, so the limit applies to the store and not to
    // one level. Description boxes are read inside open_superbox and are not counted.
    if (++*boxes > MAX_JUMBF_BOXES || !next_box(data, size, &at, &box))
      return false;
    if (box.type == BOX_jumb) {
      superbox s;
      if (!open_superbox(box, &s) ||
          !check_tree(s.contents, s.contents_size, depth + 1, boxes))
        return false;
    }
  }
  return true;
}

// --- The record's texts ----------------------------------------------------------

const char *keep_text(credential_record *record, const char *text, size_t length) {
  // The buffer is allocated once at full size and never grown, because the record's fields hold
  // pointers into it that a realloc could leave dangling.
  if (record->texts == nullptr) {
    record->texts = static_cast<char *>(malloc(MAX_CREDENTIAL_TEXT_SIZE));
    if (record->texts == nullptr)
      return nullptr;
    record->text_capacity = MAX_CREDENTIAL_TEXT_SIZE;
  }
  if (length > MAX_CREDENTIAL_TEXT_LENGTH)
    length = MAX_CREDENTIAL_TEXT_LENGTH;
  // A full buffer gives null, the same as a failed malloc or an absent text, so users of the
  // record's texts have to expect null.
  size_t room = record->text_capacity - record->text_size;
  if (room == 0)
    return nullptr;
  // One byte stays reserved for the NUL: with 10 bytes of room, a text of 10 or more is cut to 9.
  if (length >= room)
    length = room - 1;
  char *kept = record->texts + record->text_size;
  memcpy(kept, text, length);
  kept[length] = '\0';
  record->text_size += length + 1;
  return kept;
}

// Null for a missing item, another type or a string sent in chunks. Since null is accepted, the
// result of map_value can be passed straight in.
const char *keep_cbor_text(credential_record *record, const cbor_item_t *item) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item))
    return nullptr;
  return keep_text(record, reinterpret_cast<const char *>(cbor_string_handle(item)),
                   cbor_string_length(item));
}

void add_credential_status(credential_record *record, const char *code, const char *url) {
  // The count goes on past the array's end, so status_count may exceed the number of entries
  // stored and a reader has to cap it. The counts of references, actions, ingredients and other
  // assertions work the same way.
  size_t index = record->status_count++;
  if (index < MAX_CREDENTIAL_STATUSES)
    record->statuses[index] = credential_status{code, url};
}

// --- CBOR ------------------------------------------------------------------------

// The streaming pass: one open container per level, with the items it still
// expects (UINT64_MAX for an indefinite one, ended by a break).
struct cbor_bounds {
  uint64_t expected[MAX_CBOR_NESTING + 1];
  size_t depth;
  size_t items;
  // Set before each decoding step, so open_container can compare a declared count with the input
  // that remains.
  size_t bytes_left;
  // The callbacks return nothing to the decoder, so a refusal is noted here and within_bounds
  // looks at it after each step.
  bool refused;
};

// Credits one finished item to the innermost open container, and carries on outward as containers
// fill up. For [1, [2, 3]] the stack holds 2; the 1 leaves 1; the inner array pushes 2, which 2
// and 3 bring to 0; it is popped and counts for the outer array, which reaches 0 too and leaves
// depth 0.
static void item_done(cbor_bounds *b) {
  if (++b->items > MAX_CBOR_ITEMS)
    b->refused = true;
  while (b->depth > 0) {
    uint64_t &expected = b->expected[b->depth - 1];
    if (expected == UINT64_MAX)
      return;
    if (expected == 0) { // a tag's item, or the container is now full
      b->refused = true;
      return;
    }
    if (--expected > 0)
      return;
    --b->depth; // the container is complete, and is an item of its parent
  }
}

static void open_container(cbor_bounds *b, uint64_t items) {
  // An empty container is complete at once. Pushed with 0 expected items, it would wait for an
  // item that does not come.
  if (items == 0) {
    item_done(b);
    return;
  }
  // Every item takes at least one byte: a count beyond the bytes left is a lie.
  if (b->depth >= MAX_CBOR_NESTING || (items != UINT64_MAX && items > b->bytes_left)) {
    b->refused = true;
    return;
  }
  b->expected[b->depth++] = items;
}

// The decoder hands the context back as a void pointer; it is the cbor_bounds that within_bounds
// passes in. The scalar callbacks below ignore the value, since this pass counts items and keeps
// none of them.
static cbor_bounds *bounds_of(void *context) {
  return static_cast<cbor_bounds *>(context);
}
static void on_int8(void *c, uint8_t) {
  item_done(bounds_of(c));
}
static void on_int16(void *c, uint16_t) {
  item_done(bounds_of(c));
}
static void on_int32(void *c, uint32_t) {
  item_done(bounds_of(c));
}
static void on_int64(void *c, uint64_t) {
  item_done(bounds_of(c));
}
// Serves whole strings and the chunks of an indefinite one alike; a chunk counts as an item of the
// container that on_indefinite opened for that string.
static void on_bytes(void *c, cbor_data, size_t) {
  item_done(bounds_of(c));
}
static void on_simple(void *c) {
  item_done(bounds_of(c));
}
static void on_float(void *c, float) {
  item_done(bounds_of(c));
}
static void on_double(void *c, double) {
  item_done(bounds_of(c));
}
static void on_bool(void *c, bool) {
  item_done(bounds_of(c));
}
static void on_array(void *c, size_t size) {
  open_container(bounds_of(c), size);
}
static void on_map(void *c, size_t size) {
  // Keys and values are separate items, so a map of 3 pairs expects 6. Where doubling would wrap,
  // the count becomes UINT64_MAX - 1: it stays distinct from the indefinite mark and is refused as
  // more than the bytes left.
  open_container(bounds_of(c), size > SIZE_MAX / 2 ? UINT64_MAX - 1 : size * 2);
}
static void on_indefinite(void *c) {
  open_container(bounds_of(c), UINT64_MAX);
}
static void on_tag(void *c, uint64_t) {
  cbor_bounds *b = bounds_of(c);
  // A tag is no item of its own: its one item completes it.
  if (b->depth >= MAX_CBOR_NESTING) {
    b->refused = true;
    return;
  }
  b->expected[b->depth++] = 1;
}
static void on_break(void *c) {
  cbor_bounds *b = bounds_of(c);
  // A break may end only an indefinite container that is innermost. The depth test comes first, as
  // the index would wrap at depth 0.
  if (b->depth == 0 || b->expected[b->depth - 1] != UINT64_MAX) {
    b->refused = true;
    return;
  }
  --b->depth;
  // Popped first, so that the finished container is credited to its parent and not to itself.
  item_done(b);
}

static bool within_bounds(const uint8_t *data, size_t size) {
  cbor_callbacks callbacks{}; // every callback is set below
  callbacks.uint8 = callbacks.negint8 = on_int8;
  callbacks.uint16 = callbacks.negint16 = on_int16;
  callbacks.uint32 = callbacks.negint32 = on_int32;
  callbacks.uint64 = callbacks.negint64 = on_int64;
  callbacks.byte_string = callbacks.string = on_bytes;
  callbacks.byte_string_start = callbacks.string_start = on_indefinite;
  callbacks.array_start = on_array;
  callbacks.indef_array_start = on_indefinite;
  callbacks.map_start = on_map;
  callbacks.indef_map_start = on_indefinite;
  callbacks.tag = on_tag;
  callbacks.float2 = callbacks.float4 = on_float;
  callbacks.float8 = on_double;
  callbacks.undefined = callbacks.null = on_simple;
  callbacks.boolean = on_bool;
  callbacks.indef_break = on_break;
  cbor_bounds bounds{};
  size_t at = 0;
  // One step decodes one head, with the bytes of a string if it has them. The loop ends once the
  // first top-level item is complete, so bytes after that item are not examined. The first step
  // needs input, which load_bounded_cbor ensures by refusing size 0.
  do {
    bounds.bytes_left = size - at;
    cbor_decoder_result result =
        cbor_stream_decode(data + at, size - at, &callbacks, &bounds);
    // A string that claims more bytes than remain ends here too, since the decoder then reports
    // that it needs more data instead of finishing.
    if (result.status != CBOR_DECODER_FINISHED || result.read == 0 || bounds.refused)
      return false;
    at += result.read;
  } while (bounds.depth > 0 && at < size);
  // Input that runs out inside a container or after a bare tag leaves depth above 0 and is
  // refused.
  return bounds.depth == 0 && bounds.items > 0;
}

// The caller owns the returned item and releases it with cbor_decref.
cbor_item_t *load_bounded_cbor(const uint8_t *data, size_t size) {
  if (size == 0 || !within_bounds(data, size))
    return nullptr;
  cbor_load_result result;
  cbor_item_t *item = cbor_load(data, size, &result);
  if (item != nullptr && result.error.code != CBOR_ERR_NONE) {
    cbor_decref(&item);
    return nullptr;
  }
  return item;
}

static bool text_equals(const cbor_item_t *item, const char *text) {
  // Lengths are compared first, which keeps memcmp within the string and stops a key with an
  // embedded NUL from matching its beginning.
  size_t length = strlen(text);
  return cbor_isa_string(item) && cbor_string_is_definite(item) &&
         cbor_string_length(item) == length &&
         memcmp(cbor_string_handle(item), text, length) == 0;
}

// The result is borrowed from the map and goes away with it, so texts needed later are copied with
// keep_cbor_text. Null or an item that is no map gives null, which lets lookups be chained without
// checks. If a key occurs twice, the first one counts.
const cbor_item_t *map_value(const cbor_item_t *map, const char *key) {
  if (map == nullptr || !cbor_isa_map(map))
    return nullptr;
  cbor_pair *pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i)
    if (text_equals(pairs[i].key, key))
      return pairs[i].value;
  return nullptr;
}

const cbor_item_t *map_int_value(const cbor_item_t *map, int64_t key) {
  if (map == nullptr || !cbor_isa_map(map))
    return nullptr;
  cbor_pair *pairs = cbor_map_handle(map);
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    const cbor_item_t *k = pairs[i].key;
    if (key >= 0 && cbor_isa_uint(k) && cbor_get_int(k) == (uint64_t)key)
      return pairs[i].value;
    // CBOR stores a negative integer n as -1 - n, so key -1 is compared with 0 and key -7 with 6.
    // This form does not overflow even for the smallest int64_t.
    if (key < 0 && cbor_isa_negint(k) && cbor_get_int(k) == (uint64_t)(-1 - key))
      return pairs[i].value;
  }
  return nullptr;
}

static const cbor_item_t *first_text_of(const cbor_item_t *map, const char *key,
                                        const char *other_key) {
  // The other key is tried only when the first is absent; a first value that is no text still wins
  // and is later kept as null.
  const cbor_item_t *value = map_value(map, key);
  return value != nullptr ? value : map_value(map, other_key);
}

// --- The claim and the assertions --------------------------------------------------

// A definite byte string of at most MAX_HASH_SIZE bytes, copied.
static size_t copy_hash(const cbor_item_t *item, uint8_t *hash) {
  // A longer value is refused, not cut, since a shortened hash could not be compared. Size 0
  // therefore stands for absent, unusable and empty alike.
  if (item == nullptr || !cbor_isa_bytestring(item) ||
      !cbor_bytestring_is_definite(item) || cbor_bytestring_length(item) > MAX_HASH_SIZE)
    return 0;
  memcpy(hash, cbor_bytestring_handle(item), cbor_bytestring_length(item));
  return cbor_bytestring_length(item);
}

static void decode_claim(const cbor_item_t *claim, credential_record *record,
                         manifest_view *view) {
  if (const cbor_item_t *generator = map_value(claim, "claim_generator"))
    record->generator = keep_cbor_text(record, generator);
  const cbor_item_t *info = map_value(claim, "claim_generator_info");
  if (info != nullptr && cbor_isa_array(info) && cbor_array_size(info) > 0)
    info = cbor_array_handle(info)[0]; // v1 claims carry a list
  if (info != nullptr && cbor_isa_map(info)) {
    // The name from the info map is a fallback for when "claim_generator" gave no text; the
    // version is taken from the info map in either case.
    if (record->generator == nullptr)
      record->generator = keep_cbor_text(record, map_value(info, "name"));
    record->generator_version = keep_cbor_text(record, map_value(info, "version"));
  }
  record->title = keep_cbor_text(record, map_value(claim, "dc:title"));
  record->format = keep_cbor_text(record, map_value(claim, "dc:format"));
  record->instance_id = keep_cbor_text(record, map_value(claim, "instanceID"));
  record->signature_url = keep_cbor_text(record, map_value(claim, "signature"));
  record->claim_alg = keep_cbor_text(record, map_value(claim, "alg"));
  // The three lists are merged into one sequence in this order, with reference_count running
  // across them.
  for (const char *list_key :
       {"assertions", "created_assertions", "gathered_assertions"}) {
    const cbor_item_t *list = map_value(claim, list_key);
    if (list == nullptr || !cbor_isa_array(list))
      continue;
    for (size_t i = 0; i < cbor_array_size(list); ++i) {
      const cbor_item_t *reference = cbor_array_handle(list)[i];
      // The same index addresses the record's reference and the view's hash, so the two must stay
      // in step. An entry that is no map still takes an index, with null texts and a hash size of
      // 0.
      size_t index = record->reference_count++;
      if (index >= MAX_CREDENTIAL_REFERENCES)
        continue;
      record->references[index] =
          credential_reference{keep_cbor_text(record, map_value(reference, "url")),
                               keep_cbor_text(record, map_value(reference, "alg"))};
      view->reference_hash_sizes[index] =
          copy_hash(map_value(reference, "hash"), view->reference_hashes[index]);
    }
  }
}

static void decode_actions(const cbor_item_t *assertion, credential_record *record) {
  const cbor_item_t *list = map_value(assertion, "actions");
  if (list == nullptr || !cbor_isa_array(list))
    return;
  for (size_t i = 0; i < cbor_array_size(list); ++i) {
    const cbor_item_t *item = cbor_array_handle(list)[i];
    // The index continues from earlier action assertions, so the actions of several assertions end
    // up in one list.
    size_t index = record->action_count++;
    if (index >= MAX_CREDENTIAL_ACTIONS)
      continue;
    credential_action &action = record->actions[index];
    action.action = keep_cbor_text(record, map_value(item, "action"));
    action.source_type = keep_cbor_text(record, map_value(item, "digitalSourceType"));
    action.when = keep_cbor_text(record, map_value(item, "when"));
    const cbor_item_t *agent = map_value(item, "softwareAgent");
    if (agent != nullptr && cbor_isa_map(agent)) { // v2: a generator-info map
      action.agent_name = keep_cbor_text(record, map_value(agent, "name"));
      action.agent_version = keep_cbor_text(record, map_value(agent, "version"));
    } else {
      action.agent_name = keep_cbor_text(record, agent);
    }
  }
}

static void decode_ingredient(const cbor_item_t *assertion, credential_record *record) {
  size_t index = record->ingredient_count++;
  if (index >= MAX_CREDENTIAL_INGREDIENTS)
    return;
  credential_ingredient &ingredient = record->ingredients[index];
  ingredient.title =
      keep_cbor_text(record, first_text_of(assertion, "dc:title", "title"));
  ingredient.format =
      keep_cbor_text(record, first_text_of(assertion, "dc:format", "format"));
  ingredient.relationship = keep_cbor_text(record, map_value(assertion, "relationship"));
}

static bool read_uint(const cbor_item_t *item, uint64_t *value) {
  if (item == nullptr || !cbor_isa_uint(item))
    return false;
  *value = cbor_get_int(item);
  return true;
}

static void decode_data_hash(const cbor_item_t *assertion, credential_record *record,
                             manifest_view *view) {
  if (record->has_data_hash) // a second one is listed, not used
    return;
  // Set before the fields are read, so a first data hash with unusable contents still keeps a
  // second one from replacing it.
  record->has_data_hash = true;
  record->data_hash_alg = keep_cbor_text(record, map_value(assertion, "alg"));
  view->data_hash_size = copy_hash(map_value(assertion, "hash"), view->data_hash);
  const cbor_item_t *list = map_value(assertion, "exclusions");
  if (list == nullptr || !cbor_isa_array(list))
    return;
  for (size_t i = 0; i < cbor_array_size(list); ++i) {
    const cbor_item_t *item = cbor_array_handle(list)[i];
    credential_exclusion exclusion;
    size_t index = record->exclusion_count++;
    // The list is taken whole or not at all: one entry without a valid start or length, or one too
    // many, sets the count above the array's capacity. A shortened list would describe other byte
    // ranges than the assertion does.
    if (!read_uint(map_value(item, "start"), &exclusion.start) ||
        !read_uint(map_value(item, "length"), &exclusion.length) ||
        index >= MAX_CREDENTIAL_EXCLUSIONS) {
      record->exclusion_count = MAX_CREDENTIAL_EXCLUSIONS + 1; // unusable
      return;
    }
    record->exclusions[index] = exclusion;
  }
}

static bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// With "c2pa.actions" as name, "c2pa.actions__2" matches, but "c2pa.actions.v2" does not, as a '.'
// follows the twelve characters. Versioned kinds thus have to be asked for by their own names.
static bool is_label(const char *label, const char *name) {
  // An instance suffix ("__2") keeps the assertion's kind.
  size_t length = strlen(name);
  return strncmp(label, name, length) == 0 &&
         (label[length] == '\0' || starts_with(label + length, "__"));
}

static void decode_embedded(const located_assertion &assertion,
                            credential_record *record) {
  size_t at = 0;
  jumbf_box box;
  // The content boxes: the file description (toggles, media type), then the data.
  // The list that keeps them starts at content - its own header.
  const uint8_t *contents = assertion.content;
  size_t size = assertion.content_size;
  record->thumbnail_label = keep_text(record, assertion.label, strlen(assertion.label));
  while (next_box(contents, size, &at, &box)) {
    if (box.type == BOX_bfdb && box.payload_size > 1) {
      // The media type starts after the toggle byte and ends at its NUL. For "image/jpeg" the NUL
      // is at offset 11 and the length is 11 - 1 = 10; without a NUL the format is left unset.
      const void *end = memchr(box.payload + 1, '\0', box.payload_size - 1);
      if (end != nullptr)
        record->thumbnail_format =
            keep_text(record, reinterpret_cast<const char *>(box.payload + 1),
                      (size_t)(static_cast<const uint8_t *>(end) - box.payload - 1));
    } else if (box.type == BOX_bidb) {
      record->thumbnail_size = box.payload_size;
    }
  }
}

static void decode_assertion(const located_assertion &assertion,
                             credential_record *record, manifest_view *view) {
  const char *label = assertion.label;
  if (starts_with(label, "c2pa.thumbnail.")) {
    // Once a thumbnail label is kept, later thumbnails are passed over; they are not added to the
    // other assertions either.
    if (record->thumbnail_label == nullptr)
      decode_embedded(assertion, record);
    return;
  }
  bool known = is_label(label, "c2pa.actions") || is_label(label, "c2pa.actions.v2") ||
               is_label(label, "c2pa.ingredient") ||
               is_label(label, "c2pa.ingredient.v2") ||
               is_label(label, "c2pa.ingredient.v3") || is_label(label, "c2pa.hash.data");
  // A known label whose content is not CBOR is listed by name like an unknown one, without an
  // error status.
  if (!known || !assertion.is_cbor) {
    size_t index = record->other_assertion_count++;
    if (index < MAX_OTHER_ASSERTIONS)
      record->other_assertions[index] = keep_text(record, label, strlen(label));
    return;
  }
  cbor_item_t *item = load_bounded_cbor(assertion.content, assertion.content_size);
  // One unreadable assertion adds a status and is skipped; the rest of the manifest is still
  // decoded.
  if (item == nullptr) {
    add_credential_status(record, "assertion.cbor.invalid",
                          keep_text(record, label, strlen(label)));
    return;
  }
  // The prefixes are enough here because known has already limited the labels; what remains after
  // these two is the data hash.
  if (starts_with(label, "c2pa.actions"))
    decode_actions(item, record);
  else if (starts_with(label, "c2pa.ingredient"))
    decode_ingredient(item, record);
  else
    decode_data_hash(item, record, view);
  cbor_decref(&item);
}

// The assertion store: every assertion superbox, with its first content box.
static void locate_assertions(const superbox &store, manifest_view *view) {
  size_t at = 0;
  jumbf_box box;
  while (view->assertion_count < MAX_MANIFEST_ASSERTIONS &&
         next_box(store.contents, store.contents_size, &at, &box)) {
    superbox assertion;
    if (!open_superbox(box, &assertion))
      continue;
    located_assertion &located = view->assertions[view->assertion_count++];
    // Starts with all content boxes as the content and is_cbor false. That stands for an embedded
    // file, and for an assertion with no content box; otherwise the first content box replaces it
    // below.
    located = located_assertion{assertion.description.label, assertion.whole,
                                assertion.whole_size,        assertion.contents,
                                assertion.contents_size,     false};
    size_t content_at = 0;
    jumbf_box content;
    if (assertion.description.uuid != nullptr &&
        memcmp(assertion.description.uuid, "\x40\xCB\x0C\x32", 4) == 0)
      continue; // an embedded file: its boxes are read in place
    if (next_box(assertion.contents, assertion.contents_size, &content_at, &content)) {
      located.content = content.payload;
      located.content_size = content.payload_size;
      located.is_cbor = content.type == BOX_cbor;
    }
  }
}

// The first content box of a superbox, of type cbor.
static bool cbor_content(const superbox &s, const uint8_t **data, size_t *size) {
  size_t at = 0;
  jumbf_box box;
  if (!next_box(s.contents, s.contents_size, &at, &box) || box.type != BOX_cbor)
    return false;
  *data = box.payload;
  *size = box.payload_size;
  return true;
}

// Returns false so that a caller can record the reason and leave in one statement. On success the
// state is left to the caller.
static bool malformed(credential_record *record, const char *why) {
  record->error = why;
  record->state = CREDENTIALS_MALFORMED;
  return false;
}

// The counters are raised from the values they come in with, so record and view are expected to be
// zeroed beforehand. A false return can leave parts of both filled in, such as the manifest count
// and the active label.
bool decode_manifest_store(const uint8_t *data, size_t size, credential_record *record,
                           manifest_view *view) {
  size_t boxes = 0;
  // This comes before any other read. Later loops take a false from next_box as the end of the
  // boxes, which is sound only because an overrun anywhere in the tree has been refused here.
  if (!check_tree(data, size, 1, &boxes))
    return malformed(record, "JUMBF boxes overrun, nest too deep or are too many");
  size_t at = 0;
  jumbf_box outer;
  superbox store;
  if (!next_box(data, size, &at, &outer) || !open_superbox(outer, &store) ||
      !store.description.is_c2pa_type || store.description.type != TYPE_STORE)
    return malformed(record, "no manifest store box");
  if (at != size)
    return malformed(record, "data after the manifest store box");
  // The manifests in order; the last one is active.
  superbox active{};
  at = 0;
  jumbf_box box;
  while (at < store.contents_size) {
    if (!next_box(store.contents, store.contents_size, &at, &box))
      return malformed(record, "manifest box overruns the store");
    superbox manifest;
    // Superboxes of other types are skipped and not counted, so one that follows the last manifest
    // does not become the active one.
    if (!open_superbox(box, &manifest) || !manifest.description.is_c2pa_type ||
        (manifest.description.type != TYPE_MANIFEST &&
         manifest.description.type != TYPE_UPDATE_MANIFEST))
      continue;
    if (++record->manifest_count > MAX_MANIFESTS)
      return malformed(record, "too many manifests");
    active = manifest;
  }
  if (record->manifest_count == 0)
    return malformed(record, "no manifest in the store");
  record->active_label =
      keep_text(record, active.description.label, strlen(active.description.label));

  superbox claim_box{}, signature_box{}, assertion_store{};
  bool has_claim = false, has_signature = false, has_assertions = false;
  at = 0;
  while (next_box(active.contents, active.contents_size, &at, &box)) {
    superbox s;
    if (!open_superbox(box, &s) || !s.description.is_c2pa_type)
      continue;
    // The first box of each type is used; repeated ones are ignored.
    if (s.description.type == TYPE_CLAIM && !has_claim) {
      claim_box = s;
      has_claim = true;
    } else if (s.description.type == TYPE_SIGNATURE && !has_signature) {
      signature_box = s;
      has_signature = true;
    } else if (s.description.type == TYPE_ASSERTIONS && !has_assertions) {
      assertion_store = s;
      has_assertions = true;
    }
  }
  if (!has_claim || !cbor_content(claim_box, &view->claim, &view->claim_size)) {
    add_credential_status(record, "claim.missing", nullptr);
    return malformed(record, "the active manifest has no claim");
  }
  // Checked before the CBOR is parsed, so that the size limit also bounds the work spent on the
  // claim.
  if (view->claim_size > MAX_CLAIM_SIZE)
    return malformed(record, "the claim is larger than the claim limit");
  // Any label other than the v2 one, an empty label included, counts as version 1.
  record->claim_version =
      strcmp(claim_box.description.label, "c2pa.claim.v2") == 0 ? 2 : 1;
  cbor_item_t *claim = load_bounded_cbor(view->claim, view->claim_size);
  if (claim == nullptr || !cbor_isa_map(claim)) {
    if (claim != nullptr)
      cbor_decref(&claim);
    add_credential_status(record, "claim.malformed", nullptr);
    return malformed(record, "the claim is no CBOR map");
  }
  decode_claim(claim, record, view);
  // decode_claim has copied the texts and hashes by now; view->claim points at the raw bytes in
  // the store, not into this tree.
  cbor_decref(&claim);
  // A missing signature, or one whose first content box is not CBOR, does not fail the decoding:
  // the view's signature fields simply stay as they were.
  if (has_signature)
    cbor_content(signature_box, &view->signature, &view->signature_size);
  if (has_assertions)
    locate_assertions(assertion_store, view);
  for (size_t i = 0; i < view->assertion_count; ++i)
    decode_assertion(view->assertions[i], record, view);
  return true;
}
