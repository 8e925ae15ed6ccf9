/*
 * Walks the JUMBF boxes of a manifest store, picks the last manifest as the active one and decodes
 * its claim and assertions into the record. decode_manifest_store runs first and fills a view of
 * located assertions and references. decode_referenced_assertions comes later and decodes only
 * assertions whose verified flag has been set in between. Texts are copied into the record by
 * keep_text, but the view's labels, hashes and contents point into the store's bytes, which must
 * outlive it. Several counters in the record keep counting past their arrays, so a reader must
 * bound its loops by the array limit as well.
 */
#include "credential_store.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "../png_reading/png_input.h"

// JUMBF box types, and the description types of the store's superboxes.
constexpr uint32_t BOX_jumb = 0x6a756d62, BOX_jumd = 0x6a756d64, BOX_cbor = 0x63626f72;
constexpr uint32_t BOX_bfdb = 0x62666462, BOX_bidb = 0x62696462;
constexpr size_t BOX_HEADER_SIZE = 8;
constexpr size_t UUID_SIZE = 16;
// The content credentials' description types share their last twelve bytes.
static const uint8_t C2PA_UUID_SUFFIX[12] = {0x00, 0x11, 0x00, 0x10, 0x80, 0x00,
                                             0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Compared with the first four bytes of a description's UUID, and only meaningful when
// is_c2pa_type says that the other twelve match the shared suffix.
constexpr uint32_t TYPE_STORE = 0x63327061, TYPE_MANIFEST = 0x63326d61,
                   TYPE_UPDATE_MANIFEST = 0x6332756d, TYPE_ASSERTIONS = 0x63326173,
                   TYPE_CLAIM = 0x6332636c, TYPE_SIGNATURE = 0x63326373;
// Bits of the byte after the UUID; each one announces an optional field, and the fields follow in
// this order.
constexpr uint8_t TOGGLE_LABEL = 0x02, TOGGLE_ID = 0x04, TOGGLE_SIGNATURE = 0x08;

struct jumbf_box {
  uint32_t type;
  const uint8_t *payload;
  size_t payload_size;
};

// The box at *at in [data, data + size), its length checked against what holds it;
// *at moves past it. Inside the store every box gives its length in the 32-bit
// field: 0 ("to the end") and 1 (a 64-bit length) are refused there, as the
// standard's readers refuse them; the store box itself may have a 64-bit length.
static bool next_box(const uint8_t *data, size_t size, size_t *at, jumbf_box *box,
                     bool is_store_box = false) {
  // Callers keep *at no greater than size, so this cannot wrap. At the end it is 0, which is how
  // the walking loops stop.
  size_t left = size - *at;
  if (left < BOX_HEADER_SIZE)
    return false;
  const uint8_t *start = data + *at;
  uint64_t length = read_be32(start);
  size_t header = BOX_HEADER_SIZE;
  if (length == 1 && is_store_box) {
    if (left < BOX_HEADER_SIZE + 8)
      return false;
    length = (uint64_t)read_be32(start + 8) << 32 | read_be32(start + 12);
    header += 8;
  }
  // The length counts the header too, so 0 falls below 8 and is refused, as is 1 outside the store
  // box. A box claiming 20 bytes with 16 left fails the other test. Past this line the length fits
  // size_t and *at cannot pass size.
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
  // Points into the box, not to a copy; read_description makes sure that a NUL ends it there.
  const char *label; // "" when the box has none
};

static bool read_description(const jumbf_box &box, jumbf_description *d) {
  // The UUID and the toggle byte are always present, so 17 bytes is the least a description can
  // have.
  if (box.type != BOX_jumd || box.payload_size < UUID_SIZE + 1)
    return false;
  d->uuid = box.payload;
  d->type = read_be32(box.payload);
  d->is_c2pa_type = memcmp(box.payload + 4, C2PA_UUID_SUFFIX, 12) == 0;
  uint8_t toggles = box.payload[UUID_SIZE];
  d->label = "";
  size_t at = UUID_SIZE + 1;
  if (toggles & TOGGLE_LABEL) {
    // The search for the NUL is bounded both by the box and by the label limit. The extra 1 leaves
    // room for the NUL after a label of exactly MAX_JUMBF_LABEL bytes; a longer or unterminated
    // label is refused.
    size_t room = box.payload_size - at;
    if (room > MAX_JUMBF_LABEL + 1)
      room = MAX_JUMBF_LABEL + 1;
    const void *end = memchr(box.payload + at, '\0', room);
    if (end == nullptr)
      return false;
    d->label = reinterpret_cast<const char *>(box.payload + at);
    at = (size_t)(static_cast<const uint8_t *>(end) - box.payload) + 1;
  }
  // The ID and the signature are stepped over unread, and the test at the end covers both. With
  // the label "c2pa" the position is 17 + 5 = 22, and an ID moves it to 26, so a payload of 24
  // bytes is refused.
  if (toggles & TOGGLE_ID)
    at += 4;
  if (toggles & TOGGLE_SIGNATURE)
    at += 32;
  return at <= box.payload_size;
}

// A superbox: its description, and where its content boxes start.
struct superbox {
  jumbf_description description;
  // Starts after the description box, whereas whole still includes it. Walks over the content use
  // this one.
  const uint8_t *contents;
  size_t contents_size;
  const uint8_t *whole; // after the superbox's own header
  size_t whole_size;
};

static bool open_superbox(const jumbf_box &box, superbox *s) {
  if (box.type != BOX_jumb)
    return false;
  // The description has to be the first box inside; at then marks where the contents begin.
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
  // The depth is 1 at the top level and grows by one for each superbox entered, which bounds the
  // recursion.
  if (depth > MAX_JUMBF_DEPTH)
    return false;
  size_t at = 0;
  while (at < size) {
    jumbf_box box;
    // The counter is shared by all levels, so the limit holds for the whole tree and not for each
    // superbox. Only depth 1, where the store box itself lies, accepts a 64-bit length.
    if (++*boxes > MAX_JUMBF_BOXES || !next_box(data, size, &at, &box, depth == 1))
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

// A text of the store kept in the record: a NUL inside it becomes U+FFFD, so that
// what follows it is not lost to the C string, and a text cut at the length
// limit or the room left is cut before a UTF-8 sequence, never inside one.
const char *keep_text(credential_record *record, const char *text, size_t length) {
  static const char REPLACEMENT[] = "\xEF\xBF\xBD";
  if (record->texts == nullptr) {
    // Allocated once at its full size and never grown, because the record hands out pointers into
    // it that a reallocation would break.
    record->texts = static_cast<char *>(malloc(MAX_CREDENTIAL_TEXT_SIZE));
    if (record->texts == nullptr) {
      record->out_of_memory = true;
      return nullptr;
    }
    record->text_capacity = MAX_CREDENTIAL_TEXT_SIZE;
  }
  size_t room = record->text_capacity - record->text_size;
  // No space even for a NUL: the text is lost and the caller gets null, as for a missing one.
  if (room == 0)
    return nullptr;
  // One byte of the room is set aside for the closing NUL.
  size_t most =
      room - 1 < MAX_CREDENTIAL_TEXT_LENGTH ? room - 1 : MAX_CREDENTIAL_TEXT_LENGTH;
  char *kept = record->texts + record->text_size;
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    bool nul = text[i] == '\0';
    // A NUL takes three bytes in its replaced form, so the kept text can be longer than the given
    // one; the limit applies to the kept bytes.
    size_t size = nul ? sizeof REPLACEMENT - 1 : 1;
    if (used + size > most) {
      // The byte that does not fit tells where the cut falls: only a continuation byte means that
      // a sequence has been begun. With room for two bytes, "a" C3 A9 has kept "a" C3 when A9
      // fails to fit; C3 is then dropped and "a" remains. Any other byte starts something new, so
      // what is kept is already whole.
      if (((unsigned char)text[i] & 0xC0) == 0x80) { // the cut would split a sequence
        while (used > 0 && ((unsigned char)kept[used - 1] & 0xC0) == 0x80)
          --used;
        if (used > 0 && (unsigned char)kept[used - 1] >= 0xC0)
          --used;
      }
      break;
    }
    memcpy(kept + used, nul ? REPLACEMENT : text + i, size);
    used += size;
  }
  kept[used] = '\0';
  record->text_size += used + 1;
  return kept;
}

static const char *keep_label(credential_record *record, const char *label) {
  return label != nullptr ? keep_text(record, label, strlen(label)) : nullptr;
}

// Null when the item is not a text of one piece, so a value of the wrong type reads like an absent
// one.
static const char *keep_cbor_text(credential_record *record, const cbor_item &item) {
  const char *text;
  size_t length;
  return cbor_text(item, &text, &length) ? keep_text(record, text, length) : nullptr;
}

const char *keep_text_of(credential_record *record, const cbor_item &map,
                         const char *key) {
  cbor_item value;
  return cbor_find(map, key, &value) ? keep_cbor_text(record, value) : nullptr;
}

void add_credential_status(credential_record *record, credential_code code,
                           const char *url) {
  // Counts every status, also those beyond the array, so the count shows that some were dropped.
  size_t index = record->status_count++;
  if (index < MAX_CREDENTIAL_STATUSES)
    record->statuses[index] = credential_status{code, url};
}

// The bytes of a definite byte string of at most MAX_HASH_SIZE bytes.
static size_t hash_of(const cbor_item &map, const char *key, const uint8_t **hash) {
  // A hash that is missing, of another type or too long comes back as null with size 0, so the
  // caller has one case to handle. The pointer leads into the store's bytes.
  cbor_item value;
  size_t size = 0;
  if (!cbor_find(map, key, &value) || !cbor_bytes(value, hash, &size) ||
      size > MAX_HASH_SIZE) {
    *hash = nullptr;
    return 0;
  }
  return size;
}

// --- Labels and references ---------------------------------------------------------

static bool starts_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// A label of the kind name: the name itself, or with an instance suffix ("__2").
static bool is_label(const char *label, const char *name) {
  // The suffix test keeps versions apart: "c2pa.actions__2" is a label of "c2pa.actions", but
  // "c2pa.actions.v2" is not, since a dot follows the name. Each version therefore has to be
  // listed by itself.
  size_t length = strlen(name);
  return strncmp(label, name, length) == 0 &&
         (label[length] == '\0' || starts_with(label + length, "__"));
}

// Thumbnail labels go on with a free part after the prefix, so they are matched by prefix alone;
// the rest need the full name.
assertion_kind kind_of_assertion(const char *label) {
  if (starts_with(label, "c2pa.thumbnail."))
    return ASSERTION_THUMBNAIL;
  if (is_label(label, "c2pa.actions") || is_label(label, "c2pa.actions.v2"))
    return ASSERTION_ACTIONS;
  if (is_label(label, "c2pa.ingredient") || is_label(label, "c2pa.ingredient.v2") ||
      is_label(label, "c2pa.ingredient.v3"))
    return ASSERTION_INGREDIENT;
  if (is_label(label, "c2pa.hash.data"))
    return ASSERTION_DATA_HASH;
  if (is_label(label, "c2pa.hash.boxes") || is_label(label, "c2pa.hash.bmff") ||
      is_label(label, "c2pa.hash.bmff.v2") || is_label(label, "c2pa.hash.bmff.v3"))
    return ASSERTION_OTHER_HARD_BINDING;
  return ASSERTION_OTHER;
}

// The path a URI of the active manifest names inside it: self#jumbf=PATH, or the
// absolute self#jumbf=/c2pa/ACTIVE/PATH. Null for a URI that leads elsewhere.
static const char *path_in_active(const credential_record &record, const char *url) {
  static const char self[] = "self#jumbf=";
  if (url == nullptr || strncmp(url, self, sizeof self - 1) != 0)
    return nullptr;
  const char *path = url + sizeof self - 1;
  if (path[0] != '/')
    return path;
  if (strncmp(path, "/c2pa/", 6) != 0 || record.active_label == nullptr)
    return nullptr;
  path += 6;
  // The active label must be followed by a slash, or a label that merely begins another would
  // match. With the active label "urn:a", the path "/c2pa/urn:a/c2pa.signature" gives
  // "c2pa.signature", while "/c2pa/urn:ab/c2pa.signature" gives null.
  size_t label_length = strlen(record.active_label);
  if (label_length == 0 || strncmp(path, record.active_label, label_length) != 0 ||
      path[label_length] != '/')
    return nullptr;
  return path + label_length + 1;
}

// The assertion of the active manifest's store that a reference names by its
// exact label; NO_ASSERTION when none does. Of two boxes with one label the first
// is named: the other is then undeclared.
static size_t resolve_reference(const credential_record &record,
                                const manifest_view &view, const char *url) {
  static const char store[] = "c2pa.assertions/";
  const char *path = path_in_active(record, url);
  if (path == nullptr || strncmp(path, store, sizeof store - 1) != 0)
    return NO_ASSERTION;
  path += sizeof store - 1;
  // Compared whole, instance suffix included: a reference to "c2pa.ingredient__1" does not reach
  // "c2pa.ingredient".
  for (size_t i = 0; i < view.assertion_count; ++i)
    if (strcmp(view.assertions[i].label, path) == 0)
      return i;
  return NO_ASSERTION;
}

// --- The claim ----------------------------------------------------------------------

static void take_reference(const cbor_item &reference, credential_record *record,
                           manifest_view *view) {
  // Counted even when the array is full, since decode_manifest_store refuses the manifest on that
  // count.
  size_t index = record->reference_count++;
  if (index >= MAX_CREDENTIAL_REFERENCES)
    return;
  record->references[index] = credential_reference{
      keep_text_of(record, reference, "url"), keep_text_of(record, reference, "alg")};
  // The view's hash arrays run parallel to record->references: one index means the same reference
  // in each.
  view->reference_hash_sizes[index] =
      hash_of(reference, "hash", &view->reference_hashes[index]);
}

// Returns whether the claim has its list of assertions.
static bool decode_claim(const cbor_item &claim, credential_record *record,
                         manifest_view *view) {
  record->generator = keep_text_of(record, claim, "claim_generator");
  cbor_item info;
  if (cbor_find(claim, "claim_generator_info", &info)) {
    cbor_cursor list;
    // The first entry takes the place of the list in info. For an empty list the major type is
    // changed to one that fails the map test below, so nothing is read from it.
    if (info.major == CBOR_ARRAY &&
        (!cbor_enter(info, &list) || !cbor_next(&list, &info)))
      info.major = CBOR_UINT; // v1 claims carry a list: its first entry, if any
    if (info.major == CBOR_MAP) {
      // The claim's own claim_generator text wins; the name in the info map only fills in when
      // there was none. The version is taken either way.
      if (record->generator == nullptr)
        record->generator = keep_text_of(record, info, "name");
      record->generator_version = keep_text_of(record, info, "version");
    }
  }
  record->title = keep_text_of(record, claim, "dc:title");
  record->format = keep_text_of(record, claim, "dc:format");
  record->instance_id = keep_text_of(record, claim, "instanceID");
  record->signature_url = keep_text_of(record, claim, "signature");
  record->claim_alg = keep_text_of(record, claim, "alg");
  bool has_list = false;
  // All three lists are appended to the same references in this order, so the position of a
  // reference does not tell which list it came from.
  for (const char *list_key :
       {"assertions", "created_assertions", "gathered_assertions"}) {
    cbor_item list, reference;
    cbor_cursor cursor;
    // A value that is not an array is skipped and does not count as a list, but an empty array
    // does.
    if (!cbor_find(claim, list_key, &list) || !cbor_enter(list, &cursor) ||
        list.major != CBOR_ARRAY)
      continue;
    has_list = true;
    while (cbor_next(&cursor, &reference))
      take_reference(reference, record, view);
  }
  return has_list;
}

// --- The assertions -----------------------------------------------------------------

static void decode_actions(const cbor_item &assertion, credential_record *record) {
  cbor_item list, item;
  cbor_cursor cursor;
  if (!cbor_find(assertion, "actions", &list) || list.major != CBOR_ARRAY ||
      !cbor_enter(list, &cursor))
    return;
  while (cbor_next(&cursor, &item)) {
    // Actions past the limit are still counted but not decoded.
    size_t index = record->action_count++;
    if (index >= MAX_CREDENTIAL_ACTIONS)
      continue;
    credential_action &action = record->actions[index];
    action.action = keep_text_of(record, item, "action");
    action.source_type = keep_text_of(record, item, "digitalSourceType");
    action.when = keep_text_of(record, item, "when");
    cbor_item agent;
    if (!cbor_find(item, "softwareAgent", &agent))
      continue;
    if (agent.major == CBOR_MAP) { // v2: a generator-info map
      action.agent_name = keep_text_of(record, agent, "name");
      action.agent_version = keep_text_of(record, agent, "version");
    } else {
      // Otherwise the agent is expected to be a plain text; any other type leaves the name null.
      action.agent_name = keep_cbor_text(record, agent);
    }
  }
}

static const char *keep_either(credential_record *record, const cbor_item &map,
                               const char *key, const char *other_key) {
  cbor_item value;
  // The second key is tried only when the first is absent. A first key with a value that is no
  // text gives null, even if the second holds one.
  if (cbor_find(map, key, &value) || cbor_find(map, other_key, &value))
    return keep_cbor_text(record, value);
  return nullptr;
}

static void decode_ingredient(const cbor_item &assertion, credential_record *record) {
  // Each ingredient assertion adds one entry, and the count goes on past the array as it does for
  // actions.
  size_t index = record->ingredient_count++;
  if (index >= MAX_CREDENTIAL_INGREDIENTS)
    return;
  credential_ingredient &ingredient = record->ingredients[index];
  ingredient.title = keep_either(record, assertion, "dc:title", "title");
  ingredient.format = keep_either(record, assertion, "dc:format", "format");
  ingredient.relationship = keep_text_of(record, assertion, "relationship");
}

// False for an absent key and for a value that is not an unsigned integer, such as a negative
// start.
static bool read_uint_of(const cbor_item &map, const char *key, uint64_t *value) {
  cbor_item item;
  return cbor_find(map, key, &item) && cbor_uint(item, value);
}

static void decode_data_hash(const cbor_item &assertion, credential_record *record,
                             manifest_view *view) {
  record->has_data_hash = true;
  record->data_hash_alg = keep_text_of(record, assertion, "alg");
  view->data_hash_size = hash_of(assertion, "hash", &view->data_hash);
  cbor_item list, item;
  cbor_cursor cursor;
  if (!cbor_find(assertion, "exclusions", &list))
    return;
  if (list.major != CBOR_ARRAY || !cbor_enter(list, &cursor)) {
    // One more than the array holds, a count that stands for a list that cannot be used. A count
    // within the limit thus means that each entry was read in full.
    record->exclusion_count = MAX_CREDENTIAL_EXCLUSIONS + 1; // unusable
    return;
  }
  while (cbor_next(&cursor, &item)) {
    credential_exclusion exclusion;
    size_t index = record->exclusion_count++;
    // One bad or surplus entry spoils the whole list. Leaving it out instead would change which
    // bytes the hash is taken to cover.
    if (!read_uint_of(item, "start", &exclusion.start) ||
        !read_uint_of(item, "length", &exclusion.length) ||
        index >= MAX_CREDENTIAL_EXCLUSIONS) {
      record->exclusion_count = MAX_CREDENTIAL_EXCLUSIONS + 1; // unusable
      return;
    }
    record->exclusions[index] = exclusion;
  }
}

static void decode_embedded(const located_assertion &assertion,
                            credential_record *record) {
  size_t at = 0;
  jumbf_box box;
  // The content boxes: the file description (toggles, media type), then the data.
  record->thumbnail_label = keep_label(record, assertion.label);
  // The boxes are told apart by type, and those of other types are passed over.
  while (next_box(assertion.content, assertion.content_size, &at, &box)) {
    if (box.type == BOX_bfdb && box.payload_size > 1) {
      // The media type starts after the toggle byte and must end with a NUL inside the box. For
      // "image/png" the NUL lies at offset 10, and 10 - 1 gives the length 9.
      const void *end = memchr(box.payload + 1, '\0', box.payload_size - 1);
      if (end != nullptr)
        record->thumbnail_format =
            keep_text(record, reinterpret_cast<const char *>(box.payload + 1),
                      (size_t)(static_cast<const uint8_t *>(end) - box.payload - 1));
    } else if (box.type == BOX_bidb) {
      // Only the size of the image data is recorded, not the data.
      record->thumbnail_size = box.payload_size;
    }
  }
}

static void list_other(credential_record *record, const char *label) {
  // The list holds labels only; the count covers those that no longer fit.
  size_t index = record->other_assertion_count++;
  if (index < MAX_OTHER_ASSERTIONS)
    record->other_assertions[index] = keep_label(record, label);
}

// A referenced assertion whose hash matched, into the record.
static void decode_assertion(const located_assertion &assertion,
                             credential_record *record, manifest_view *view) {
  assertion_kind kind = kind_of_assertion(assertion.label);
  if (kind == ASSERTION_THUMBNAIL) {
    // The first embedded thumbnail fills the record's fields. Later ones, and thumbnails that are
    // not embedded files, are listed by label with the other assertions.
    if (record->thumbnail_label == nullptr && assertion.is_embedded_file)
      decode_embedded(assertion, record);
    else
      list_other(record, assertion.label);
    return;
  }
  // Hard bindings other than the data hash are not decoded here; their labels are listed like
  // those of unknown assertions.
  if (kind == ASSERTION_OTHER || kind == ASSERTION_OTHER_HARD_BINDING) {
    list_other(record, assertion.label);
    return;
  }
  cbor_item item;
  // The kinds left are read by key, so their content must be a cbor box filled by exactly one map.
  // Anything else gets a status with the assertion's label and leaves the rest of the record as it
  // was.
  if (!assertion.is_cbor ||
      !cbor_open(assertion.content, assertion.content_size, &item) ||
      item.major != CBOR_MAP) {
    add_credential_status(record, CODE_ASSERTION_CBOR_INVALID,
                          keep_label(record, assertion.label));
    return;
  }
  if (kind == ASSERTION_ACTIONS)
    decode_actions(item, record);
  else if (kind == ASSERTION_INGREDIENT)
    decode_ingredient(item, record);
  else
    decode_data_hash(item, record, view);
}

// Needs the referenced flags that decode_manifest_store sets and the verified flags set after it.
// An assertion that no reference names gets a status and is not decoded; one that is referenced
// but not verified is passed over without a status here.
void decode_referenced_assertions(credential_record *record, manifest_view *view) {
  for (size_t i = 0; i < view->assertion_count; ++i) {
    const located_assertion &assertion = view->assertions[i];
    if (!assertion.referenced)
      add_credential_status(record, CODE_ASSERTION_UNDECLARED,
                            keep_label(record, assertion.label));
    else if (assertion.verified)
      decode_assertion(assertion, record, view);
  }
}

// --- The manifest -------------------------------------------------------------------

// The first four bytes of the description type of an embedded file.
static const uint8_t EMBEDDED_FILE_TYPE[4] = {0x40, 0xCB, 0x0C, 0x32};

// The assertion store: every assertion superbox, with its first content box.
static bool locate_assertions(const superbox &store, manifest_view *view) {
  size_t at = 0;
  jumbf_box box;
  while (next_box(store.contents, store.contents_size, &at, &box)) {
    superbox assertion;
    if (!open_superbox(box, &assertion))
      continue;
    // Tested before the slot is taken, so exactly MAX_MANIFEST_ASSERTIONS fit and one more makes
    // the store malformed.
    if (view->assertion_count == MAX_MANIFEST_ASSERTIONS)
      return false;
    located_assertion &located = view->assertions[view->assertion_count++];
    // Clears what an earlier use of the view may have left; above all, referenced and verified
    // start out false.
    located = located_assertion{};
    located.label = assertion.description.label;
    located.box = assertion.whole;
    located.box_size = assertion.whole_size;
    located.content = assertion.contents;
    located.content_size = assertion.contents_size;
    located.is_embedded_file =
        memcmp(assertion.description.uuid, EMBEDDED_FILE_TYPE, 4) == 0;
    // An embedded file keeps all its content boxes, because decode_embedded needs both the
    // description and the data. Any other assertion is narrowed to the payload of its first
    // content box; with no such box, is_cbor stays false and decoding it as CBOR is refused.
    size_t content_at = 0;
    jumbf_box content;
    if (!located.is_embedded_file &&
        next_box(assertion.contents, assertion.contents_size, &content_at, &content)) {
      located.content = content.payload;
      located.content_size = content.payload_size;
      located.is_cbor = content.type == BOX_cbor;
    }
  }
  return true;
}

// The first content box of a superbox, of type cbor.
static bool cbor_content(const superbox &s, const uint8_t **data, size_t *size) {
  size_t at = 0;
  jumbf_box box;
  // On failure data and size are left as they were, so a caller that goes on regardless still has
  // its own initial values.
  if (!next_box(s.contents, s.contents_size, &at, &box) || box.type != BOX_cbor)
    return false;
  *data = box.payload;
  *size = box.payload_size;
  return true;
}

static bool malformed(credential_record *record, credential_code code, const char *why) {
  // The pointer is stored without a copy, so the text has to outlive the record; the callers here
  // pass literals.
  record->error = why;
  add_credential_status(record, code, nullptr);
  return false;
}

// For a store that is readable but breaks a rule: it adds the status without an error text.
static bool refused(credential_record *record, credential_code code) {
  add_credential_status(record, code, nullptr);
  return false;
}

// The active manifest's own boxes, each of which it must hold exactly once.
struct manifest_parts {
  superbox claim, signature, assertions;
  // These count every box of the kind, while the superbox above holds the first one. That lets the
  // caller tell a missing part from a repeated one.
  size_t claims, signatures, assertion_stores;
};

static void find_parts(const superbox &manifest, manifest_parts *parts) {
  size_t at = 0;
  jumbf_box box;
  while (next_box(manifest.contents, manifest.contents_size, &at, &box)) {
    superbox s;
    if (!open_superbox(box, &s) || !s.description.is_c2pa_type)
      continue;
    // The count goes up only when the type matches. For a second claim box it goes from 1 to 2 and
    // the first box is kept.
    if (s.description.type == TYPE_CLAIM && parts->claims++ == 0)
      parts->claim = s;
    else if (s.description.type == TYPE_SIGNATURE && parts->signatures++ == 0)
      parts->signature = s;
    else if (s.description.type == TYPE_ASSERTIONS && parts->assertion_stores++ == 0)
      parts->assertions = s;
  }
}

// Whether the claim's signature URI names the manifest's signature box.
static bool names_signature(const credential_record &record, const superbox &signature) {
  // Both sides are checked: the URI has to lead to "c2pa.signature" inside the active manifest,
  // and the box found by its type has to carry that label.
  const char *path = path_in_active(record, record.signature_url);
  return path != nullptr && strcmp(path, "c2pa.signature") == 0 &&
         strcmp(signature.description.label, "c2pa.signature") == 0;
}

bool decode_manifest_store(const uint8_t *data, size_t size, credential_record *record,
                           manifest_view *view) {
  size_t boxes = 0;
  // Must come before every other walk. The loops below stop at the first box that next_box
  // refuses, and only this check makes such a stop mean the end of the data and not a broken box.
  if (!check_tree(data, size, 1, &boxes))
    return malformed(record, CODE_STORE_MALFORMED,
                     "JUMBF boxes overrun, nest too deep or are too many");
  size_t at = 0;
  jumbf_box outer;
  superbox store;
  if (!next_box(data, size, &at, &outer, true) || !open_superbox(outer, &store) ||
      !store.description.is_c2pa_type || store.description.type != TYPE_STORE)
    return malformed(record, CODE_STORE_MALFORMED, "no manifest store box");
  // The outer box has to fill the data; at stands right after it.
  if (at != size)
    return malformed(record, CODE_STORE_MALFORMED, "data after the manifest store box");
  // The manifests in order; the last one is active.
  superbox active{};
  at = 0;
  jumbf_box box;
  while (next_box(store.contents, store.contents_size, &at, &box)) {
    superbox manifest;
    // Superboxes of other types are skipped, not refused, and do not count as manifests.
    if (!open_superbox(box, &manifest) || !manifest.description.is_c2pa_type ||
        (manifest.description.type != TYPE_MANIFEST &&
         manifest.description.type != TYPE_UPDATE_MANIFEST))
      continue;
    if (++record->manifest_count > MAX_MANIFESTS)
      return malformed(record, CODE_STORE_MALFORMED, "too many manifests");
    // Overwritten by each manifest in turn, so the last one is left when the loop ends.
    active = manifest;
  }
  if (record->manifest_count == 0)
    return malformed(record, CODE_STORE_MALFORMED, "no manifest in the store");
  // Set before any URI is resolved, because path_in_active compares absolute URIs with this label.
  record->active_label = keep_label(record, active.description.label);

  manifest_parts parts{};
  find_parts(active, &parts);
  // The absent claim is reported first, and with an error text; the repeated parts after it are
  // refused by status alone.
  if (parts.claims == 0 || !cbor_content(parts.claim, &view->claim, &view->claim_size))
    return malformed(record, CODE_CLAIM_MISSING, "the active manifest has no claim");
  if (parts.claims > 1)
    return refused(record, CODE_CLAIM_MULTIPLE);
  if (parts.signatures > 1)
    return refused(record, CODE_SIGNATURE_MULTIPLE);
  if (parts.assertion_stores > 1)
    return refused(record, CODE_GENERAL_ERROR);
  if (view->claim_size > MAX_CLAIM_SIZE)
    return malformed(record, CODE_CLAIM_CBOR_INVALID,
                     "the claim is larger than the claim limit");
  // The whole label is compared, so anything but "c2pa.claim.v2" is read as version 1.
  record->claim_version =
      strcmp(parts.claim.description.label, "c2pa.claim.v2") == 0 ? 2 : 1;
  cbor_item claim;
  if (!cbor_open(view->claim, view->claim_size, &claim) || claim.major != CBOR_MAP)
    return malformed(record, CODE_CLAIM_CBOR_INVALID, "the claim is no CBOR map");
  bool has_list = decode_claim(claim, record, view);
  // Adds a status but does not stop: what the claim does hold is still decoded and shown.
  if (!has_list || record->signature_url == nullptr)
    add_credential_status(record, CODE_CLAIM_REQUIRED_MISSING, nullptr);
  // The loop over the references further down runs to reference_count, which is no more than the
  // arrays hold only because of this return.
  if (record->reference_count > MAX_CREDENTIAL_REFERENCES)
    return refused(record, CODE_TOO_MANY_REFERENCES);
  // A missing signature box, or one that the claim does not name, is no failure here.
  // view->signature is just not set, and check_claim_signature reports a null one as missing.
  if (parts.signatures == 1 && names_signature(*record, parts.signature))
    cbor_content(parts.signature, &view->signature, &view->signature_size);
  // Has to come before the references are resolved, since they are looked up among the assertions
  // located here.
  if (parts.assertion_stores == 1 && !locate_assertions(parts.assertions, view))
    return malformed(record, CODE_STORE_MALFORMED, "too many assertions");
  for (size_t i = 0; i < record->reference_count; ++i) {
    size_t target = resolve_reference(*record, *view, record->references[i].url);
    // Kept for each reference, NO_ASSERTION included, so that a reference leading nowhere can
    // still be told from a resolved one.
    view->reference_targets[i] = target;
    // Two references to one assertion simply set the flag twice; those left unset are reported
    // later as undeclared.
    if (target != NO_ASSERTION)
      view->assertions[target].referenced = true;
  }
  return true;
}
