// The "prompt" chunk of the node-graph editor: the graph it executed, as JSON, one
// member per node ("id": {"class_type": ..., "inputs": {...}}), an input being a
// value or a link, ["id", output]. Every sampler node is a pass; its inputs are
// followed back through the nodes that pass conditioning, models and latents on
// to the text encoders, loaders and empty latents they start from. A node of a
// class the walk does not know ends it: the pass says it was not traced, and
// what was not reached stays out. Every walk is bounded in steps and marks the
// nodes it has been through, so that a cycle ends it.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "generation_building.h"

namespace {

constexpr uint32_t MAX_GRAPH_NODES = 20000;
constexpr size_t MAX_WALK_STEPS = 1024; // nodes one pass's walks go through
constexpr size_t MAX_WIDGET_HOPS = 4;   // links from an input to its value
constexpr uint32_t NO_NODE = UINT32_MAX;

// What the walks ask of a node's class, told once per node from its name.
enum node_kind : uint16_t {
  KIND_SAMPLER = 1 << 0,         // a pass
  KIND_CUSTOM_ADVANCED = 1 << 1, // SamplerCustomAdvanced
  KIND_CUSTOM = 1 << 2,          // SamplerCustom
  KIND_TEXT_ENCODE = 1 << 3,
  KIND_ZERO_OUT = 1 << 4,
  KIND_SET_AREA = 1 << 5,
  KIND_REROUTE = 1 << 6,
  KIND_EMPTY_LATENT = 1 << 7, // an empty latent or a latent image
  KIND_LATENT_UPSCALE = 1 << 8,
  KIND_VAE_ENCODE = 1 << 9,
  KIND_UPSCALE = 1 << 10, // a class with "Upscale" in its name
};

// Ids of up to this many bytes are ordered by one number.
constexpr size_t PACKED_ID_BYTES = 7;

struct graph_node {
  const char *id; // the member's key, as it stands in the text
  uint32_t id_length;
  uint32_t inputs; // the inputs object's token, or JSON_NO_TOKEN
  uint32_t type;   // class_type's token
  uint16_t kinds;
  uint64_t order; // the length and first bytes of the id, in the order of ids
};

struct graph {
  generation_build *b;
  const json_document *doc;
  graph_node *nodes; // sorted by id
  uint32_t count;
  uint32_t *marks; // the walk that last went through each node
  uint32_t walk;
  size_t steps;
};

// Ids in order of their raw bytes, by length first, so that "9" comes before "10":
// the length in the top byte and the first bytes below it order ids as that
// does, and only ids that agree in all of these are compared further.
uint64_t id_order(const char *id, size_t length) {
  uint64_t order = (uint64_t)(length < 0xff ? length : 0xff) << 56;
  for (size_t i = 0; i < PACKED_ID_BYTES && i < length; ++i)
    order |= (uint64_t)(unsigned char)id[i] << (8 * (PACKED_ID_BYTES - 1 - i));
  return order;
}

int compare_id(const graph_node &node, uint64_t order, const char *id, size_t length) {
  if (node.order != order)
    return node.order < order ? -1 : 1;
  if (node.id_length != length)
    return node.id_length < length ? -1 : 1;
  return length <= PACKED_ID_BYTES ? 0 : memcmp(node.id, id, length);
}

int compare_nodes(const void *a, const void *b) {
  const auto *y = static_cast<const graph_node *>(b);
  return compare_id(*static_cast<const graph_node *>(a), y->order, y->id, y->id_length);
}

// Graphs as people make them have tens of nodes: sorted in place, without qsort's
// copies through a callback; a large one by qsort.
constexpr uint32_t SMALL_GRAPH_NODES = 64;

void sort_nodes(graph *g) {
  if (g->count > SMALL_GRAPH_NODES) {
    qsort(g->nodes, g->count, sizeof *g->nodes, compare_nodes);
    return;
  }
  for (uint32_t i = 1; i < g->count; ++i) {
    graph_node node = g->nodes[i];
    uint32_t j = i;
    for (; j > 0 && compare_nodes(&node, &g->nodes[j - 1]) < 0; --j)
      g->nodes[j] = g->nodes[j - 1];
    g->nodes[j] = node;
  }
}

uint32_t find_node(const graph &g, const char *id, size_t length) {
  uint64_t packed = id_order(id, length);
  uint32_t low = 0, high = g.count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    int order = compare_id(g.nodes[middle], packed, id, length);
    if (order == 0)
      return middle;
    if (order < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return NO_NODE;
}

bool is(const graph &g, uint32_t node, uint16_t kind) {
  return (g.nodes[node].kinds & kind) != 0;
}

inline uint32_t input(const graph &g, uint32_t node, const char *name) {
  return g.nodes[node].inputs == JSON_NO_TOKEN
             ? JSON_NO_TOKEN
             : json_member(*g.doc, g.nodes[node].inputs, name);
}

bool contains(const char *text, size_t length, const char *part) {
  size_t part_length = strlen(part);
  for (size_t i = 0; i + part_length <= length; ++i)
    if (text[i] == part[0] && memcmp(text + i, part, part_length) == 0)
      return true;
  return false;
}

// The kinds of a node's class, by its name decoded; a name too long for any
// class the walks know is of none.
uint16_t node_kinds(const json_document &doc, uint32_t type, uint32_t inputs) {
  char decoded[256];
  const json_token &t = doc.tokens[type];
  const char *name = doc.text + t.start;
  size_t length = t.length;
  if (t.escaped) {
    if (t.length >= sizeof decoded)
      return 0;
    length = json_decode_string(doc, type, decoded, sizeof decoded);
    name = decoded;
  }
  struct named_kind {
    const char *name;
    uint16_t kind;
  };
  static const named_kind exact[] = {
      {"SamplerCustomAdvanced", KIND_CUSTOM_ADVANCED | KIND_SAMPLER},
      {"SamplerCustom", KIND_CUSTOM | KIND_SAMPLER},
      {"ConditioningZeroOut", KIND_ZERO_OUT},
      {"ConditioningSetArea", KIND_SET_AREA},
      {"ConditioningSetAreaPercentage", KIND_SET_AREA},
      {"Reroute", KIND_REROUTE},
      {"LatentUpscale", KIND_LATENT_UPSCALE},
      {"VAEEncode", KIND_VAE_ENCODE},
      {"VAEEncodeForInpaint", KIND_VAE_ENCODE}};
  uint16_t kinds = 0;
  for (const named_kind &k : exact)
    if (strlen(k.name) == length && memcmp(name, k.name, length) == 0)
      kinds |= k.kind;
  if (contains(name, length, "TextEncode"))
    kinds |= KIND_TEXT_ENCODE;
  if (contains(name, length, "EmptyLatent") || contains(name, length, "LatentImage"))
    kinds |= KIND_EMPTY_LATENT;
  if (contains(name, length, "Upscale"))
    kinds |= KIND_UPSCALE;
  if (contains(name, length, "KSampler") && inputs != JSON_NO_TOKEN &&
      json_member(doc, inputs, "positive") != JSON_NO_TOKEN &&
      json_member(doc, inputs, "model") != JSON_NO_TOKEN)
    kinds |= KIND_SAMPLER;
  return kinds;
}

// The node a link input points to, and the output it takes; NO_NODE for a value
// that is no link or a link to no node.
uint32_t link_target(const graph &g, uint32_t value, uint32_t *output = nullptr) {
  const json_document &doc = *g.doc;
  if (value == JSON_NO_TOKEN || doc.tokens[value].type != JSON_ARRAY ||
      doc.tokens[value].count != 2)
    return NO_NODE;
  const json_token &id = doc.tokens[value + 1];
  const json_token &place = doc.tokens[value + 2];
  if (id.type != JSON_STRING || place.type != JSON_NUMBER)
    return NO_NODE;
  if (output != nullptr)
    *output = place.length == 1 ? (uint32_t)(doc.text[place.start] - '0') : UINT32_MAX;
  return find_node(g, doc.text + id.start, id.length);
}

// Whether the walk may go on into the node: within its steps, and not through a
// node it has been through. Each walk (a pass's model, either side of its
// conditioning, its latent) starts afresh.
bool enter(graph *g, uint32_t node) {
  if (node == NO_NODE || g->steps >= MAX_WALK_STEPS || g->marks[node] == g->walk)
    return false;
  g->marks[node] = g->walk;
  ++g->steps;
  return true;
}

// A new walk from a sampler node, which it has been through already.
void start_walk(graph *g, uint32_t sampler) {
  ++g->walk;
  g->steps = 0;
  g->marks[sampler] = g->walk;
}

// An input's value, or through links the value of the node it comes from (a
// primitive or a seed node); JSON_NO_TOKEN when it cannot be told.
uint32_t widget_value(graph *g, uint32_t node, const char *name) {
  static const char *const value_names[] = {"value", "seed",   "noise_seed", "int",
                                            "float", "number", "text",       "string"};
  uint32_t value = input(*g, node, name);
  for (size_t hop = 0; hop < MAX_WIDGET_HOPS; ++hop) {
    uint32_t from = link_target(*g, value);
    if (from == NO_NODE)
      return value;
    value = JSON_NO_TOKEN;
    for (const char *value_name : value_names)
      if ((value = input(*g, from, value_name)) != JSON_NO_TOKEN)
        break;
  }
  return JSON_NO_TOKEN;
}

const char *widget_number(graph *g, uint32_t node, const char *name) {
  uint32_t value = widget_value(g, node, name);
  if (value != JSON_NO_TOKEN && g->doc->tokens[value].type == JSON_ARRAY)
    return nullptr; // a link the walk could not follow to a value
  return keep_json_number(g->b, *g->doc, value, name, false);
}

const char *widget_text(graph *g, uint32_t node, const char *name) {
  uint32_t value = widget_value(g, node, name);
  return keep_json_string(g->b, *g->doc, value);
}

const char *node_id(graph *g, uint32_t node) {
  return keep_text(g->b, g->nodes[node].id, g->nodes[node].id_length);
}

void add_prompt(generation_pass *pass, const char *text, bool negative,
                const generation_prompt *area) {
  if (pass->prompt_count < MAX_PASS_PROMPTS) {
    generation_prompt &p = pass->prompts[pass->prompt_count];
    p = area != nullptr ? *area : generation_prompt{};
    p.text = text;
    p.negative = negative;
  }
  ++pass->prompt_count;
}

// Conditioning back to its text encoders, through the nodes that combine, concat,
// average, set areas on, or otherwise pass conditioning on.
void walk_conditioning(graph *g, generation_pass *pass, uint32_t link, bool negative,
                       const generation_prompt *area) {
  uint32_t output = 0;
  uint32_t node = link_target(*g, link, &output);
  if (node == NO_NODE) {
    if (link != JSON_NO_TOKEN)
      pass->traced = false;
    return;
  }
  if (!enter(g, node)) {
    pass->traced = false;
    return;
  }
  if (is(*g, node, KIND_ZERO_OUT))
    return; // an empty conditioning: no text, whatever fed it
  if (is(*g, node, KIND_TEXT_ENCODE)) {
    // The encoders of two text models name their texts after them.
    const char *text = nullptr;
    for (const char *name : {"text", "text_g", "t5xxl", "clip_l"})
      if (text == nullptr)
        text = widget_text(g, node, name);
    if (text == nullptr)
      pass->traced = false;
    else
      add_prompt(pass, text, negative, area);
    return;
  }
  if (is(*g, node, KIND_SET_AREA)) {
    generation_prompt set{};
    set.has_area = true;
    static const char *const names[5] = {"x", "y", "width", "height", "strength"};
    for (size_t i = 0; i < 5; ++i)
      set.area[i] = widget_number(g, node, names[i]);
    walk_conditioning(g, pass, input(*g, node, "conditioning"), negative, &set);
    return;
  }
  // Nodes with a positive and a negative output pass each side on as it came.
  uint32_t side = input(*g, node, output == 1 ? "negative" : "positive");
  if (side != JSON_NO_TOKEN && input(*g, node, "negative") != JSON_NO_TOKEN) {
    walk_conditioning(g, pass, side, negative, area);
    return;
  }
  static const char *const passed_on[] = {"conditioning", "conditioning_1",
                                          "conditioning_2", "conditioning_to",
                                          "conditioning_from"};
  bool followed = false;
  for (const char *name : passed_on) {
    uint32_t from = input(*g, node, name);
    if (link_target(*g, from) != NO_NODE) {
      walk_conditioning(g, pass, from, negative, area);
      followed = true;
    }
  }
  if (!followed && is(*g, node, KIND_REROUTE) && g->nodes[node].inputs != JSON_NO_TOKEN &&
      g->doc->tokens[g->nodes[node].inputs].count == 1) {
    walk_conditioning(g, pass, g->nodes[node].inputs + 2, negative, area);
    followed = true;
  }
  if (!followed)
    pass->traced = false;
}

// A model back to the loader it starts from, through LoRA loaders and the nodes
// that patch a model and pass it on.
void walk_model(graph *g, generation_pass *pass, uint32_t link) {
  for (;;) {
    uint32_t node = link_target(*g, link);
    if (!enter(g, node)) {
      pass->traced = false;
      return;
    }
    for (const char *name : {"ckpt_name", "unet_name"}) {
      if (input(*g, node, name) != JSON_NO_TOKEN) {
        pass->model = widget_text(g, node, name);
        return;
      }
    }
    link = input(*g, node, "model");
    if (link == JSON_NO_TOKEN && is(*g, node, KIND_REROUTE) &&
        g->nodes[node].inputs != JSON_NO_TOKEN &&
        g->doc->tokens[g->nodes[node].inputs].count == 1)
      link = g->nodes[node].inputs + 2;
    // A link to no node ends the walk, untraced, where the loop enters it.
  }
}

// A latent back to the empty latent it starts from, or to the pass it refines.
void walk_latent(graph *g, generation_pass *pass, uint32_t link) {
  for (;;) {
    uint32_t node = link_target(*g, link);
    if (!enter(g, node)) {
      pass->traced = false;
      return;
    }
    if (is(*g, node, KIND_SAMPLER)) {
      pass->from_pass = node_id(g, node);
      return;
    }
    if (is(*g, node, KIND_EMPTY_LATENT | KIND_LATENT_UPSCALE)) {
      if (pass->width == nullptr)
        pass->width = widget_number(g, node, "width");
      if (pass->height == nullptr)
        pass->height = widget_number(g, node, "height");
      if (!is(*g, node, KIND_LATENT_UPSCALE))
        return;
    }
    if (is(*g, node, KIND_VAE_ENCODE))
      return; // image to image: the pixels come from outside the graph's passes
    link = input(*g, node, "samples");
    if (link == JSON_NO_TOKEN)
      link = input(*g, node, "latent");
  }
}

// The node a link input of node points to, entered, or NO_NODE.
uint32_t linked(graph *g, uint32_t node, const char *name) {
  uint32_t target = link_target(*g, input(*g, node, name));
  return enter(g, target) ? target : NO_NODE;
}

// SamplerCustomAdvanced: the noise, guider, sampler and sigmas nodes hold what
// KSampler holds itself.
void read_custom_sampler(graph *g, generation_pass *pass, uint32_t node) {
  uint32_t noise = linked(g, node, "noise");
  if (noise != NO_NODE)
    pass->seed = widget_number(g, noise, "noise_seed");
  uint32_t sampler = linked(g, node, "sampler");
  if (sampler != NO_NODE)
    pass->sampler = widget_text(g, sampler, "sampler_name");
  uint32_t sigmas = linked(g, node, "sigmas");
  if (sigmas != NO_NODE) {
    pass->scheduler = widget_text(g, sigmas, "scheduler");
    pass->steps = widget_number(g, sigmas, "steps");
    pass->denoise = widget_number(g, sigmas, "denoise");
  }
  uint32_t guider = linked(g, node, "guider");
  if (guider == NO_NODE) {
    pass->traced = false;
    return;
  }
  pass->cfg_scale = widget_number(g, guider, "cfg");
  uint32_t model = input(*g, guider, "model");
  uint32_t positive = input(*g, guider, "positive");
  if (positive == JSON_NO_TOKEN)
    positive = input(*g, guider, "conditioning");
  uint32_t negative = input(*g, guider, "negative");
  start_walk(g, node);
  walk_model(g, pass, model);
  start_walk(g, node);
  walk_conditioning(g, pass, positive, false, nullptr);
  start_walk(g, node);
  walk_conditioning(g, pass, negative, true, nullptr);
}

void read_pass(graph *g, generation_pass *pass, uint32_t node) {
  start_walk(g, node);
  pass->node = node_id(g, node);
  pass->kind = keep_json_string(g->b, *g->doc, g->nodes[node].type);
  pass->traced = true;
  if (is(*g, node, KIND_CUSTOM_ADVANCED)) {
    read_custom_sampler(g, pass, node);
  } else {
    pass->seed = widget_number(g, node, "seed");
    if (pass->seed == nullptr)
      pass->seed = widget_number(g, node, "noise_seed");
    pass->steps = widget_number(g, node, "steps");
    pass->cfg_scale = widget_number(g, node, "cfg");
    pass->denoise = widget_number(g, node, "denoise");
    pass->sampler = widget_text(g, node, "sampler_name");
    pass->scheduler = widget_text(g, node, "scheduler");
    if (is(*g, node, KIND_CUSTOM)) {
      uint32_t sampler = linked(g, node, "sampler");
      if (sampler != NO_NODE)
        pass->sampler = widget_text(g, sampler, "sampler_name");
    }
    start_walk(g, node);
    walk_model(g, pass, input(*g, node, "model"));
    start_walk(g, node);
    walk_conditioning(g, pass, input(*g, node, "positive"), false, nullptr);
    start_walk(g, node);
    walk_conditioning(g, pass, input(*g, node, "negative"), true, nullptr);
  }
  start_walk(g, node);
  walk_latent(g, pass, input(*g, node, "latent_image"));
}

// The loaders anywhere in the graph, each a model of its role: every node's
// inputs looked through once.
void read_loaders(graph *g) {
  struct loader {
    const char *input, *role;
  };
  static const loader loaders[] = {
      {"ckpt_name", "checkpoint"}, {"unet_name", "unet"},
      {"vae_name", "vae"},         {"lora_name", "lora"},
      {"model_name", "upscaler"},  {"control_net_name", "controlnet"}};
  const json_document &doc = *g->doc;
  for (uint32_t i = 0; i < g->count; ++i) {
    uint32_t inputs = g->nodes[i].inputs;
    if (inputs == JSON_NO_TOKEN)
      continue;
    uint32_t at = inputs + 1;
    for (uint32_t m = 0; m < doc.tokens[inputs].count;
         ++m, at = doc.tokens[at + 1].next) {
      const json_token &name = doc.tokens[at];
      uint32_t value = at + 1;
      // Every loader's input ends in "_name".
      if (doc.tokens[value].type != JSON_STRING || name.length < 5 ||
          memcmp(doc.text + name.start + name.length - 5, "_name", 5) != 0)
        continue;
      for (const loader &l : loaders) {
        if (!json_string_is(doc, at, l.input))
          continue;
        if (strcmp(l.role, "upscaler") == 0 && !is(*g, i, KIND_UPSCALE))
          break;
        const char *weight =
            strcmp(l.role, "lora") == 0
                ? keep_json_number(g->b, doc, input(*g, i, "strength_model"),
                                   "strength_model", false)
                : nullptr;
        add_model(g->b, l.role, keep_json_string(g->b, doc, value), nullptr, weight);
        break;
      }
    }
  }
}

// The pass a graph's core fields come from: the first that starts from an empty
// latent rather than refining another, else the first.
const generation_pass *first_pass(const generation_record &r) {
  size_t kept =
      r.pass_count < MAX_GENERATION_PASSES ? r.pass_count : MAX_GENERATION_PASSES;
  for (size_t i = 0; i < kept; ++i)
    if (r.passes[i].from_pass == nullptr && r.passes[i].traced)
      return &r.passes[i];
  return kept > 0 && r.passes[0].traced ? &r.passes[0] : nullptr;
}

// A pass's one prompt of a side, when it has exactly one and no area.
const char *single_prompt(const generation_pass &pass, bool negative) {
  const char *text = nullptr;
  size_t found = 0;
  for (size_t i = 0; i < pass.prompt_count && i < MAX_PASS_PROMPTS; ++i)
    if (pass.prompts[i].negative == negative) {
      if (pass.prompts[i].has_area)
        return nullptr;
      text = pass.prompts[i].text;
      ++found;
    }
  return found == 1 && pass.prompt_count <= MAX_PASS_PROMPTS ? text : nullptr;
}

} // namespace

bool decode_api_graph(generation_build *b, text_store *store) {
  const text_item &item = *b->item;
  if (item.text_length == 0 || item.text[0] != '{')
    return false;
  json_document doc;
  json_token *tokens;
  bool read = read_generation_json(b, store, item.text, item.text_length, &doc, &tokens);
  if (!read || doc.tokens[0].type != JSON_OBJECT) {
    free(tokens);
    return false;
  }
  if (doc.tokens[0].count > MAX_GRAPH_NODES) {
    generation_warning(b, WARNING_LIMIT_REACHED, "%u nodes, past %u; not decoded",
                       doc.tokens[0].count, MAX_GRAPH_NODES);
    free(tokens);
    return false;
  }
  graph g{};
  g.b = b;
  g.doc = &doc;
  g.nodes =
      static_cast<graph_node *>(calloc(doc.tokens[0].count + 1, sizeof(graph_node)));
  g.marks = static_cast<uint32_t *>(calloc(doc.tokens[0].count + 1, sizeof(uint32_t)));
  bool graph_shaped = g.nodes != nullptr && g.marks != nullptr;
  uint32_t at = 1;
  for (uint32_t i = 0; graph_shaped && i < doc.tokens[0].count; ++i) {
    uint32_t node = at + 1;
    uint32_t type = json_member(doc, node, "class_type");
    if (type == JSON_NO_TOKEN || doc.tokens[type].type != JSON_STRING) {
      graph_shaped = false;
      break;
    }
    uint32_t inputs = json_member(doc, node, "inputs");
    if (inputs != JSON_NO_TOKEN && doc.tokens[inputs].type != JSON_OBJECT)
      inputs = JSON_NO_TOKEN;
    const char *id = doc.text + doc.tokens[at].start;
    uint32_t id_length = doc.tokens[at].length;
    g.nodes[g.count++] = graph_node{id,
                                    id_length,
                                    inputs,
                                    type,
                                    node_kinds(doc, type, inputs),
                                    id_order(id, id_length)};
    at = doc.tokens[node].next;
  }
  generation_record *r = b->record;
  if (graph_shaped && g.count > 0) {
    r->format = GENERATION_API_GRAPH;
    r->generator = "ComfyUI";
    sort_nodes(&g);
    for (uint32_t i = 0; i < g.count; ++i) {
      if (!is(g, i, KIND_SAMPLER))
        continue;
      if (r->pass_count < MAX_GENERATION_PASSES)
        read_pass(&g, &r->passes[r->pass_count], i);
      else if (r->pass_count == MAX_GENERATION_PASSES)
        generation_warning(b, WARNING_LIMIT_REACHED, "sampler nodes past %zu left out",
                           MAX_GENERATION_PASSES);
      ++r->pass_count;
    }
    read_loaders(&g);
    if (const generation_pass *pass = first_pass(*r)) {
      r->prompt = single_prompt(*pass, false);
      r->negative_prompt = single_prompt(*pass, true);
      r->seed = pass->seed;
      r->steps = pass->steps;
      r->cfg_scale = pass->cfg_scale;
      r->sampler = pass->sampler;
      r->scheduler = pass->scheduler;
      r->model = pass->model;
      r->width = pass->width;
      r->height = pass->height;
      if (pass->denoise != nullptr && strcmp(pass->denoise, "1") != 0 &&
          strcmp(pass->denoise, "1.0") != 0)
        r->denoise = pass->denoise;
    }
  } else if (!graph_shaped) {
    generation_warning(b, WARNING_MALFORMED, "no node graph; not decoded");
  }
  free(g.nodes);
  free(g.marks);
  free(tokens);
  return graph_shaped && g.count > 0;
}
