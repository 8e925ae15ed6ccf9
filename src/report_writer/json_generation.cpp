// The record's generation member: a generator's settings in one shape, and the
// ai_generated answer beside it. Texts are UTF-8 (the decoders transcode Latin-1
// ones); numbers are written as the generator stored them.
#include <cstring>

#include "generation_evidence.h"
#include "json_rendering.h"

namespace {

// ,"name": (names are the program's own words, in no need of escapes).
// Names are short: written in one piece.
constexpr size_t MAX_FIELD_NAME = 32;

// The comma comes first, so an object must already hold a member when this is called; otherwise
// the output would start with "{,".
void field_name(output_buffer *out, const char *name) {
  size_t length = strlen(name);
  if (length > MAX_FIELD_NAME) {
    buffer_puts(out, ",\"");
    buffer_puts(out, name);
    buffer_puts(out, "\":");
    return;
  }
  // Four bytes beyond the name: the comma, two quotes and the colon. For "seed" the length is 4,
  // so the closing quote goes to index 6, the colon to index 7, and 8 bytes are appended. The
  // piece has no terminating NUL to rely on, hence the explicit length.
  char piece[MAX_FIELD_NAME + 4] = {',', '"'};
  memcpy(piece + 2, name, length);
  piece[length + 2] = '"';
  piece[length + 3] = ':';
  buffer_append(out, piece, length + 4);
}

// A null text leaves the whole member out, while an empty text is still written, as "". Callers
// can therefore pass optional fields without testing them.
void text_field(output_buffer *out, const char *name, const char *text) {
  if (text == nullptr)
    return;
  field_name(out, name);
  json_string(out, text, JSON_UTF_8);
}

// The digits are copied without quotes or conversion, so "7.50" stays 7.50 and no precision is
// lost. The text must already be a number as JSON writes one.
void number_field(output_buffer *out, const char *name, const char *number) {
  if (number == nullptr)
    return;
  field_name(out, name);
  buffer_puts(out, number);
}

// Fields of an object whose first field is written by the caller: each with its
// comma before it.
void model_fields(output_buffer *out, const generation_model &m) {
  text_field(out, "name", m.name);
  text_field(out, "hash", m.hash);
  number_field(out, "weight", m.weight);
}

// The text is written unconditionally and must not be null, unlike the optional texts that go
// through text_field.
void write_prompt(output_buffer *out, const generation_prompt &p) {
  buffer_puts(out, "{\"text\":");
  json_string(out, p.text, JSON_UTF_8);
  buffer_puts(out, p.negative ? ",\"negative\":true" : ",\"negative\":false");
  if (p.has_area) {
    static const char *const names[5] = {"x", "y", "width", "height", "strength"};
    buffer_puts(out, ",\"area\":{");
    // The loop index cannot decide the comma, because leading entries may be null: with only width
    // and height present, width is the first member though i is 2. With all five null the area is
    // an empty object.
    bool first = true;
    for (size_t i = 0; i < 5; ++i) {
      if (p.area[i] == nullptr)
        continue;
      buffer_puts(out, first ? "\"" : ",\"");
      buffer_puts(out, names[i]);
      buffer_puts(out, "\":");
      buffer_puts(out, p.area[i]);
      first = false;
    }
    buffer_putc(out, '}');
  }
  buffer_putc(out, '}');
}

// "traced" is written for every pass and opens the object, which lets each later member bring its
// own comma even when the optional ones are absent.
void write_pass(output_buffer *out, const generation_pass &p) {
  buffer_puts(out, p.traced ? "{\"traced\":true" : "{\"traced\":false");
  text_field(out, "node", p.node);
  text_field(out, "type", p.kind);
  buffer_puts(out, ",\"prompts\":[");
  // The count is checked against MAX_PASS_PROMPTS too, so prompts beyond that limit are left out
  // and a larger count does not lead the loop past it.
  for (size_t i = 0; i < p.prompt_count && i < MAX_PASS_PROMPTS; ++i) {
    if (i > 0)
      buffer_putc(out, ',');
    write_prompt(out, p.prompts[i]);
  }
  buffer_putc(out, ']');
  number_field(out, "seed", p.seed);
  number_field(out, "steps", p.steps);
  text_field(out, "sampler", p.sampler);
  text_field(out, "scheduler", p.scheduler);
  number_field(out, "cfg_scale", p.cfg_scale);
  number_field(out, "denoise", p.denoise);
  number_field(out, "width", p.width);
  number_field(out, "height", p.height);
  text_field(out, "model", p.model);
  text_field(out, "from", p.from_pass);
  buffer_putc(out, '}');
}

// The answer is true in every call, so the caller decides whether there is anything to answer.
// Only a verified content credential raises the strength to "verified"; XMP and generator settings
// remain claims, however many of them agree.
void write_answer(output_buffer *out, const generation_evidence &e) {
  bool verified = e.credential_type != nullptr && e.credential_verified;
  // Written piece by piece rather than formatted: once per record.
  buffer_puts(out, verified
                       ? ",\"ai_generated\":{\"answer\":true,\"strength\":\"verified\""
                       : ",\"ai_generated\":{\"answer\":true,\"strength\":\"claim\"");
  buffer_puts(out, ",\"evidence\":[");
  // Any of the three sources may be missing, so the first one present goes without a comma: with
  // XMP and settings alone, XMP opens the array and settings follow after a comma.
  bool first = true;
  if (e.credential_type != nullptr) {
    buffer_printf(out,
                  "{\"from\":\"content_credentials\",\"verified\":%s,"
                  "\"digital_source_type\":\"%s\"}",
                  e.credential_verified ? "true" : "false", e.credential_type);
    first = false;
  }
  if (e.xmp_type != nullptr) {
    buffer_printf(
        out, "%s{\"from\":\"xmp\",\"verified\":false,\"digital_source_type\":\"%s\"}",
        first ? "" : ",", e.xmp_type);
    first = false;
  }
  if (e.settings) {
    buffer_puts(out, first ? "{\"from\":\"generator_settings\",\"verified\":false"
                           : ",{\"from\":\"generator_settings\",\"verified\":false");
    text_field(out, "generator", e.generator);
    buffer_putc(out, '}');
  }
  buffer_puts(out, "]}");
}

} // namespace

void json_generation(json_state *json, output_buffer *out, const image_record &record) {
  const generation_record *g = record.generation;
  if (g == nullptr) {
    // Without settings the answer may still stand: a content credential or an
    // XMP packet may say that a model made the image.
    generation_evidence evidence = find_generation_evidence(record);
    // The item list is closed only when an answer follows. Without evidence nothing is written and
    // the list's state stays as it was.
    if (has_generation_evidence(evidence)) {
      json_close_items(json, out);
      write_answer(out, evidence);
    }
    return;
  }
  // This must precede the first member: it ends an open items array, or writes an empty one if
  // none was started, and does nothing once the list is closed. Otherwise the member would land
  // inside the array.
  json_close_items(json, out);
  // The chunk's string is left open here; its closing quote comes with the "after_image" piece
  // below.
  buffer_puts(out, ",\"generation\":{\"source\":{\"chunk\":\"");
  buffer_puts(out, g->from_exif_chunk
                       ? "eXIf"
                       : text_chunk_type((text_chunk_kind)g->source_chunk));
  buffer_puts(out,
              g->after_image ? "\",\"after_image\":true" : "\",\"after_image\":false");
  // Settings from an eXIf chunk get no "key" member; for a text chunk the key is required and must
  // not be null.
  if (!g->from_exif_chunk) {
    buffer_puts(out, ",\"key\":");
    json_string(out, g->source_key, JSON_UTF_8);
  }
  text_field(out, "property", g->source_property);
  buffer_putc(out, '}');
  // The version sits inside this object, so a version without a generator name is not written.
  if (g->generator != nullptr) {
    buffer_puts(out, ",\"generator\":{\"name\":");
    json_string(out, g->generator, JSON_UTF_8);
    text_field(out, "version", g->generator_version);
    buffer_putc(out, '}');
  }
  text_field(out, "prompt", g->prompt);
  text_field(out, "negative_prompt", g->negative_prompt);
  number_field(out, "seed", g->seed);
  number_field(out, "steps", g->steps);
  text_field(out, "sampler", g->sampler);
  text_field(out, "scheduler", g->scheduler);
  number_field(out, "cfg_scale", g->cfg_scale);
  number_field(out, "width", g->width);
  number_field(out, "height", g->height);
  number_field(out, "denoise", g->denoise);
  // Either part alone is enough for the object, and with neither it is omitted. text_field would
  // put a comma before a lone hash, so the comma depends on whether a name was written: a hash
  // alone gives {"hash":"..."}.
  if (g->model != nullptr || g->model_hash != nullptr) {
    buffer_puts(out, ",\"model\":{");
    bool named = g->model != nullptr;
    if (named) {
      buffer_puts(out, "\"name\":");
      json_string(out, g->model, JSON_UTF_8);
    }
    if (g->model_hash != nullptr) {
      buffer_puts(out, named ? ",\"hash\":" : "\"hash\":");
      json_string(out, g->model_hash, JSON_UTF_8);
    }
    buffer_putc(out, '}');
  }
  size_t models = kept_entries(g->model_count, MAX_GENERATION_MODELS);
  if (models > 0) {
    buffer_puts(out, ",\"models\":[");
    for (size_t i = 0; i < models; ++i) {
      // The role opens each object, which is what model_fields needs for its leading commas. It is
      // copied without escaping, so it has to be a plain word.
      buffer_puts(out, i > 0 ? ",{\"role\":\"" : "{\"role\":\"");
      buffer_puts(out, g->models[i].role);
      buffer_putc(out, '"');
      model_fields(out, g->models[i]);
      buffer_putc(out, '}');
    }
    buffer_putc(out, ']');
  }
  size_t passes = kept_entries(g->pass_count, MAX_GENERATION_PASSES);
  if (passes > 0) {
    buffer_puts(out, ",\"samplers\":[");
    for (size_t i = 0; i < passes; ++i) {
      if (i > 0)
        buffer_putc(out, ',');
      write_pass(out, g->passes[i]);
    }
    buffer_putc(out, ']');
  }
  // Settings become members of one object in their stored order; a key that occurs twice is
  // written twice.
  size_t settings = kept_entries(g->setting_count, MAX_GENERATION_SETTINGS);
  if (settings > 0) {
    buffer_puts(out, ",\"settings\":{");
    for (size_t i = 0; i < settings; ++i) {
      const generation_setting &s = g->settings[i];
      if (i > 0)
        buffer_putc(out, ',');
      json_string(out, s.key, JSON_UTF_8);
      buffer_putc(out, ':');
      // The flag, not the look of the text, picks the form: a value of 20 is written as 20 when
      // flagged as a number and as "20" otherwise.
      if (s.number)
        buffer_puts(out, s.value);
      else
        json_string(out, s.value, JSON_UTF_8);
    }
    buffer_putc(out, '}');
  }
  if (g->has_workflow)
    buffer_printf(out, ",\"workflow\":{\"size\":%llu}",
                  (unsigned long long)g->workflow_size);
  // This closes the generation object, so that ai_generated becomes its sibling in the record
  // rather than a member of it.
  buffer_putc(out, '}');
  write_answer(out, find_generation_evidence(record));
}
