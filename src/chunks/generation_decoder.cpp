#include "generation_decoder.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "generation_building.h"

namespace {

constexpr size_t GENERATION_TEXT_SLACK = 4096;

bool starts_with(const text_item &item, const char *prefix) {
  return strncmp(item.text, prefix, strlen(prefix)) == 0;
}

bool is_parameters_text(const text_item &item) {
  return starts_with(item, "Steps: ") || strstr(item.text, "\nSteps: ") != nullptr;
}

bool is_novelai(const image_record &record) {
  const text_item *software = find_text(record, "Software");
  return software != nullptr && strcmp(software->text, "NovelAI") == 0;
}

// The item whose key and shape name a generator, and the decoder for it.
enum decoder_kind {
  NO_DECODER,
  PARAMETERS_TEXT,
  DREAM_TEXT,
  API_GRAPH,
  GENERATOR_JSON,
  SETTING_TEXTS,
  DRAW_THINGS_JSON
};

// A text that stands in no text chunk of its own: an XMP property's value or an
// EXIF tag's, held as an item so that the decoders read it as they read a chunk's.
struct outside_text {
  text_item item;
  text_chunk_kind chunk_kind; // the text chunk it stands in, unless exif_chunk
  const char *chunk_type;
  const char *property; // as the record names it
  bool after_image;
  bool exif_chunk;
  const char *creator_tool; // the packet's xmp:CreatorTool, or null
};

constexpr char XMP_EXIF_URI[] = "http://ns.adobe.com/exif/1.0/";
constexpr char XMP_BASIC_URI[] = "http://ns.adobe.com/xap/1.0/";

// A top-level property's text by namespace and name: its value, or of a language
// alternative the default item (else its first).
const char *xmp_property_text(const xmp_packet &packet, const char *uri,
                              const char *name) {
  for (uint32_t at = packet.first_property; at != XMP_NO_NODE;
       at = packet.nodes[at].next_sibling) {
    const xmp_node &node = packet.nodes[at];
    if (strcmp(xmp_text(packet, node.name), name) != 0 ||
        strcmp(xmp_text(packet, packet.namespaces[node.namespace_index].uri), uri) != 0)
      continue;
    if (node.kind == XMP_TEXT)
      return xmp_text(packet, node.value);
    if (node.kind != XMP_ALT)
      return nullptr;
    const xmp_node *chosen = nullptr;
    for (uint32_t item = node.first_child; item != XMP_NO_NODE;
         item = packet.nodes[item].next_sibling) {
      const xmp_node &candidate = packet.nodes[item];
      if (candidate.kind != XMP_TEXT)
        continue;
      if (chosen == nullptr ||
          strcmp(xmp_text(packet, candidate.language), "x-default") == 0)
        chosen = &candidate;
      if (strcmp(xmp_text(packet, candidate.language), "x-default") == 0)
        break;
    }
    return chosen != nullptr ? xmp_text(packet, chosen->value) : nullptr;
  }
  return nullptr;
}

bool starts_as_object(const char *text) {
  while (*text == ' ' || *text == '\n' || *text == '\r' || *text == '\t')
    ++text;
  return *text == '{';
}

// An XMP packet's exif:UserComment that holds a JSON object: Draw Things' settings.
bool find_xmp_settings(const image_record &record, outside_text *out) {
  for (size_t p = 0; p < record.xmp.count; ++p) {
    const xmp_packet &packet = record.xmp.packets[p];
    const char *text = xmp_property_text(packet, XMP_EXIF_URI, "UserComment");
    // A comment in braces is no settings: the prompt's member is asked for too.
    if (text == nullptr || !starts_as_object(text) || strstr(text, "\"c\"") == nullptr)
      continue;
    *out = outside_text{};
    out->item.key =
        packet.source == XMP_FROM_ITXT ? "XML:com.adobe.xmp" : "Raw profile type xmp";
    out->item.text = text;
    out->item.text_length = strlen(text);
    out->item.kind = TEXT_CHUNK_iTXt; // the parser's texts are UTF-8
    out->chunk_kind = packet.chunk;
    out->chunk_type = text_chunk_type(packet.chunk);
    out->property = "exif:UserComment";
    out->after_image = packet.after_image;
    out->creator_tool = xmp_property_text(packet, XMP_BASIC_URI, "CreatorTool");
    return true;
  }
  return false;
}

constexpr uint16_t EXIF_USER_COMMENT = 0x9286;

// An EXIF UserComment that holds a parameters text.
bool find_exif_settings(const image_record &record, outside_text *out) {
  const exif_tags &exif = record.exif;
  for (size_t i = 0; i < exif.tag_count; ++i) {
    const exif_tag &tag = exif.tags[i];
    if (tag.id != EXIF_USER_COMMENT || tag.text == nullptr || tag.cut ||
        strcmp(tag.ifd, "EXIF") != 0)
      continue;
    *out = outside_text{};
    out->item.key = exif.profile_key != nullptr ? exif.profile_key : "UserComment";
    out->item.text = tag.text;
    out->item.text_length = strlen(tag.text);
    out->item.kind = TEXT_CHUNK_iTXt; // the tag's text is UTF-8 from its charset
    out->chunk_kind = exif.profile_kind;
    out->chunk_type =
        exif.profile_key != nullptr ? text_chunk_type(exif.profile_kind) : "eXIf";
    out->property = "UserComment";
    out->after_image = exif.place.after_image;
    out->exif_chunk = exif.profile_key == nullptr;
    return is_parameters_text(out->item);
  }
  return false;
}

decoder_kind find_source(const image_record &record, const text_item **found,
                         outside_text *outside) {
  static const char *const json_keys[] = {"invokeai_metadata", "sd-metadata",
                                          "sui_image_params"};
  for (const char *key : json_keys)
    if ((*found = find_text(record, key)) != nullptr)
      return GENERATOR_JSON;
  if ((*found = find_text(record, "Dream")) != nullptr)
    return DREAM_TEXT;
  if ((*found = find_text(record, "parameters")) != nullptr) {
    if ((*found)->text[0] == '{')
      return GENERATOR_JSON; // Fooocus's own scheme, or SwarmUI's parameters
    return PARAMETERS_TEXT;
  }
  if ((*found = find_text(record, "prompt")) != nullptr) {
    if ((*found)->text[0] == '{')
      return API_GRAPH;
    if (find_text(record, "use_stable_diffusion_model") != nullptr)
      return SETTING_TEXTS;
  }
  if (is_novelai(record) && (*found = find_text(record, "Comment")) != nullptr)
    return GENERATOR_JSON;
  *found = nullptr;
  // No text chunk of a generator's: the settings some write into XMP or EXIF.
  if (find_xmp_settings(record, outside)) {
    *found = &outside->item;
    return DRAW_THINGS_JSON;
  }
  if (find_exif_settings(record, outside)) {
    *found = &outside->item;
    return PARAMETERS_TEXT;
  }
  return NO_DECODER;
}

uint64_t text_bytes(const image_record &record) {
  uint64_t bytes = 0;
  for (const text_side *side : {&record.before_image, &record.after_image})
    for (size_t i = 0; i < side->text_count; ++i)
      bytes += side->texts[i].text_length;
  return bytes;
}

} // namespace

bool is_generator_text(const text_item &item) {
  const char *key = item.key;
  if (strcmp(key, "invokeai_metadata") == 0 || strcmp(key, "sd-metadata") == 0 ||
      strcmp(key, "sui_image_params") == 0 || strcmp(key, "fooocus_scheme") == 0)
    return true;
  if (strcmp(key, "Dream") == 0)
    return item.text[0] == '"';
  if (strcmp(key, "parameters") == 0)
    return item.text[0] == '{' ? strstr(item.text, "\"sui_image_params\"") != nullptr ||
                                     strstr(item.text, "ooocus") != nullptr
                               : is_parameters_text(item);
  if (strcmp(key, "prompt") == 0)
    return item.text[0] == '{' && strstr(item.text, "\"class_type\"") != nullptr;
  if (strcmp(key, "Software") == 0)
    return strcmp(item.text, "NovelAI") == 0;
  return false;
}

void finish_generation(text_store *store, image_record *record) {
  const text_item *item;
  outside_text outside{};
  decoder_kind kind = find_source(*record, &item, &outside);
  bool from_outside = item == &outside.item;
  if (kind == NO_DECODER || item->text_length == 0)
    return;
  if (kind == PARAMETERS_TEXT && !is_parameters_text(*item))
    return; // a "parameters" text of some other writer: no settings line
  auto *g = static_cast<generation_record *>(calloc(1, sizeof(generation_record)));
  if (g == nullptr)
    return;
  // JSON strings decode to no more than their bytes; Latin-1 texts may double
  // once transcoded; the shapes that read several texts may take any of them. The
  // slack holds the keys and the decoders' own short texts.
  uint64_t capacity = text_room(*store, MAX_GENERATION_TEXT_SIZE);
  uint64_t wanted =
      kind == API_GRAPH ? item->text_length
      : (kind == GENERATOR_JSON && strcmp(item->key, "Comment") != 0) || from_outside
          ? 2 * item->text_length
          : 2 * text_bytes(*record);
  // The older InvokeAI prompts may be split in two beside the prompt kept whole.
  if (kind == DREAM_TEXT || strcmp(item->key, "sd-metadata") == 0)
    wanted += 4 * item->text_length;
  wanted += GENERATION_TEXT_SLACK;
  if (wanted < capacity)
    capacity = wanted;
  g->texts = static_cast<char *>(malloc(capacity));
  if (g->texts == nullptr) {
    free(g);
    return;
  }
  g->text_capacity = capacity;
  generation_build b{
      g,     &record->warnings,
      item,  from_outside ? outside.chunk_type : text_chunk_type(item->kind),
      false, {},
      0};
  bool decoded = false;
  switch (kind) {
  case PARAMETERS_TEXT:
    decoded = decode_parameters_text(&b, item->text, item->text_length);
    break;
  case DREAM_TEXT:
    decoded = decode_dream_text(&b, item->text, item->text_length);
    break;
  case API_GRAPH:
    decoded = decode_api_graph(&b, store);
    break;
  case GENERATOR_JSON:
    decoded = decode_generator_json(&b, store, *record);
    break;
  case SETTING_TEXTS:
    decoded = decode_setting_texts(&b, *record);
    break;
  case DRAW_THINGS_JSON:
    decoded = decode_draw_things(&b, store, outside.creator_tool);
    break;
  default:
    break;
  }
  if (decoded && kind == API_GRAPH) {
    if (const text_item *workflow = find_text(*record, "workflow")) {
      g->has_workflow = true;
      g->workflow_size = workflow->text_length;
    }
  }
  if (decoded)
    g->source_key = keep_text(&b, item->key, strlen(item->key));
  if (decoded && from_outside) {
    g->source_property = outside.property;
    g->from_exif_chunk = outside.exif_chunk;
  }
  if (!decoded || g->source_key == nullptr) {
    free(g->texts);
    free(g);
    return;
  }
  g->source_chunk = item->kind;
  g->after_image = item >= record->after_image.texts &&
                   item < record->after_image.texts + record->after_image.text_count;
  if (from_outside) {
    g->source_chunk = outside.chunk_kind;
    g->after_image = outside.after_image;
  }
  store->text_used += g->text_size;
  record->generation = g;
}
