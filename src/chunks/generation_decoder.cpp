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
  SETTING_TEXTS
};

decoder_kind find_source(const image_record &record, const text_item **found) {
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
  decoder_kind kind = find_source(*record, &item);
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
  uint64_t wanted = kind == API_GRAPH ? item->text_length
                    : kind == GENERATOR_JSON && strcmp(item->key, "Comment") != 0
                        ? 2 * item->text_length
                        : 2 * text_bytes(*record);
  wanted += GENERATION_TEXT_SLACK;
  if (wanted < capacity)
    capacity = wanted;
  g->texts = static_cast<char *>(malloc(capacity));
  if (g->texts == nullptr) {
    free(g);
    return;
  }
  g->text_capacity = capacity;
  generation_build b{g, &record->warnings, item, false, {}, 0};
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
  if (!decoded || g->source_key == nullptr) {
    free(g->texts);
    free(g);
    return;
  }
  g->source_chunk = item->kind;
  g->after_image = item >= record->after_image.texts &&
                   item < record->after_image.texts + record->after_image.text_count;
  store->text_used += g->text_size;
  record->generation = g;
}
