// What an image generator wrote of how it made the image, as plain data: the
// settings its text chunks carry, in one shape whatever the generator. Numbers are
// kept as their text, checked to be JSON numbers, so that they are written as
// stored; every text points into the record's own block.
#ifndef TAVELIN_GENERATION_RECORD_H
#define TAVELIN_GENERATION_RECORD_H

#include <cstddef>
#include <cstdint>

// What the record keeps of one image; more of any kind are counted, not kept.
constexpr size_t MAX_GENERATION_MODELS = 24;
constexpr size_t MAX_GENERATION_PASSES = 8;
constexpr size_t MAX_GENERATION_SETTINGS = 48;
constexpr size_t MAX_PASS_PROMPTS = 8; // the text encoders that feed one pass
// The record's texts, all of them; a text that does not fit is left out.
constexpr size_t MAX_GENERATION_TEXT_SIZE = size_t{1} << 20;

// The shapes the decoders read, each named after the generator whose text keys
// define it.
enum generation_format : uint8_t {
  GENERATION_NONE,
  GENERATION_PARAMETERS_TEXT, // "parameters": prompt lines, then "Key: value, ..."
  GENERATION_API_GRAPH,       // "prompt": the executed node graph, as JSON
  GENERATION_INVOKEAI,        // "invokeai_metadata" JSON
  GENERATION_SD_METADATA,     // "sd-metadata" JSON
  GENERATION_DREAM,           // "Dream": a command line
  GENERATION_NOVELAI,         // Software "NovelAI", Description, Comment JSON
  GENERATION_FOOOCUS,         // "fooocus_scheme" with a "parameters" JSON
  GENERATION_SWARMUI,         // "sui_image_params" JSON
  GENERATION_EASY_DIFFUSION,  // one text chunk per setting
  GENERATION_DRAW_THINGS,     // XMP exif:UserComment JSON
};

// A model the image was made with: role "checkpoint", "vae", "lora",
// "embedding", "refiner", "upscaler", "controlnet" or "unet".
struct generation_model {
  const char *role;
  const char *name;
  const char *hash;   // null when not given
  const char *weight; // a JSON number, or null
};

// One text encoder that a pass's conditioning came from, with the area it was
// set to when it went through an area node.
struct generation_prompt {
  const char *text;
  bool negative;
  bool has_area;
  const char *area[5]; // x, y, width, height, strength: JSON numbers or null
};

// One sampling pass: a sampler node of a graph, or a stage of a parameters text
// (the first pass, a hires pass).
struct generation_pass {
  const char *node; // the node's id in its graph, or null
  const char *kind; // the node's class, or "base" / "hires"
  generation_prompt prompts[MAX_PASS_PROMPTS];
  size_t prompt_count; // every one, kept or not
  // JSON numbers, or null when the pass does not say or cannot be traced.
  const char *seed, *steps, *cfg_scale, *denoise, *width, *height;
  const char *sampler, *scheduler, *model;
  const char *from_pass; // the node of the pass whose latent this one refines
  bool traced;           // every input of the pass was followed to its end
};

// A setting the generator wrote that the core fields do not take, as given.
struct generation_setting {
  const char *key;
  const char *value;
  bool number; // the value is a JSON number
};

struct generation_record {
  generation_format format;
  const char *source_key; // the text chunk the settings came from; null for eXIf
  uint8_t source_chunk;   // a text_chunk_kind, unless from_exif_chunk
  bool from_exif_chunk;   // the settings came from an eXIf chunk
  // The XMP property or EXIF tag the text is the value of; null for a text chunk.
  const char *source_property;
  bool after_image;
  const char *generator, *generator_version;
  const char *prompt, *negative_prompt;
  const char *seed, *steps, *cfg_scale, *denoise, *width, *height; // JSON numbers
  const char *sampler, *scheduler;
  const char *model, *model_hash;
  generation_model models[MAX_GENERATION_MODELS];
  size_t model_count;
  generation_pass passes[MAX_GENERATION_PASSES];
  size_t pass_count;
  generation_setting settings[MAX_GENERATION_SETTINGS];
  size_t setting_count;
  bool has_workflow; // the editor's own graph, kept as present
  uint64_t workflow_size;
  char *texts; // owns every text above
  size_t text_size, text_capacity;
};

#endif
