// The Generation group of the details view: the generator's settings, one line
// per fact, each pass of a graph with its prompts; then the AI Generated group,
// what the record knows of whether a model made the image and how strongly.
#include <cstdio>
#include <cstring>

#include "details_rendering.h"
#include "generation_evidence.h"

namespace {

// Lines put together here with snprintf are cut to 511 bytes and a terminator. Values handed
// straight to details_text_line, such as prompts, do not pass through a buffer of this size.
constexpr size_t LINE_SIZE = 512;

void optional_line(const details_output &d, const char *key, const char *value) {
  // Null stands for a fact the record does not have, and its line is left out. An empty string
  // still gets its line.
  if (value != nullptr)
    details_text_line(d, key, value);
}

// "Steps 20, CFG 7, euler, normal, seed 42", of what the pass has.
void pass_summary(char *text, size_t size, const generation_pass &p) {
  // Counts the bytes the pieces asked for, not those that fitted, because snprintf returns the
  // full length even when it cuts. With size 512 and 500 bytes used, a piece of 40 makes this 540:
  // the text ends at byte 511 and later pieces are skipped. The test against size must come before
  // size - used, which would wrap around otherwise.
  size_t used = 0;
  auto add = [&](const char *label, const char *value) {
    if (value == nullptr || used >= size)
      return;
    // The separator depends on what is already in the text, so the first fact a pass has gets no
    // comma, whichever fact that is.
    int written =
        snprintf(text + used, size - used, "%s%s%s", used > 0 ? ", " : "", label, value);
    if (written > 0)
      used += (size_t)written;
  };
  add("steps ", p.steps);
  add("CFG ", p.cfg_scale);
  add("", p.sampler);
  add("", p.scheduler);
  add("seed ", p.seed);
  add("denoise ", p.denoise);
  // A size joins two values, so add cannot write it. This repeats its test of the room left and
  // its counting, and needs both sides to be known.
  if (p.width != nullptr && p.height != nullptr && used < size) {
    int written = snprintf(text + used, size - used, "%s%sx%s", used > 0 ? ", " : "",
                           p.width, p.height);
    if (written > 0)
      used += (size_t)written;
  }
  add("model ", p.model);
  add("refines ", p.from_pass);
  if (!p.traced)
    add("", "not traced to its end");
}

void pass_lines(const details_output &d, const generation_pass &p, size_t index) {
  char key[64], text[LINE_SIZE];
  snprintf(key, sizeof key, "Pass %zu", index + 1);
  char what[LINE_SIZE];
  // A pass without a kind is called a sampler. With node 3 and no kind the line reads "sampler
  // node 3".
  snprintf(what, sizeof what, "%s%s%s", p.kind != nullptr ? p.kind : "sampler",
           p.node != nullptr ? " node " : "", p.node != nullptr ? p.node : "");
  details_text_line(d, key, what);
  pass_summary(text, sizeof text, p);
  if (text[0] != '\0') {
    snprintf(key, sizeof key, "Pass %zu Settings", index + 1);
    details_text_line(d, key, text);
  }
  // Stops at MAX_PASS_PROMPTS even when prompt_count is larger. Prompts past the limit get no
  // line.
  for (size_t i = 0; i < p.prompt_count && i < MAX_PASS_PROMPTS; ++i) {
    const generation_prompt &prompt = p.prompts[i];
    // The area goes into the key, so that prompts for different regions of one pass can be told
    // apart. Each part may be missing on its own and then shows as "?", as in "Pass 2 Prompt (area
    // 0,64 512x?)".
    if (prompt.has_area)
      snprintf(
          key, sizeof key, "Pass %zu %s (area %s,%s %sx%s)", index + 1,
          prompt.negative ? "Negative" : "Prompt", prompt.area[0] ? prompt.area[0] : "?",
          prompt.area[1] ? prompt.area[1] : "?", prompt.area[2] ? prompt.area[2] : "?",
          prompt.area[3] ? prompt.area[3] : "?");
    else
      snprintf(key, sizeof key, "Pass %zu %s", index + 1,
               prompt.negative ? "Negative" : "Prompt");
    details_text_line(d, key, prompt.text);
  }
}

const char *role_label(const char *role) {
  if (strcmp(role, "lora") == 0)
    return "LoRA";
  if (strcmp(role, "vae") == 0)
    return "VAE";
  if (strcmp(role, "embedding") == 0)
    return "Embedding";
  if (strcmp(role, "refiner") == 0)
    return "Refiner";
  if (strcmp(role, "upscaler") == 0)
    return "Upscaler";
  if (strcmp(role, "controlnet") == 0)
    return "ControlNet";
  if (strcmp(role, "unet") == 0)
    return "Diffusion Model";
  // Also the label for a role not listed above, so a new role needs its own test here. The role
  // itself must not be null, since strcmp reads it.
  return "Checkpoint";
}

void generation_lines(const details_output &d, const generation_record &g) {
  details_group(d, "Generation");
  char text[LINE_SIZE];
  if (g.generator != nullptr) {
    snprintf(text, sizeof text, "%s%s%s", g.generator,
             g.generator_version != nullptr ? " " : "",
             g.generator_version != nullptr ? g.generator_version : "");
    details_text_line(d, "Generator", text);
  }
  // The eXIf form prints source_property without testing it, so it must be set whenever
  // from_exif_chunk is. In the text chunk form it is optional and follows the chunk's type and
  // key.
  if (g.from_exif_chunk)
    snprintf(text, sizeof text, "eXIf %s%s", g.source_property,
             g.after_image ? " (after the image data)" : "");
  else
    snprintf(text, sizeof text, "%s %s%s%s%s",
             text_chunk_type((text_chunk_kind)g.source_chunk), g.source_key,
             g.source_property != nullptr ? " " : "",
             g.source_property != nullptr ? g.source_property : "",
             g.after_image ? " (after the image data)" : "");
  details_text_line(d, "Settings From", text);
  optional_line(d, "Prompt", g.prompt);
  optional_line(d, "Negative Prompt", g.negative_prompt);
  optional_line(d, "Seed", g.seed);
  optional_line(d, "Steps", g.steps);
  optional_line(d, "Sampler", g.sampler);
  optional_line(d, "Scheduler", g.scheduler);
  optional_line(d, "CFG Scale", g.cfg_scale);
  if (g.width != nullptr && g.height != nullptr) {
    snprintf(text, sizeof text, "%sx%s", g.width, g.height);
    details_text_line(d, "Size", text);
  }
  optional_line(d, "Denoise", g.denoise);
  if (g.model != nullptr) {
    snprintf(text, sizeof text, "%s%s%s%s", g.model, g.model_hash ? " [" : "",
             g.model_hash ? g.model_hash : "", g.model_hash ? "]" : "");
    details_text_line(d, "Model", text);
  }
  for (size_t i = 0; i < kept_entries(g.model_count, MAX_GENERATION_MODELS); ++i) {
    const generation_model &m = g.models[i];
    // Weight and hash bring their own brackets and are independent of each other: "name (weight
    // 0.8) [hash]", "name [hash]" or just "name".
    snprintf(text, sizeof text, "%s%s%s%s%s%s%s", m.name, m.weight ? " (weight " : "",
             m.weight ? m.weight : "", m.weight ? ")" : "", m.hash ? " [" : "",
             m.hash ? m.hash : "", m.hash ? "]" : "");
    details_text_line(d, role_label(m.role), text);
  }
  for (size_t i = 0; i < kept_entries(g.pass_count, MAX_GENERATION_PASSES); ++i)
    pass_lines(d, g.passes[i], i);
  for (size_t i = 0; i < kept_entries(g.setting_count, MAX_GENERATION_SETTINGS); ++i)
    details_text_line(d, g.settings[i].key, g.settings[i].value);
  if (g.has_workflow) {
    // Only the size is shown, since a workflow is a whole document and not a fact for one line.
    // The cast makes the argument match %llu whatever type the size has.
    snprintf(text, sizeof text, "%llu bytes, not shown",
             (unsigned long long)g.workflow_size);
    details_text_line(d, "Workflow", text);
  }
}

} // namespace

// Reads nothing but the record, so a measuring run and the writing run after it give the same
// groups and keys in the same order, which the measured columns rely on.
void details_generation(const details_output &d, const image_record &record) {
  if (record.generation != nullptr)
    generation_lines(d, *record.generation);
  // Looked up even without generator settings, since a credential or an XMP property alone is
  // enough for the second group. Where there are settings, that group always follows, because they
  // count as evidence themselves.
  generation_evidence e = find_generation_evidence(record);
  if (!has_generation_evidence(e))
    return;
  details_group(d, "AI Generated");
  char text[LINE_SIZE];
  if (e.credential_type != nullptr) {
    snprintf(text, sizeof text, "%s, %s", e.credential_type,
             e.credential_verified ? "verified"
                                   : "a claim: the data hash was not checked");
    details_text_line(d, "Content Credentials", text);
  }
  if (e.xmp_type != nullptr) {
    snprintf(text, sizeof text, "%s, a claim", e.xmp_type);
    details_text_line(d, "XMP Source Type", text);
  }
  if (e.settings) {
    // Settings whose writer is unknown still count and show as "present, a claim".
    snprintf(text, sizeof text, "%s, a claim",
             e.generator != nullptr ? e.generator : "present");
    details_text_line(d, "Generator Settings", text);
  }
  // Only a verified credential gives the verified answer; XMP and settings never raise a claim to
  // it. There is no negative answer: without evidence the function has already returned.
  details_text_line(d, "Answer",
                    e.credential_type != nullptr && e.credential_verified
                        ? "made with a generative model (verified)"
                        : "made with a generative model (claimed, not verified)");
}
