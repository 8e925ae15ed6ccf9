// The generators that write their settings as one JSON object under a key of
// their own (InvokeAI's invokeai_metadata and sd-metadata, Fooocus's parameters,
// SwarmUI's sui_image_params, NovelAI's Comment), and the one that writes one text
// chunk per setting (Easy Diffusion).
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "generation_building.h"

namespace {

// Pairs the build, which receives the kept texts, with the parsed document they come from, so that
// each reader takes one argument for both. It is passed by value, but doc is a reference: a
// json_source must not outlive the json_document local to the decode function that made it.
struct json_source {
  generation_build *b;
  const json_document &doc;
};

const char *text_of(json_source s, uint32_t object, const char *key) {
  return member_string(s.b, s.doc, object, key);
}

// strings_too is for writers that put numbers in quotes, such as "30" for 30. It is off by
// default; read_fooocus turns it on for its numbers.
const char *number_of(json_source s, uint32_t object, const char *key,
                      bool strings_too = false) {
  return member_number(s.b, s.doc, object, key, strings_too);
}

// A model named by a text or by an object with its name ("model_name" in older
// records, "name" in newer) and hash.
void model_of(json_source s, uint32_t object, const char *key, const char *role,
              const char *weight, const char **name_out, const char **hash_out) {
  // A missing key returns before the outputs are touched, so the fields behind name_out and
  // hash_out keep what they held.
  uint32_t value = json_member(s.doc, object, key);
  if (value == JSON_NO_TOKEN)
    return;
  // Both stay null for a value that is neither text nor object, and a model named by plain text
  // has no hash.
  const char *name = nullptr, *hash = nullptr;
  if (s.doc.tokens[value].type == JSON_STRING) {
    name = keep_json_string(s.b, s.doc, value);
  } else if (s.doc.tokens[value].type == JSON_OBJECT) {
    name = text_of(s, value, "name");
    if (name == nullptr)
      name = text_of(s, value, "model_name");
    hash = text_of(s, value, "hash");
  }
  // There are two ways out. With name_out the result goes to the caller's fields, hash_out must
  // then be given too, and role and weight are unused. Without it the model joins the record's
  // list through add_model.
  if (name_out != nullptr) {
    *name_out = name;
    *hash_out = hash;
  } else {
    add_model(s.b, role, name, hash, weight);
  }
}

// Expects token 0 to be an object, which decode_generator_json checks before it calls any reader.
void read_invokeai(json_source s, generation_record *g) {
  g->format = GENERATION_INVOKEAI;
  g->generator = "InvokeAI";
  g->generator_version = text_of(s, 0, "app_version");
  g->prompt = text_of(s, 0, "positive_prompt");
  g->negative_prompt = text_of(s, 0, "negative_prompt");
  g->seed = number_of(s, 0, "seed");
  g->steps = number_of(s, 0, "steps");
  g->cfg_scale = number_of(s, 0, "cfg_scale");
  g->width = number_of(s, 0, "width");
  g->height = number_of(s, 0, "height");
  g->scheduler = text_of(s, 0, "scheduler");
  // "strength" wins when both names are present; "denoising_strength" is looked up only if the
  // first gave nothing.
  g->denoise = number_of(s, 0, "strength");
  if (g->denoise == nullptr)
    g->denoise = number_of(s, 0, "denoising_strength");
  // The main model fills the record's own fields, so its role goes unused here; the VAE and the
  // refiner pass no outputs and are added to the model list instead.
  model_of(s, 0, "model", "checkpoint", nullptr, &g->model, &g->model_hash);
  model_of(s, 0, "vae", "vae", nullptr, nullptr, nullptr);
  model_of(s, 0, "refiner_model", "refiner", nullptr, nullptr, nullptr);
  uint32_t loras = json_member(s.doc, 0, "loras");
  // An array's first element is the token right behind it, and next leads past everything nested
  // in an element. With the array at token 40 and a first element filling 41 to 49, the walk goes
  // from 41 to 50. Stepping by one would land inside the first element.
  if (loras != JSON_NO_TOKEN && s.doc.tokens[loras].type == JSON_ARRAY)
    for (uint32_t i = 0, at = loras + 1; i < s.doc.tokens[loras].count;
         ++i, at = s.doc.tokens[at].next) {
      // The weight belongs to the list entry and stands beside the model object, not inside it.
      const char *weight = number_of(s, at, "weight");
      // The entry's model object is under "lora" or, failing that, "model". An entry where the key
      // found holds something other than an object adds no model.
      uint32_t lora = json_member(s.doc, at, "lora");
      if (lora == JSON_NO_TOKEN)
        lora = json_member(s.doc, at, "model");
      if (lora != JSON_NO_TOKEN && s.doc.tokens[lora].type == JSON_OBJECT) {
        const char *name = text_of(s, lora, "name");
        add_model(s.b, "lora", name != nullptr ? name : text_of(s, lora, "model_name"),
                  text_of(s, lora, "hash"), weight);
      }
    }
  add_setting(s.b, "generation_mode", text_of(s, 0, "generation_mode"), false);
}

// sd-metadata: the model at the top, the settings under "image"; the prompt a
// text or a list of weighted texts.
void read_sd_metadata(json_source s, generation_record *g) {
  g->format = GENERATION_SD_METADATA;
  g->generator = "InvokeAI";
  g->generator_version = text_of(s, 0, "app_version");
  // Name and hash of the model are read before "image" is looked for, so a record without that
  // object still keeps them and still counts as read.
  g->model = text_of(s, 0, "model_weights");
  g->model_hash = text_of(s, 0, "model_hash");
  uint32_t image = json_member(s.doc, 0, "image");
  if (image == JSON_NO_TOKEN || s.doc.tokens[image].type != JSON_OBJECT)
    return;
  uint32_t prompt = json_member(s.doc, image, "prompt");
  // Of a list of weighted texts only the first is used: [{"prompt": "a cat"}, {"prompt": "a dog"}]
  // gives "a cat". From here on prompt is the token of the text itself in both forms.
  if (prompt != JSON_NO_TOKEN && s.doc.tokens[prompt].type == JSON_ARRAY)
    prompt = json_member(s.doc, json_item(s.doc, prompt, 0), "prompt");
  g->prompt = keep_json_string(s.b, s.doc, prompt);
  // The negative prompt has no member of its own here but is part of the prompt text. The split
  // works on both fields through their addresses, so g->prompt has to be set first.
  split_bracketed_negative(s.b, &g->prompt, &g->negative_prompt);
  g->seed = number_of(s, image, "seed");
  g->steps = number_of(s, image, "steps");
  g->cfg_scale = number_of(s, image, "cfg_scale");
  g->width = number_of(s, image, "width");
  g->height = number_of(s, image, "height");
  g->sampler = text_of(s, image, "sampler");
  g->denoise = number_of(s, image, "strength");
  add_setting(s.b, "type", text_of(s, image, "type"), false);
}

// Fooocus: the seed is a text of digits; LoRAs are "lora_combined_N": "name : weight".
// Fooocus says so in a text of its own, or in the object's scheme or version.
bool is_fooocus(json_source s, const image_record &record) {
  // A text chunk with this key settles it, whatever the JSON says.
  if (find_text(record, "fooocus_scheme") != nullptr)
    return true;
  uint32_t scheme = json_member(s.doc, 0, "metadata_scheme");
  // The version only has to begin with "Fooocus", so a number may follow the name. The token check
  // must come before the indexing, and the length check before memcmp, which would otherwise read
  // past a shorter text.
  uint32_t version = json_member(s.doc, 0, "version");
  return json_string_is(s.doc, scheme, "fooocus") ||
         (version != JSON_NO_TOKEN && s.doc.tokens[version].type == JSON_STRING &&
          s.doc.tokens[version].length >= 7 &&
          memcmp(s.doc.text + s.doc.tokens[version].start, "Fooocus", 7) == 0);
}

void read_fooocus(json_source s, generation_record *g) {
  g->format = GENERATION_FOOOCUS;
  g->generator = "Fooocus";
  g->generator_version = text_of(s, 0, "version");
  g->prompt = text_of(s, 0, "prompt");
  g->negative_prompt = text_of(s, 0, "negative_prompt");
  // Numbers are accepted in quotes throughout this format, hence the true on each of these calls.
  g->seed = number_of(s, 0, "seed", true);
  g->steps = number_of(s, 0, "steps", true);
  g->cfg_scale = number_of(s, 0, "guidance_scale", true);
  g->sampler = text_of(s, 0, "sampler");
  g->scheduler = text_of(s, 0, "scheduler");
  g->model = text_of(s, 0, "base_model");
  g->model_hash = text_of(s, 0, "base_model_hash");
  // The word "None" stands for no refiner and must not become a model of that name.
  const char *refiner = text_of(s, 0, "refiner_model");
  if (refiner != nullptr && strcmp(refiner, "None") != 0)
    add_model(s.b, "refiner", refiner, text_of(s, 0, "refiner_model_hash"), nullptr);
  const char *resolution = text_of(s, 0, "resolution"); // "(1024, 1024)"
  // For "(1024, 1024)" the comma is at 5 and the bracket at 11: the width gets 5 - 0 - 1 = 4
  // characters, the height 11 - 5 - 1 = 5, its leading space included. The comma has to come
  // before the bracket, or the height's length would be negative and turn huge as a size_t.
  if (resolution != nullptr && resolution[0] == '(') {
    const char *comma = strchr(resolution, ',');
    const char *close = strchr(resolution, ')');
    if (comma != nullptr && close != nullptr && comma < close) {
      g->width = keep_number(s.b, resolution + 1, (size_t)(comma - resolution - 1),
                             "resolution");
      g->height = keep_number(s.b, comma + 1, (size_t)(close - comma - 1), "resolution");
    }
  }
  // Walks the members of the root object: the first key is token 1, each value follows its key,
  // and the value's next is the following key. With a plain text at token 2 the second key is
  // token 3.
  uint32_t at = 1;
  for (uint32_t i = 0; i < s.doc.tokens[0].count; ++i, at = s.doc.tokens[at + 1].next) {
    // The length must exceed 5, so a key needs something after "lora_"; the number at its end is
    // not read.
    if (!(s.doc.tokens[at].length > 5 &&
          memcmp(s.doc.text + s.doc.tokens[at].start, "lora_", 5) == 0))
      continue;
    const char *lora = keep_json_string(s.b, s.doc, at + 1);
    // The first " : " divides name from weight: "detail : 0.5" gives "detail" and, three
    // characters after the separator's start, "0.5". A value without a separator is skipped.
    const char *separator = lora != nullptr ? strstr(lora, " : ") : nullptr;
    if (separator == nullptr)
      continue;
    add_model(s.b, "lora", keep_text(s.b, lora, (size_t)(separator - lora)), nullptr,
              keep_number(s.b, separator + 3, strlen(separator + 3), "LoRA weight"));
  }
  for (const char *key : {"performance", "styles", "adm_guidance"})
    add_setting(s.b, key, text_of(s, 0, key), false);
  // The last argument of add_setting is true where the value was read as a number, false where it
  // is text.
  add_setting(s.b, "sharpness", number_of(s, 0, "sharpness", true), true);
}

// params is the token of the object under "sui_image_params", so the lookups start there and not
// at the root.
void read_swarmui(json_source s, generation_record *g, uint32_t params) {
  g->format = GENERATION_SWARMUI;
  g->generator = "SwarmUI";
  g->generator_version = text_of(s, params, "swarm_version");
  g->prompt = text_of(s, params, "prompt");
  g->negative_prompt = text_of(s, params, "negativeprompt");
  g->seed = number_of(s, params, "seed");
  g->steps = number_of(s, params, "steps");
  g->cfg_scale = number_of(s, params, "cfgscale");
  g->width = number_of(s, params, "width");
  g->height = number_of(s, params, "height");
  g->sampler = text_of(s, params, "sampler");
  g->scheduler = text_of(s, params, "scheduler");
  g->model = text_of(s, params, "model");
  g->denoise = number_of(s, params, "initimagecreativity");
  model_of(s, params, "vae", "vae", nullptr, nullptr, nullptr);
  model_of(s, params, "refinermodel", "refiner", nullptr, nullptr, nullptr);
  uint32_t loras = json_member(s.doc, params, "loras");
  // Names and weights are in two arrays matched by position; weights without a list of names are
  // ignored.
  uint32_t weights = json_member(s.doc, params, "loraweights");
  if (loras == JSON_NO_TOKEN || s.doc.tokens[loras].type != JSON_ARRAY)
    return;
  bool weighted = weights != JSON_NO_TOKEN && s.doc.tokens[weights].type == JSON_ARRAY;
  // weight holds JSON_NO_TOKEN when there is no array of weights. It may only be used as an index
  // where has_weight is true.
  uint32_t lora = loras + 1, weight = weighted ? weights + 1 : JSON_NO_TOKEN;
  // Side by side through both arrays, no further than the models kept.
  for (uint32_t i = 0;
       i < s.doc.tokens[loras].count && s.b->record->model_count <= MAX_GENERATION_MODELS;
       ++i, lora = s.doc.tokens[lora].next) {
    // The weights may run out before the names: with three LoRAs and two weights the third is
    // added with a null weight.
    bool has_weight = weighted && i < s.doc.tokens[weights].count;
    add_model(s.b, "lora", keep_json_string(s.b, s.doc, lora), nullptr,
              has_weight ? keep_json_number(s.b, s.doc, weight, "loraweights", true)
                         : nullptr);
    // Moves on only after a weight was used, so that the index is not followed beyond the end of
    // the array.
    if (has_weight)
      weight = s.doc.tokens[weight].next;
  }
}

// NovelAI: the Comment's JSON has the settings, "uc" the negative prompt; the
// prompt is the Description, the model the Source.
void read_novelai(json_source s, generation_record *g, const image_record &record) {
  g->format = GENERATION_NOVELAI;
  g->generator = "NovelAI";
  g->prompt = text_of(s, 0, "prompt");
  // The Description text replaces the JSON's "prompt" when there is one; the JSON's stays as the
  // fallback.
  const text_item *description = find_text(record, "Description");
  if (description != nullptr)
    g->prompt = keep_text(s.b, description->text, description->text_length);
  // Without a Source text the model is left as it was, since nothing in the JSON is read for it.
  const text_item *source = find_text(record, "Source");
  if (source != nullptr)
    g->model = keep_text(s.b, source->text, source->text_length);
  g->negative_prompt = text_of(s, 0, "uc");
  g->seed = number_of(s, 0, "seed");
  g->steps = number_of(s, 0, "steps");
  g->cfg_scale = number_of(s, 0, "scale");
  g->width = number_of(s, 0, "width");
  g->height = number_of(s, 0, "height");
  g->sampler = text_of(s, 0, "sampler");
  g->scheduler = text_of(s, 0, "noise_schedule");
  g->denoise = number_of(s, 0, "strength");
  // Settings with no field of their own in the record are kept under the names the JSON gives
  // them.
  for (const char *key : {"cfg_rescale", "uncond_scale", "noise", "n_samples"})
    add_setting(s.b, key, number_of(s, 0, key), true);
}

} // namespace

bool decode_generator_json(generation_build *b, text_store *store,
                           const image_record &record) {
  const text_item &item = *b->item;
  json_document doc;
  json_token *tokens;
  // After a failed read there is nothing to free here; after a successful one the tokens belong to
  // this function.
  if (!read_generation_json(b, store, item.text, item.text_length, &doc, &tokens))
    return false;
  // The readers look up members of token 0, so a root that is an array or a single value must not
  // reach them.
  bool read = doc.tokens[0].type == JSON_OBJECT;
  json_source s{b, doc};
  generation_record *g = b->record;
  if (!read) {
    generation_warning(b, WARNING_MALFORMED, "no JSON object; not decoded");
  } else if (strcmp(item.key, "invokeai_metadata") == 0) {
    read_invokeai(s, g);
  } else if (strcmp(item.key, "sd-metadata") == 0) {
    read_sd_metadata(s, g);
  } else if (strcmp(item.key, "Comment") == 0) {
    // This reader also needs the whole record, because prompt and model may be in other text
    // chunks.
    read_novelai(s, g, record);
  } else {
    // The remaining keys are told apart by content. SwarmUI's object is tested first, so
    // "parameters" holding "sui_image_params" is read as SwarmUI's and is_fooocus is not asked.
    uint32_t params = json_member(doc, 0, "sui_image_params");
    if (params != JSON_NO_TOKEN && doc.tokens[params].type == JSON_OBJECT)
      read_swarmui(s, g, params);
    else if (strcmp(item.key, "parameters") == 0 && is_fooocus(s, record))
      read_fooocus(s, g);
    else
      read = false; // a JSON object of some other writer's
  }
  // Every path after a successful read comes through here. A return added in a branch above would
  // leak the tokens.
  free(tokens);
  return read;
}

// Draw Things: "c" the prompt, "uc" the negative prompt, "scale" the CFG scale,
// "size" the width and height as "WxH"; its other scalar members are settings.
bool decode_draw_things(generation_build *b, text_store *store,
                        const char *creator_tool) {
  const text_item &item = *b->item;
  json_document doc;
  json_token *tokens;
  if (!read_generation_json(b, store, item.text, item.text_length, &doc, &tokens))
    return false;
  json_source s{b, doc};
  uint32_t prompt = json_member(doc, 0, "c");
  // The shape is told by its prompt and one setting of its own names.
  bool read = doc.tokens[0].type == JSON_OBJECT && prompt != JSON_NO_TOKEN &&
              doc.tokens[prompt].type == JSON_STRING &&
              (json_member(doc, 0, "steps") != JSON_NO_TOKEN ||
               json_member(doc, 0, "seed") != JSON_NO_TOKEN ||
               json_member(doc, 0, "sampler") != JSON_NO_TOKEN);
  // This function sets no field of the record before this test, so a JSON text of another shape
  // leaves no Draw Things format behind.
  if (!read) {
    free(tokens);
    return false;
  }
  generation_record *g = b->record;
  g->format = GENERATION_DRAW_THINGS;
  // The format follows from the JSON's shape alone, but the generator is named only if the creator
  // tool begins with these 11 characters; a version may follow them.
  if (creator_tool != nullptr && strncmp(creator_tool, "Draw Things", 11) == 0)
    g->generator = "Draw Things";
  g->prompt = keep_json_string(b, doc, prompt);
  g->negative_prompt = text_of(s, 0, "uc");
  g->seed = number_of(s, 0, "seed");
  g->steps = number_of(s, 0, "steps");
  g->cfg_scale = number_of(s, 0, "scale");
  g->sampler = text_of(s, 0, "sampler");
  g->model = text_of(s, 0, "model");
  // Compared as text, so just the spellings "1" and "1.0" count as full strength and leave denoise
  // unset.
  const char *strength = number_of(s, 0, "strength");
  if (strength != nullptr && strcmp(strength, "1") != 0 && strcmp(strength, "1.0") != 0)
    g->denoise = strength;                  // below 1, image to image
  const char *size = text_of(s, 0, "size"); // "1024x768"
  // In "1024x768" the x is at 4, so the width is the 4 characters before it and the height the
  // rest, "768".
  const char *by = size != nullptr ? strchr(size, 'x') : nullptr;
  if (by != nullptr) { // both or neither
    const char *width = keep_number(b, size, (size_t)(by - size), "size");
    const char *height =
        width != nullptr ? keep_number(b, by + 1, strlen(by + 1), "size") : nullptr;
    // A null height also covers a width that could not be kept, because the height is tried only
    // after the width succeeded. The record never gets half a size from here.
    if (height != nullptr) {
      g->width = width;
      g->height = height;
    }
  }
  // The keys already read above. One that gets a field there must be listed here as well, or it
  // would appear a second time as a setting.
  static const char *const core[] = {"c",       "uc",    "seed",     "steps", "scale",
                                     "sampler", "model", "strength", "size"};
  uint32_t at = 1;
  for (uint32_t i = 0; i < doc.tokens[0].count; ++i, at = doc.tokens[at + 1].next) {
    // Only texts and numbers become settings. Other values are stepped over whole, since the walk
    // goes on by the value's next.
    json_type type = doc.tokens[at + 1].type;
    if (type != JSON_STRING && type != JSON_NUMBER)
      continue;
    // The key is compared in place in the document, so a key from the list is never kept
    // needlessly.
    bool taken = false;
    for (const char *key : core)
      taken = taken || json_string_is(doc, at, key);
    if (taken)
      continue;
    const char *key = keep_json_string(b, doc, at);
    if (key == nullptr)
      continue;
    // A number is taken from its own characters in the document, a text through keep_json_string;
    // the flag tells add_setting which it was.
    add_setting(b, key,
                type == JSON_NUMBER ? keep_number(b, doc.text + doc.tokens[at + 1].start,
                                                  doc.tokens[at + 1].length, key)
                                    : keep_json_string(b, doc, at + 1),
                type == JSON_NUMBER);
  }
  free(tokens);
  return true;
}

// Easy Diffusion: one text per setting, "prompt" a text and not a graph.
bool decode_setting_texts(generation_build *b, const image_record &record) {
  // There is no test of the shape here and the result is true even if no text is found, so the
  // caller must have recognised the format beforehand.
  generation_record *g = b->record;
  g->format = GENERATION_EASY_DIFFUSION;
  g->generator = "Easy Diffusion";
  // Ties a text's key to the address of the record field it fills; number chooses between
  // keep_number and keep_text.
  struct key_field {
    const char *key;
    const char **field;
    bool number;
  };
  // Built anew on each call because it holds addresses inside this record; it could not be shared
  // between calls as a static table.
  const key_field fields[] = {
      {"prompt", &g->prompt, false},
      {"negative_prompt", &g->negative_prompt, false},
      {"seed", &g->seed, true},
      {"num_inference_steps", &g->steps, true},
      {"guidance_scale", &g->cfg_scale, true},
      {"width", &g->width, true},
      {"height", &g->height, true},
      {"sampler_name", &g->sampler, false},
      {"use_stable_diffusion_model", &g->model, false},
      {"prompt_strength", &g->denoise, true},
  };
  for (const key_field &f : fields) {
    // A setting without a text leaves its field as it was.
    const text_item *item = find_text(record, f.key);
    if (item == nullptr)
      continue;
    *f.field = f.number ? keep_number(b, item->text, item->text_length, f.key)
                        : keep_text(b, item->text, item->text_length);
  }
  // An empty text means no VAE, and likewise no LoRA below, so neither adds a nameless model.
  const text_item *vae = find_text(record, "use_vae_model");
  if (vae != nullptr && vae->text_length > 0)
    add_model(b, "vae", keep_text(b, vae->text, vae->text_length), nullptr, nullptr);
  const text_item *lora = find_text(record, "use_lora_model");
  if (lora != nullptr && lora->text_length > 0) {
    // The alpha is looked up only when there is a LoRA to carry it as its weight; without one it
    // is dropped.
    const text_item *alpha = find_text(record, "lora_alpha");
    add_model(b, "lora", keep_text(b, lora->text, lora->text_length), nullptr,
              alpha != nullptr
                  ? keep_number(b, alpha->text, alpha->text_length, "lora_alpha")
                  : nullptr);
  }
  return true;
}
