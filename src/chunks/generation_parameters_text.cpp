// The "parameters" text of the web interfaces that write their settings as
// lines: the prompt, "Negative prompt: " and its lines, then one line of
// "Key: value" pairs between commas, beginning with "Steps: ". A value with a
// comma, a colon or a newline in it is quoted as a JSON string; "Hashes" is a
// JSON object. The older command line ("Dream") is read here too.
#include <cstdio>
#include <cstring>

#include "generation_building.h"

namespace {

// Matched with its colon and space and only at the start of a line, so the same word in the middle
// of a prompt line does not count as settings.
constexpr char SETTINGS_START[] = "Steps: ";
constexpr char NEGATIVE_START[] = "Negative prompt: ";
// Sizes the array on the stack of decode_parameters_text. A line with more pairs keeps its first
// 96.
constexpr size_t MAX_PAIRS = 96;
constexpr size_t MAX_NAME_LENGTH = 256; // of a LoRA or an embedding named in a hash list

// Points into the text being decoded and has no NUL of its own, so strlen or strchr must not be
// used on it. It lives no longer than that text; the keep_ functions make the strings that go into
// the record.
struct span {
  const char *text;
  size_t length;
};

// The length is compared first, so the key "Model hash" is not taken for "Model" and memcmp stays
// within the span.
bool span_is(span s, const char *word) {
  return s.length == strlen(word) && memcmp(s.text, word, s.length) == 0;
}

// Needs end at or after text: the difference is cast to an unsigned type, and a negative one would
// pass as a huge length.
bool starts_with(const char *text, const char *end, const char *prefix) {
  size_t length = strlen(prefix);
  return (size_t)(end - text) >= length && memcmp(text, prefix, length) == 0;
}

// The start of the last line that begins with SETTINGS_START, or null.
const char *settings_line(const char *text, const char *end) {
  const char *found = nullptr;
  // Goes through to the end instead of stopping at the first match, because a prompt may itself
  // hold a line that begins with "Steps: "; the later line wins.
  for (const char *line = text; line < end;) {
    if (starts_with(line, end, SETTINGS_START))
      found = line;
    const char *newline = static_cast<const char *>(memchr(line, '\n', end - line));
    if (newline == nullptr)
      break;
    line = newline + 1;
  }
  return found;
}

// For a flag without a value, key and value cover the same characters.
struct pair {
  span key;
  span value;  // as stored, without the quotes of a quoted value
  bool quoted; // a JSON string: value holds it with its quotes
};

// A quoted value's end: the closing quote, past backslashed characters.
const char *quoted_end(const char *at, const char *end) {
  // Expects at on the opening quote and steps over it. The result is one past the closing quote,
  // so result minus start counts both quotes.
  for (++at; at < end; ++at) {
    // The character after a backslash is skipped unseen, so \" does not close the string. A
    // backslash at the very end moves at beyond end, which ends the loop with null.
    if (*at == '\\')
      ++at;
    else if (*at == '"')
      return at + 1;
  }
  return nullptr;
}

// A JSON object's end, its strings' braces aside; null when it does not close.
const char *object_end(const char *at, const char *end) {
  uint32_t depth = 0;
  for (; at < end; ++at) {
    if (*at == '"') {
      at = quoted_end(at, end);
      if (at == nullptr)
        return nullptr;
      // quoted_end returned the place after the quote, and the loop's own ++at would pass over one
      // character too many without this step back.
      --at;
    } else if (*at == '{') {
      ++depth;
    } else if (*at == '}' && depth > 0 && --depth == 0) {
      // In {"a":{"b":"}"}} the depth goes 1, 2, the brace inside the string is skipped with its
      // string, then 1, and the last brace brings it to 0.
      return at + 1;
    } else if (depth > JSON_MAX_DEPTH) {
      return nullptr;
    }
  }
  return nullptr;
}

// The pairs of the settings line; false when the line is none.
bool read_pairs(const char *at, const char *end, pair *pairs, size_t *count) {
  *count = 0;
  // For "Steps: 20, Size: 512x768" the first round stores Steps with 20 and leaves at on the
  // comma; the second skips the comma and space, stores Size with 512x768 and reaches end.
  while (at < end) {
    // Consumes the separator the round before stopped at, and any run of empty items, so ", ,"
    // yields no pair.
    while (at < end && (*at == ' ' || *at == ','))
      ++at;
    if (at == end)
      break;
    const char *colon = static_cast<const char *>(memchr(at, ':', end - at));
    const char *comma = static_cast<const char *>(memchr(at, ',', end - at));
    // A comma before the next colon means that the colon belongs to a later item: in "Tiling,
    // Seed: 5" the item Tiling ends at its comma and has no value.
    if (colon == nullptr || (comma != nullptr && comma < colon)) {
      // A flag without a value: kept as its own key.
      const char *stop = comma != nullptr ? comma : end;
      if (*count < MAX_PAIRS)
        pairs[(*count)++] =
            pair{{at, (size_t)(stop - at)}, {at, (size_t)(stop - at)}, false};
      at = stop;
      continue;
    }
    pair p{{at, (size_t)(colon - at)}, {nullptr, 0}, false};
    const char *value = colon + 1;
    while (value < end && *value == ' ')
      ++value;
    const char *stop;
    // A quoted or braced value may hold commas, so its end is found by its own syntax and not by
    // the next comma.
    if (value < end && *value == '"') {
      stop = quoted_end(value, end);
      p.quoted = stop != nullptr;
    } else if (value < end && *value == '{') {
      stop = object_end(value, end);
    } else {
      stop = nullptr;
    }
    // Reached by plain values and by a quote or brace that never closes. Both end at the next
    // comma, so a broken value does not swallow the rest of the line. Clearing quoted keeps
    // pair_text from decoding such a value as JSON.
    if (stop == nullptr) {
      stop = static_cast<const char *>(memchr(value, ',', end - value));
      if (stop == nullptr)
        stop = end;
      p.quoted = false;
    }
    p.value = span{value, (size_t)(stop - value)};
    while (p.value.length > 0 && p.value.text[p.value.length - 1] == ' ')
      --p.value.length;
    // A full array ends the reading; what was gathered so far still counts as success.
    if (*count == MAX_PAIRS)
      return *count > 0;
    pairs[(*count)++] = p;
    // Stays on the comma, which the next round skips. Other text between a closing quote and the
    // comma is read as an item of its own.
    at = stop;
  }
  return *count > 0;
}

// A pair's value as a text: a quoted one decoded as the JSON string it is.
const char *pair_text(generation_build *b, const pair &p) {
  if (!p.quoted)
    return keep_trimmed(b, p.value.text, p.value.length);
  // One token is enough, since a quoted value is a single JSON string. If it does not parse, the
  // stored text is kept with its quotes.
  json_token token[1];
  json_document doc;
  if (read_json(&doc, p.value.text, p.value.length, token, 1) != JSON_READ_OK)
    return keep_text(b, p.value.text, p.value.length);
  return keep_json_string(b, doc, 0);
}

// "name: hash, name: hash": each name's hash, to the model of that name and role.
void take_hash_list(generation_build *b, const char *list, const char *role) {
  generation_record *g = b->record;
  for (const char *at = list; *at != '\0';) {
    while (*at == ' ' || *at == ',')
      ++at;
    // The name runs to the next colon. A rest without a colon has no hash and ends the reading.
    const char *colon = strchr(at, ':');
    if (colon == nullptr)
      break;
    const char *stop = strchr(colon, ',');
    if (stop == nullptr)
      stop = colon + strlen(colon);
    size_t name_length = (size_t)(colon - at);
    const char *hash = keep_trimmed(b, colon + 1, (size_t)(stop - colon - 1));
    bool found = false;
    // Does not stop at the first match: if the same name is listed twice in this role, both
    // entries get the hash.
    for (size_t i = 0; i < g->model_count && i < MAX_GENERATION_MODELS; ++i) {
      generation_model &m = g->models[i];
      if (strcmp(m.role, role) == 0 && strlen(m.name) == name_length &&
          memcmp(m.name, at, name_length) == 0) {
        m.hash = hash;
        found = true;
      }
    }
    // A hash without a known model becomes a model of its own. Models named elsewhere must
    // therefore be added before the hash lists are read, or they would be listed twice. An empty
    // name, or one of 256 bytes or more, adds nothing.
    if (!found && name_length > 0 && name_length < MAX_NAME_LENGTH)
      add_model(b, role, keep_text(b, at, name_length), hash, nullptr);
    at = stop;
  }
}

// The adapters a prompt names, "<lora:name:weight>", with their weights.
void take_prompt_adapters(generation_build *b, const char *prompt) {
  if (prompt == nullptr)
    return;
  // The search resumes one character on, not after the tag, so in "<<lora:x:1>" the second bracket
  // is still tried.
  for (const char *at = strchr(prompt, '<'); at != nullptr; at = strchr(at + 1, '<')) {
    // Both prefixes are six characters long, and both kinds are recorded under the role "lora".
    size_t prefix =
        strncmp(at, "<lora:", 6) == 0 || strncmp(at, "<lyco:", 6) == 0 ? 6 : 0;
    if (prefix == 0)
      continue;
    // Without a '>' from here on, no later tag can close either, so the search ends.
    const char *close = strchr(at, '>');
    if (close == nullptr)
      break;
    const char *name = at + prefix;
    const char *colon = static_cast<const char *>(memchr(name, ':', close - name));
    const char *name_end = colon != nullptr ? colon : close;
    const char *weight = nullptr;
    if (colon != nullptr) {
      // Only the first number counts: "<lora:style:0.8:0.6>" gives the name style and the weight
      // 0.8. "<lora:style>" has no colon after the name and leaves the weight null.
      const char *weight_end =
          static_cast<const char *>(memchr(colon + 1, ':', close - colon - 1));
      if (weight_end == nullptr)
        weight_end = close;
      weight = keep_number(b, colon + 1, (size_t)(weight_end - colon - 1), "LoRA weight");
    }
    if (name_end > name)
      add_model(b, "lora", keep_text(b, name, (size_t)(name_end - name)), nullptr,
                weight);
  }
}

// "Hashes: {...}": the model's, the VAE's, and "lora:NAME" and "embed:NAME".
void take_hash_object(generation_build *b, const pair &p) {
  // Each member takes a token for its key and one for its value, hence the factor of two.
  json_token tokens[2 * MAX_GENERATION_MODELS + 8];
  json_document doc;
  json_fault fault = read_json(&doc, p.value.text, p.value.length, tokens,
                               sizeof tokens / sizeof tokens[0]);
  // Valid JSON of another type is reported like a syntax error, because the loop below takes
  // tokens[0].count as the number of members.
  if (fault == JSON_READ_OK && tokens[0].type != JSON_OBJECT)
    fault = JSON_SYNTAX;
  if (fault != JSON_READ_OK) {
    generation_warning(b, WARNING_MALFORMED, "Hashes: %s", json_fault_text(fault));
    return;
  }
  generation_record *g = b->record;
  uint32_t at = 1;
  // at is the key's token and at + 1 its value's. Going on from the value's next passes over
  // whatever a nested value holds; with plain strings the keys are at 1, 3, 5.
  for (uint32_t i = 0; i < tokens[0].count; ++i, at = tokens[at + 1].next) {
    const char *key = keep_json_string(b, doc, at);
    const char *hash = keep_json_string(b, doc, at + 1);
    if (key == nullptr || hash == nullptr)
      continue;
    if (strcmp(key, "model") == 0) {
      // The "Model hash" pair was read before this object and takes precedence.
      if (g->model_hash == nullptr)
        g->model_hash = hash;
    } else if (strncmp(key, "lora:", 5) == 0) {
      char list[MAX_NAME_LENGTH + 80];
      // Written back in the form of a one-entry list, so that matching a known model or adding a
      // new one happens in take_hash_list alone.
      snprintf(list, sizeof list, "%s: %s", key + 5, hash);
      take_hash_list(b, list, "lora");
    } else if (strncmp(key, "embed:", 6) == 0) {
      char list[MAX_NAME_LENGTH + 80];
      snprintf(list, sizeof list, "%s: %s", key + 6, hash);
      take_hash_list(b, list, "embedding");
    } else if (strcmp(key, "vae") == 0) {
      bool found = false;
      // A hash that came with the "VAE hash" pair stays. With no VAE among the models, the hash is
      // kept as a setting instead.
      for (size_t m = 0; m < g->model_count && m < MAX_GENERATION_MODELS; ++m)
        if (strcmp(g->models[m].role, "vae") == 0) {
          if (g->models[m].hash == nullptr)
            g->models[m].hash = hash;
          found = true;
        }
      if (!found)
        add_setting(b, "VAE hash", hash, false);
    } else {
      add_setting(b, key, hash, false);
    }
  }
}

// "512x768" into the width and height.
void take_size(generation_build *b, const char *size, const char **width,
               const char **height) {
  // Splits at the first x: "512x768" gives 512 and 768. A null text or one without an x leaves
  // width and height as they were.
  const char *x = size != nullptr ? strchr(size, 'x') : nullptr;
  if (x == nullptr)
    return;
  *width = keep_number(b, size, (size_t)(x - size), "Size");
  *height = keep_number(b, x + 1, strlen(x + 1), "Size");
}

// "name [hash]" of a refiner or a hires checkpoint.
void take_named_model(generation_build *b, const char *role, const char *text) {
  // The last bracket is taken, so "name [a] [1f]" gives the name "name [a]" and the hash 1f. Text
  // that starts with its only bracket would leave no name, so it is kept whole.
  const char *bracket = text != nullptr ? strrchr(text, '[') : nullptr;
  if (bracket == nullptr || bracket == text) {
    add_model(b, role, text, nullptr, nullptr);
    return;
  }
  // When the bracket does not close, the name is still cut before it and the hash stays null.
  const char *close = strchr(bracket, ']');
  add_model(b, role, keep_trimmed(b, text, (size_t)(bracket - text)),
            close != nullptr ? keep_text(b, bracket + 1, (size_t)(close - bracket - 1))
                             : nullptr,
            nullptr);
}

// Hands over the value as stored, without the JSON decoding that pair_text does.
const char *pair_number(generation_build *b, const pair &p, const char *what) {
  return keep_number(b, p.value.text, p.value.length, what);
}

void add_prompt(generation_pass *pass, const char *text, bool negative) {
  if (text == nullptr)
    return;
  if (pass->prompt_count < MAX_PASS_PROMPTS)
    pass->prompts[pass->prompt_count] = generation_prompt{text, negative, false, {}};
  // Counts prompts that found no room too, so prompt_count can exceed MAX_PASS_PROMPTS and a loop
  // over prompts must be bounded by both.
  ++pass->prompt_count;
}

} // namespace

bool decode_parameters_text(generation_build *b, const char *text, size_t length) {
  const char *end = text + length;
  const char *settings = settings_line(text, end);
  // This return and the one after read_pairs come before the record is touched, so a text that is
  // not of this format leaves it unchanged.
  if (settings == nullptr)
    return false;
  // Only this one line is read for settings; lines after it are ignored.
  const char *line_end =
      static_cast<const char *>(memchr(settings, '\n', (size_t)(end - settings)));
  if (line_end == nullptr)
    line_end = end;
  pair pairs[MAX_PAIRS];
  size_t count;
  if (!read_pairs(settings, line_end, pairs, &count))
    return false;
  generation_record *g = b->record;
  g->format = GENERATION_PARAMETERS_TEXT;

  // The prompt, up to the negative prompt's line.
  const char *negative = nullptr;
  // The first matching line wins, and the search stops at the settings line.
  for (const char *line = text; line < settings;) {
    if (starts_with(line, settings, NEGATIVE_START)) {
      negative = line;
      break;
    }
    const char *newline =
        static_cast<const char *>(memchr(line, '\n', (size_t)(settings - line)));
    if (newline == nullptr)
      break;
    line = newline + 1;
  }
  const char *prompt_end = negative != nullptr ? negative : settings;
  g->prompt = keep_trimmed(b, text, (size_t)(prompt_end - text));
  if (negative != nullptr) {
    // sizeof counts the NUL, so 18 - 1 steps over the 17 characters of the prefix. The negative
    // prompt then runs over as many lines as there are before the settings.
    const char *from = negative + sizeof NEGATIVE_START - 1;
    g->negative_prompt = keep_trimmed(b, from, (size_t)(settings - from));
  }
  // Has to run before the hash lists, which look for these adapters by name.
  take_prompt_adapters(b, g->prompt);

  // Held back until all pairs are seen, since the keys may come in any order: the VAE's hash may
  // stand before its name.
  const char *version = nullptr, *app = nullptr, *hires_steps = nullptr;
  const char *hires_upscale = nullptr, *hires_sampler = nullptr, *hires_width = nullptr,
             *hires_height = nullptr, *hires_scheduler = nullptr, *hires_cfg = nullptr;
  const char *lora_hashes = nullptr, *ti_hashes = nullptr, *vae = nullptr,
             *vae_hash = nullptr;
  bool hires = false;
  // When a key is repeated, the later pair overwrites the field.
  for (size_t i = 0; i < count; ++i) {
    const pair &p = pairs[i];
    span k = p.key;
    if (span_is(k, "Steps"))
      g->steps = pair_number(b, p, "Steps");
    else if (span_is(k, "Sampler"))
      g->sampler = pair_text(b, p);
    else if (span_is(k, "Schedule type"))
      g->scheduler = pair_text(b, p);
    else if (span_is(k, "CFG scale"))
      g->cfg_scale = pair_number(b, p, "CFG scale");
    else if (span_is(k, "Seed"))
      g->seed = pair_number(b, p, "Seed");
    else if (span_is(k, "Size"))
      take_size(b, pair_text(b, p), &g->width, &g->height);
    else if (span_is(k, "Model"))
      g->model = pair_text(b, p);
    else if (span_is(k, "Model hash"))
      g->model_hash = pair_text(b, p);
    else if (span_is(k, "Denoising strength"))
      g->denoise = pair_number(b, p, "Denoising strength");
    else if (span_is(k, "Version"))
      version = pair_text(b, p);
    else if (span_is(k, "App"))
      app = pair_text(b, p);
    else if (span_is(k, "VAE"))
      vae = pair_text(b, p);
    else if (span_is(k, "VAE hash"))
      vae_hash = pair_text(b, p);
    else if (span_is(k, "Lora hashes"))
      lora_hashes = pair_text(b, p);
    else if (span_is(k, "TI hashes"))
      ti_hashes = pair_text(b, p);
    else if (span_is(k, "Hires steps"))
      hires = true, hires_steps = pair_number(b, p, "Hires steps");
    else if (span_is(k, "Hires upscale"))
      hires = true, hires_upscale = pair_number(b, p, "Hires upscale");
    else if (span_is(k, "Hires sampler"))
      hires_sampler = pair_text(b, p);
    else if (span_is(k, "Hires schedule type"))
      hires_scheduler = pair_text(b, p);
    else if (span_is(k, "Hires CFG Scale"))
      hires_cfg = pair_number(b, p, "Hires CFG Scale");
    else if (span_is(k, "Hires resize-1"))
      hires_width = pair_number(b, p, "Hires resize-1");
    else if (span_is(k, "Hires resize-2"))
      hires_height = pair_number(b, p, "Hires resize-2");
    else if (span_is(k, "Refiner"))
      take_named_model(b, "refiner", pair_text(b, p));
    else if (span_is(k, "Hires checkpoint"))
      take_named_model(b, "checkpoint", pair_text(b, p));
    else if (!span_is(k, "Hashes")) {
      // A key such as "Hires prompt", which the chain above does not name, also shows that there
      // was a hires pass.
      hires = hires || starts_with(k.text, k.text + k.length, "Hires ");
      // A key the reader does not know is a text whatever it holds, so that it
      // has one type in every record.
      add_setting(b, keep_text(b, k.text, k.length), pair_text(b, p), false);
    }
  }
  // Added before the "Hashes" object is read, so that its "vae" entry finds this model.
  if (vae != nullptr)
    add_model(b, "vae", vae, vae_hash, nullptr);
  if (lora_hashes != nullptr)
    take_hash_list(b, lora_hashes, "lora");
  if (ti_hashes != nullptr)
    take_hash_list(b, ti_hashes, "embedding");
  // Read in a second round over the pairs, because its entries are matched against the models and
  // hashes that the other pairs supply.
  for (size_t i = 0; i < count; ++i)
    if (span_is(pairs[i].key, "Hashes"))
      take_hash_object(b, pairs[i]);

  // An explicit "App" wins. Otherwise the form of the version decides: an f before a digit is
  // Forge, a v before a digit AUTOMATIC1111. Any other form leaves the generator as it was, though
  // the version is still stored.
  if (app != nullptr)
    g->generator = app;
  else if (version != nullptr && strncmp(version, "Fooocus", 7) == 0)
    g->generator = "Fooocus";
  else if (version != nullptr && version[0] == 'f' && version[1] >= '0' &&
           version[1] <= '9')
    g->generator = "Forge";
  else if (version != nullptr && version[0] == 'v' && version[1] >= '0' &&
           version[1] <= '9')
    g->generator = "AUTOMATIC1111";
  g->generator_version = version;

  if (hires) { // the first pass, then the hires pass that refines its latent
    generation_pass &base = g->passes[g->pass_count++];
    base.kind = "base";
    add_prompt(&base, g->prompt, false);
    add_prompt(&base, g->negative_prompt, true);
    base.seed = g->seed;
    base.steps = g->steps;
    base.cfg_scale = g->cfg_scale;
    base.sampler = g->sampler;
    base.scheduler = g->scheduler;
    base.width = g->width;
    base.height = g->height;
    base.model = g->model;
    base.traced = true;
    generation_pass &second = g->passes[g->pass_count++];
    second.kind = "hires";
    second.steps = hires_steps;
    second.denoise = g->denoise;
    // What the hires pass does not state for itself is taken from the base pass.
    second.sampler = hires_sampler != nullptr ? hires_sampler : g->sampler;
    second.scheduler = hires_scheduler != nullptr ? hires_scheduler : g->scheduler;
    second.cfg_scale = hires_cfg != nullptr ? hires_cfg : g->cfg_scale;
    // Null unless the resize keys were given; no size is worked out from the upscale factor.
    second.width = hires_width;
    second.height = hires_height;
    second.model = g->model;
    // Must equal the kind of the first pass, which is how the two are linked.
    second.from_pass = "base";
    second.traced = true;
    g->denoise = nullptr; // the hires pass's, not an image-to-image strength
    if (hires_upscale != nullptr)
      add_setting(b, "Hires upscale", hires_upscale, true);
  }
  return true;
}

// "a prompt" -s 50 -S 42 -W 512 -H 512 -C 7.5 -A k_lms: the prompt in quotes,
// then the switches.
bool decode_dream_text(generation_build *b, const char *text, size_t length) {
  const char *end = text + length;
  if (length < 2 || text[0] != '"')
    return false;
  // One past the closing quote. For "a cat" in quotes that is 7, and 7 - 2 gives the five
  // characters of the prompt.
  const char *close = quoted_end(text, end);
  if (close == nullptr)
    return false;
  generation_record *g = b->record;
  g->format = GENERATION_DREAM;
  g->generator = "InvokeAI";
  g->prompt = keep_text(b, text + 1, (size_t)(close - text - 2));
  split_bracketed_negative(b, &g->prompt, &g->negative_prompt);
  for (const char *at = close; at < end;) {
    while (at < end && *at == ' ')
      ++at;
    const char *word_end = static_cast<const char *>(memchr(at, ' ', (size_t)(end - at)));
    if (word_end == nullptr)
      word_end = end;
    // Only a dash and one letter make a switch, and the next word is its value. Longer words, such
    // as "-s50", are passed over.
    if (word_end - at == 2 && at[0] == '-') {
      const char *value = word_end + 1;
      // A switch at the very end has no value: word_end is end, and one past it is brought back,
      // giving an empty value.
      if (value > end)
        value = end;
      const char *value_end =
          static_cast<const char *>(memchr(value, ' ', (size_t)(end - value)));
      if (value_end == nullptr)
        value_end = end;
      size_t value_length = (size_t)(value_end - value);
      switch (at[1]) {
      case 's':
        g->steps = keep_number(b, value, value_length, "-s");
        break;
      case 'S':
        g->seed = keep_number(b, value, value_length, "-S");
        break;
      case 'W':
        g->width = keep_number(b, value, value_length, "-W");
        break;
      case 'H':
        g->height = keep_number(b, value, value_length, "-H");
        break;
      case 'C':
        g->cfg_scale = keep_number(b, value, value_length, "-C");
        break;
      case 'A':
        g->sampler = keep_text(b, value, value_length);
        break;
      case 'f':
        g->denoise = keep_number(b, value, value_length, "-f");
        break;
      // Other switches are kept as settings under their own two characters, dash included.
      default: {
        add_setting(b, keep_text(b, at, 2), keep_text(b, value, value_length), false);
      }
      }
      at = value_end;
    } else {
      at = word_end;
    }
  }
  return true;
}
