// The JSON record's xmp field: one object per packet, its properties as a tree
// (every node with its namespace, prefix and name, its type, and its value, fields
// or items), and beside them the toolkit that wrote the packet and the few
// properties an indexer looks for first.
#include <cstring>

#include "../chunks/xmp_packets.h"
#include "json_rendering.h"

namespace {

const char DC[] = "http://purl.org/dc/elements/1.1/";
const char XMP_BASIC[] = "http://ns.adobe.com/xap/1.0/";
const char IPTC_EXTENSION[] = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
const char RDF[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// "type" and its value, as written: a packet's nodes are many, so their constant
// parts are appended, never formatted.
const char *node_type_member(xmp_node_kind kind) {
  static const char *const members[] = {"\"type\":\"text\"",   "\"type\":\"uri\"",
                                        "\"type\":\"struct\"", "\"type\":\"seq\"",
                                        "\"type\":\"bag\"",    "\"type\":\"alt\""};
  return members[kind];
}

const char *namespace_uri(const xmp_packet &packet, const xmp_node &node) {
  return xmp_text(packet, packet.namespaces[node.namespace_index].uri);
}

bool node_is(const xmp_packet &packet, const xmp_node &node, const char *uri,
             const char *name) {
  return node.name != XMP_NO_TEXT && strcmp(xmp_text(packet, node.name), name) == 0 &&
         strcmp(namespace_uri(packet, node), uri) == 0;
}

// The rdf:value field of a struct, which makes the struct a value with qualifiers;
// null when there is none.
const xmp_node *qualified_value(const xmp_packet &packet, const xmp_node &node) {
  if (node.kind != XMP_STRUCT)
    return nullptr;
  for (uint32_t i = node.first_child; i != XMP_NO_NODE; i = packet.nodes[i].next_sibling)
    if (node_is(packet, packet.nodes[i], RDF, "value"))
      return &packet.nodes[i];
  return nullptr;
}

// key is the member's name with its quotes and colon: "\"name\":".
void write_key_string(output_buffer *out, const char *key, const char *text) {
  buffer_puts(out, key);
  json_string(out, text, JSON_UTF_8);
}

// Bytes kept for the namespaces' "ns" and "prefix" members while a packet is
// written; more than the members of the packets seen take.
constexpr size_t NAMESPACE_MEMBERS_SIZE = 4096;

struct namespace_members {
  char bytes[NAMESPACE_MEMBERS_SIZE];
  size_t used;
  uint16_t start[XMP_MAX_NAMESPACES];  // of a namespace's members in bytes
  uint16_t length[XMP_MAX_NAMESPACES]; // 0: not written yet
  bool unkept[XMP_MAX_NAMESPACES];     // they did not fit
};

void write_node(output_buffer *out, const xmp_packet &packet, namespace_members *members,
                const xmp_node &node);

// key (such as ",\"items\":[") and the children, each but skipped, then "]".
void write_children(output_buffer *out, const xmp_packet &packet,
                    namespace_members *members, const char *key, const xmp_node &parent,
                    const xmp_node *skipped) {
  buffer_puts(out, key);
  bool first = true;
  for (uint32_t i = parent.first_child; i != XMP_NO_NODE;
       i = packet.nodes[i].next_sibling) {
    if (&packet.nodes[i] == skipped)
      continue;
    if (!first)
      buffer_putc(out, ',');
    first = false;
    write_node(out, packet, members, packet.nodes[i]);
  }
  buffer_putc(out, ']');
}

// The node's type and what it holds; a struct with rdf:value is that value, its
// other fields the value's qualifiers. xml:lang is the qualifier "lang".
void write_content(output_buffer *out, const xmp_packet &packet,
                   namespace_members *members, const xmp_node &node) {
  const xmp_node *value = qualified_value(packet, node);
  const xmp_node &shown = value != nullptr ? *value : node;
  buffer_puts(out, node_type_member(shown.kind));
  uint32_t language = node.language != XMP_NO_TEXT ? node.language : shown.language;
  if (language != XMP_NO_TEXT) {
    buffer_putc(out, ',');
    write_key_string(out, "\"lang\":", xmp_text(packet, language));
  }
  switch (shown.kind) {
  case XMP_TEXT:
  case XMP_URI:
    buffer_putc(out, ',');
    write_key_string(out, "\"value\":", xmp_text(packet, shown.value));
    break;
  case XMP_STRUCT:
    write_children(out, packet, members, ",\"fields\":[", shown, nullptr);
    break;
  default:
    write_children(out, packet, members, ",\"items\":[", shown, nullptr);
    break;
  }
  if (value != nullptr)
    write_children(out, packet, members, ",\"qualifiers\":[", node, value);
}

void write_namespace_members(output_buffer *out, const xmp_packet &packet,
                             uint32_t index) {
  const xmp_namespace &space = packet.namespaces[index];
  write_key_string(out, "\"ns\":", xmp_text(packet, space.uri));
  write_key_string(out, ",\"prefix\":", xmp_text(packet, space.prefix));
}

// A named node's "ns" and "prefix", escaped once per namespace and packet and
// copied for every other node of that namespace; a namespace whose members no
// longer fit the kept bytes is escaped each time.
void put_namespace_members(output_buffer *out, const xmp_packet &packet,
                           namespace_members *members, uint32_t index) {
  if (members->length[index] == 0 && !members->unkept[index]) {
    output_buffer kept = fixed_buffer(members->bytes + members->used,
                                      sizeof members->bytes - members->used);
    write_namespace_members(&kept, packet, index);
    if (kept.out_of_memory) {
      members->unkept[index] = true;
    } else {
      members->start[index] = (uint16_t)members->used;
      members->length[index] = (uint16_t)kept.length;
      members->used += kept.length;
    }
  }
  if (members->unkept[index])
    write_namespace_members(out, packet, index);
  else
    buffer_append(out, members->bytes + members->start[index], members->length[index]);
}

// Nesting is bounded by the parser's depth limit.
void write_node(output_buffer *out, const xmp_packet &packet, namespace_members *members,
                const xmp_node &node) {
  buffer_putc(out, '{');
  if (node.name != XMP_NO_TEXT) { // array items have no name
    put_namespace_members(out, packet, members, node.namespace_index);
    write_key_string(out, ",\"name\":", xmp_text(packet, node.name));
    buffer_putc(out, ',');
  }
  write_content(out, packet, members, node);
  buffer_putc(out, '}');
}

// The first top-level property of that name, or null.
const xmp_node *top_property(const xmp_packet &packet, const char *uri,
                             const char *name) {
  for (uint32_t i = packet.first_property; i != XMP_NO_NODE;
       i = packet.nodes[i].next_sibling)
    if (node_is(packet, packet.nodes[i], uri, name))
      return &packet.nodes[i];
  return nullptr;
}

// The text of a simple value, of its rdf:value, or of an array's x-default item
// (else its first); null when it has none.
const char *single_text(const xmp_packet &packet, const xmp_node *node) {
  if (node == nullptr)
    return nullptr;
  if (const xmp_node *value = qualified_value(packet, *node))
    node = value;
  if (node->kind == XMP_TEXT || node->kind == XMP_URI)
    return xmp_text(packet, node->value);
  if (node->kind == XMP_STRUCT || node->first_child == XMP_NO_NODE)
    return nullptr;
  const xmp_node *chosen = &packet.nodes[node->first_child];
  for (uint32_t i = node->first_child; i != XMP_NO_NODE; i = packet.nodes[i].next_sibling)
    if (packet.nodes[i].language != XMP_NO_TEXT &&
        strcmp(xmp_text(packet, packet.nodes[i].language), "x-default") == 0) {
      chosen = &packet.nodes[i];
      break;
    }
  if (chosen->kind != XMP_TEXT && chosen->kind != XMP_URI)
    return nullptr;
  return xmp_text(packet, chosen->value);
}

// key is ",\"name\":".
void write_flat_text(output_buffer *out, const char *key, const char *text) {
  if (text != nullptr)
    write_key_string(out, key, text);
}

// dc:creator: the texts of its items, or its one text.
void write_creators(output_buffer *out, const xmp_packet &packet) {
  const xmp_node *creator = top_property(packet, DC, "creator");
  if (creator == nullptr || creator->kind == XMP_STRUCT)
    return;
  buffer_puts(out, ",\"creators\":[");
  if (creator->kind == XMP_TEXT || creator->kind == XMP_URI) {
    json_string(out, xmp_text(packet, creator->value), JSON_UTF_8);
  } else {
    bool first = true;
    for (uint32_t i = creator->first_child; i != XMP_NO_NODE;
         i = packet.nodes[i].next_sibling) {
      if (const char *text = single_text(packet, &packet.nodes[i])) {
        if (!first)
          buffer_putc(out, ',');
        first = false;
        json_string(out, text, JSON_UTF_8);
      }
    }
  }
  buffer_putc(out, ']');
}

// Whether text is a number as JSON writes one.
bool is_json_number(const char *text) {
  const char *c = text;
  if (*c == '-')
    ++c;
  if (*c == '0')
    ++c;
  else if (*c >= '1' && *c <= '9')
    while (*c >= '0' && *c <= '9')
      ++c;
  else
    return false;
  if (*c == '.') {
    if (*++c < '0' || *c > '9')
      return false;
    while (*c >= '0' && *c <= '9')
      ++c;
  }
  if (*c == 'e' || *c == 'E') {
    if (*++c == '+' || *c == '-')
      ++c;
    if (*c < '0' || *c > '9')
      return false;
    while (*c >= '0' && *c <= '9')
      ++c;
  }
  return *c == '\0';
}

void write_flat_fields(output_buffer *out, const xmp_packet &packet) {
  write_flat_text(out,
                  ",\"title\":", single_text(packet, top_property(packet, DC, "title")));
  write_flat_text(out, ",\"description\":",
                  single_text(packet, top_property(packet, DC, "description")));
  write_creators(out, packet);
  write_flat_text(
      out, ",\"rights\":", single_text(packet, top_property(packet, DC, "rights")));
  write_flat_text(out, ",\"creator_tool\":",
                  single_text(packet, top_property(packet, XMP_BASIC, "CreatorTool")));
  write_flat_text(out, ",\"create_date\":",
                  single_text(packet, top_property(packet, XMP_BASIC, "CreateDate")));
  write_flat_text(out, ",\"modify_date\":",
                  single_text(packet, top_property(packet, XMP_BASIC, "ModifyDate")));
  const char *rating = single_text(packet, top_property(packet, XMP_BASIC, "Rating"));
  if (rating != nullptr && is_json_number(rating))
    buffer_printf(out, ",\"rating\":%s", rating);
  const char *source =
      single_text(packet, top_property(packet, IPTC_EXTENSION, "DigitalSourceType"));
  write_flat_text(out, ",\"digital_source_type\":", source);
  const char *slash = source != nullptr ? strrchr(source, '/') : nullptr;
  if (slash != nullptr && slash[1] != '\0')
    write_flat_text(out, ",\"digital_source_type_code\":", slash + 1);
}

void write_packet(output_buffer *out, const xmp_packet &packet) {
  buffer_printf(out, "{\"chunk\":\"%s\",\"after_image\":%s,\"key\":\"%s\",\"size\":%llu",
                text_chunk_type(packet.chunk), packet.after_image ? "true" : "false",
                packet.source == XMP_FROM_ITXT ? XMP_ITXT_KEY : XMP_RAW_PROFILE_KEY,
                (unsigned long long)packet.size);
  if (packet.error[0] != '\0')
    write_flat_text(out, ",\"error\":", packet.error);
  if (packet.toolkit != XMP_NO_TEXT)
    write_flat_text(out, ",\"xmp_toolkit\":", xmp_text(packet, packet.toolkit));
  write_flat_fields(out, packet);
  buffer_puts(out, ",\"properties\":[");
  namespace_members members;
  members.used = 0;
  memset(members.length, 0, sizeof members.length);
  memset(members.unkept, 0, sizeof members.unkept);
  for (uint32_t i = packet.first_property; i != XMP_NO_NODE;
       i = packet.nodes[i].next_sibling) {
    if (i != packet.first_property)
      buffer_putc(out, ',');
    write_node(out, packet, &members, packet.nodes[i]);
  }
  buffer_puts(out, "]}");
}

} // namespace

void json_xmp(json_state *json, output_buffer *out, const xmp_packets &xmp) {
  json_close_items(json, out);
  buffer_puts(out, ",\"xmp\":[");
  for (size_t i = 0; i < xmp.count; ++i) {
    if (i > 0)
      buffer_putc(out, ',');
    write_packet(out, xmp.packets[i]);
  }
  buffer_putc(out, ']');
}
