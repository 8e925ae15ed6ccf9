#include "xmp_packets.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/random.h>

// Debian's expat is built with DTD support, and its header declares the entity
// amplification guard only when told so.
#define XML_DTD
#include <expat.h>

#include "raw_profiles.h"
#include "text_chunks.h"

const char XMP_ITXT_KEY[] = "XML:com.adobe.xmp";
const char XMP_RAW_PROFILE_KEY[] = "Raw profile type xmp";

namespace {

constexpr char RDF_NAMESPACE[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr char XML_NAMESPACE[] = "http://www.w3.org/XML/1998/namespace";
constexpr char META_NAMESPACE[] = "adobe:ns:meta/"; // x:xmpmeta and its x:xmptk
// expat names an element or attribute "URI\nlocal\nprefix"; no name holds a newline.
constexpr char NAME_SEPARATOR = '\n';
constexpr uint32_t NO_NAMESPACE = UINT32_MAX;

// The prefixes the record gives the namespaces it knows, whatever prefix a packet
// binds them to.
struct known_namespace {
  const char *uri;
  size_t uri_length; // a new namespace is matched by it first
  const char *prefix;
  template <size_t size>
  constexpr known_namespace(const char (&uri_text)[size], const char *prefix_text)
      : uri(uri_text), uri_length(size - 1), prefix(prefix_text) {}
};
constexpr known_namespace KNOWN_NAMESPACES[] = {
    {"http://purl.org/dc/elements/1.1/", "dc"},
    {"http://purl.org/dc/terms/", "dcterms"},
    {"http://ns.adobe.com/xap/1.0/", "xmp"},
    {"http://ns.adobe.com/xap/1.0/rights/", "xmpRights"},
    {"http://ns.adobe.com/xap/1.0/mm/", "xmpMM"},
    {"http://ns.adobe.com/xap/1.0/bj/", "xmpBJ"},
    {"http://ns.adobe.com/xap/1.0/t/pg/", "xmpTPg"},
    {"http://ns.adobe.com/xap/1.0/g/", "xmpG"},
    {"http://ns.adobe.com/xap/1.0/g/img/", "xmpGImg"},
    {"http://ns.adobe.com/xmp/1.0/DynamicMedia/", "xmpDM"},
    {"http://ns.adobe.com/xmp/note/", "xmpNote"},
    {"http://ns.adobe.com/xmp/Identifier/qual/1.0/", "xmpidq"},
    {"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#", "stEvt"},
    {"http://ns.adobe.com/xap/1.0/sType/ResourceRef#", "stRef"},
    {"http://ns.adobe.com/xap/1.0/sType/Dimensions#", "stDim"},
    {"http://ns.adobe.com/xap/1.0/sType/Font#", "stFnt"},
    {"http://ns.adobe.com/xap/1.0/sType/Job#", "stJob"},
    {"http://ns.adobe.com/xap/1.0/sType/Version#", "stVer"},
    {"http://ns.adobe.com/xmp/sType/Area#", "stArea"},
    {"http://ns.adobe.com/photoshop/1.0/", "photoshop"},
    {"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/", "Iptc4xmpCore"},
    {"http://iptc.org/std/Iptc4xmpExt/2008-02-29/", "Iptc4xmpExt"},
    {"http://ns.adobe.com/exif/1.0/", "exif"},
    {"http://cipa.jp/exif/1.0/", "exifEX"},
    {"http://ns.adobe.com/tiff/1.0/", "tiff"},
    {"http://ns.adobe.com/exif/1.0/aux/", "aux"},
    {"http://ns.adobe.com/camera-raw-settings/1.0/", "crs"},
    {"http://ns.adobe.com/lightroom/1.0/", "lr"},
    {"http://ns.useplus.org/ldf/xmp/1.0/", "plus"},
    {"http://ns.adobe.com/pdf/1.3/", "pdf"},
    {"http://ns.adobe.com/pdfx/1.3/", "pdfx"},
    {"http://www.metadataworkinggroup.com/schemas/regions/", "mwg-rs"},
    {"http://www.metadataworkinggroup.com/schemas/keywords/", "mwg-kw"},
    {"http://ns.google.com/photos/1.0/panorama/", "GPano"},
    {META_NAMESPACE, "x"},
    {RDF_NAMESPACE, "rdf"},
    {XML_NAMESPACE, "xml"},
};

// What the memory expat holds for one packet is counted against, while it parses:
// its own, and apart from that its copy of the packet, which is bounded by the
// packet's size.
struct parser_memory {
  uint64_t limit; // of expat's own
  uint64_t held;
  uint64_t peak; // of held, since the packet's parse began
  bool over_limit;
  uint64_t input_limit;       // of the copy of the packet
  bool taking_input;          // the block asked for now is that copy
  const void *input;          // the copy, once taken
  const void *previous_input; // a kept parser's last copy, until it is freed
  bool input_over_limit;
};

// The count of the parse running on this thread: expat's allocator hooks take no
// pointer of the caller's, and corpus mode parses on several threads at once.
thread_local parser_memory *parsing_memory = nullptr;

// Each allocation starts with its size, as wide as the strictest alignment.
constexpr size_t HEADER_SIZE = alignof(std::max_align_t) > sizeof(size_t)
                                   ? alignof(std::max_align_t)
                                   : sizeof(size_t);

bool charge(size_t bytes) {
  parser_memory *memory = parsing_memory;
  if (bytes > memory->limit - memory->held) {
    memory->over_limit = true;
    return false;
  }
  memory->held += bytes;
  if (memory->held > memory->peak)
    memory->peak = memory->held;
  return true;
}

// Whether the copy of the packet may take a block of this many bytes; it is never
// charged to expat's own memory.
bool input_fits(size_t bytes) {
  parser_memory *memory = parsing_memory;
  if (bytes > memory->input_limit) {
    memory->input_over_limit = true;
    return false;
  }
  return true;
}

void *take_parser_memory(size_t size) {
  parser_memory *memory = parsing_memory;
  bool input = memory->taking_input;
  if (size > SIZE_MAX - HEADER_SIZE ||
      !(input ? input_fits(size + HEADER_SIZE) : charge(size + HEADER_SIZE)))
    return nullptr;
  auto *block = static_cast<unsigned char *>(malloc(HEADER_SIZE + size));
  if (block == nullptr) {
    if (!input)
      memory->held -= size + HEADER_SIZE;
    return nullptr;
  }
  memcpy(block, &size, sizeof size);
  if (input) {
    memory->previous_input = memory->input;
    memory->input = block + HEADER_SIZE;
  }
  return block + HEADER_SIZE;
}

void give_back_parser_memory(void *data) {
  if (data == nullptr)
    return;
  parser_memory *memory = parsing_memory;
  unsigned char *block = static_cast<unsigned char *>(data) - HEADER_SIZE;
  size_t size;
  memcpy(&size, block, sizeof size);
  if (data == memory->input)
    memory->input = nullptr;
  else if (data == memory->previous_input)
    memory->previous_input = nullptr;
  else
    memory->held -= size + HEADER_SIZE;
  free(block);
}

void *resize_parser_memory(void *data, size_t size) {
  if (data == nullptr)
    return take_parser_memory(size);
  parser_memory *memory = parsing_memory;
  bool input = data == memory->input;
  unsigned char *block = static_cast<unsigned char *>(data) - HEADER_SIZE;
  size_t old_size;
  memcpy(&old_size, block, sizeof old_size);
  if (size > SIZE_MAX - HEADER_SIZE)
    return nullptr;
  if (input ? !input_fits(size + HEADER_SIZE)
            : size > old_size && !charge(size - old_size))
    return nullptr;
  auto *moved = static_cast<unsigned char *>(realloc(block, HEADER_SIZE + size));
  if (moved == nullptr) {
    if (!input && size > old_size)
      memory->held -= size - old_size;
    return nullptr;
  }
  if (!input && size < old_size)
    memory->held -= old_size - size;
  memcpy(moved, &size, sizeof size);
  if (input)
    memory->input = moved + HEADER_SIZE;
  return moved + HEADER_SIZE;
}

// A name as expat gives it, cut into its parts (not NUL-terminated).
struct xml_name {
  const char *uri;
  size_t uri_length; // 0: no namespace
  const char *local;
  size_t local_length;
  const char *prefix;
  size_t prefix_length; // 0: none
};

xml_name split_name(const char *name) {
  xml_name parts = {"", 0, name, strlen(name), "", 0};
  const char *first = strchr(name, NAME_SEPARATOR);
  if (first == nullptr)
    return parts;
  parts.uri = name;
  parts.uri_length = (size_t)(first - name);
  parts.local = first + 1;
  const char *second = strchr(parts.local, NAME_SEPARATOR);
  if (second == nullptr) {
    parts.local_length = strlen(parts.local);
    return parts;
  }
  parts.local_length = (size_t)(second - parts.local);
  parts.prefix = second + 1;
  parts.prefix_length = strlen(parts.prefix);
  return parts;
}

bool has_name(const xml_name &name, const char *uri, const char *local) {
  return name.uri_length == strlen(uri) && memcmp(name.uri, uri, name.uri_length) == 0 &&
         name.local_length == strlen(local) &&
         memcmp(name.local, local, name.local_length) == 0;
}

bool is_rdf(const xml_name &name, const char *local) {
  return has_name(name, RDF_NAMESPACE, local);
}

// What an open element is to the packet.
enum frame_kind : uint8_t {
  FRAME_OUTSIDE,     // before rdf:RDF, such as x:xmpmeta
  FRAME_RDF,         // rdf:RDF: its rdf:Description elements hold the properties
  FRAME_DESCRIPTION, // an rdf:Description: its elements are properties or fields
  FRAME_PROPERTY,    // a property, field, rdf:li item or qualifier
  FRAME_ARRAY,       // rdf:Seq, rdf:Bag or rdf:Alt: its rdf:li elements are items
  FRAME_IGNORED      // anything else, with all it holds
};

struct parse_frame {
  frame_kind kind;
  uint32_t node;         // the property's, the array's, or the description's owner
  bool collecting;       // the element's text is its value, so far
  uint32_t value_start;  // where that text stands in the packet's texts
  size_t escapes_before; // the packet's escapes before that text
};

// One packet being parsed.
struct packet_parse {
  XML_Parser parser;
  xmp_packet *packet;
  size_t texts_used, texts_capacity;
  size_t nodes_capacity;
  uint64_t storage_limit; // bytes of texts, nodes and namespaces the packet may keep
  size_t escapes;         // the bytes JSON's escapes add to the texts
  // The length of each namespace's URI, which every named node is matched by.
  size_t uri_lengths[XMP_MAX_NAMESPACES];
  uint32_t last_property; // the last top-level property
  parse_frame frames[XMP_MAX_DEPTH];
  size_t depth;
  bool root_closed;   // the document's element has ended
  bool at_end_marker; // the parse ended at <?xpacket end=...?>
  bool value_cut;
  bool stopped;
  char stop_reason[FAILURE_MESSAGE_SIZE];
};

// What the packet keeps, its texts counted as JSON writes them.
uint64_t stored_bytes(const packet_parse &parse) {
  return parse.texts_used + parse.escapes + parse.packet->node_count * sizeof(xmp_node) +
         XMP_MAX_NAMESPACES * sizeof(xmp_namespace);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style; the format attribute checks calls
void stop_parse(packet_parse *parse, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void stop_parse(packet_parse *parse, const char *format, ...) {
  if (parse->stopped)
    return;
  parse->stopped = true;
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(parse->stop_reason, sizeof parse->stop_reason, format, arguments);
  va_end(arguments);
  XML_StopParser(parse->parser, XML_FALSE);
}

void stop_for_storage(packet_parse *parse) {
  stop_parse(parse, "more than %llu bytes of properties",
             (unsigned long long)parse->storage_limit);
}

// Room for `more` bytes of texts within the packet's limit; the texts double as
// they grow.
bool reserve_texts(packet_parse *parse, size_t more) {
  if (stored_bytes(*parse) + more > parse->storage_limit) {
    stop_for_storage(parse);
    return false;
  }
  if (parse->texts_capacity - parse->texts_used >= more)
    return true;
  size_t capacity = parse->texts_capacity ? parse->texts_capacity * 2 : 1024;
  while (capacity - parse->texts_used < more)
    capacity *= 2;
  void *grown = realloc(parse->packet->texts, capacity);
  if (grown == nullptr) {
    stop_parse(parse, "out of memory");
    return false;
  }
  parse->packet->texts = static_cast<char *>(grown);
  parse->texts_capacity = capacity;
  return true;
}

// Appends bytes to the texts, without a NUL. expat hands over valid UTF-8 without
// control characters but tab, newline and carriage return, so JSON adds a byte
// for each of those and for each quote and backslash.
bool append_bytes(packet_parse *parse, const char *bytes, size_t length) {
  if (length == 0) // the texts may not exist yet
    return true;
  // The bytes JSON adds for each byte: one for those five.
  static constexpr struct escape_table {
    uint8_t added[256];
    constexpr escape_table() : added() {
      for (unsigned char c : {'"', '\\', '\n', '\r', '\t'})
        added[c] = 1;
    }
  } TABLE;
  size_t escapes = 0;
  for (size_t i = 0; i < length; ++i)
    escapes += TABLE.added[static_cast<unsigned char>(bytes[i])];
  if (!reserve_texts(parse, length + escapes))
    return false;
  memcpy(parse->packet->texts + parse->texts_used, bytes, length);
  parse->texts_used += length;
  parse->escapes += escapes;
  return true;
}

// The longest start of text, at most XMP_MAX_VALUE_SIZE bytes, that ends on a
// character's boundary.
size_t kept_value_length(packet_parse *parse, const char *text, size_t length) {
  if (length <= XMP_MAX_VALUE_SIZE)
    return length;
  parse->value_cut = true;
  size_t kept = XMP_MAX_VALUE_SIZE;
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
    --kept;
  return kept;
}

// Stores a text with its NUL; XMP_NO_TEXT when it cannot be had.
uint32_t store_text(packet_parse *parse, const char *text, size_t length) {
  size_t at = parse->texts_used;
  if (!append_bytes(parse, text, length) || !append_bytes(parse, "", 1))
    return XMP_NO_TEXT;
  return (uint32_t)at;
}

// The packet's index for a namespace, added on first use with the record's prefix:
// the known one, else the packet's own, else "ns" and its number. NO_NAMESPACE
// when it cannot be had.
uint32_t namespace_index(packet_parse *parse, const xml_name &name) {
  xmp_packet *packet = parse->packet;
  for (size_t i = 0; i < packet->namespace_count; ++i)
    if (parse->uri_lengths[i] == name.uri_length &&
        memcmp(packet->texts + packet->namespaces[i].uri, name.uri, name.uri_length) == 0)
      return (uint32_t)i;
  if (packet->namespace_count == XMP_MAX_NAMESPACES) {
    stop_parse(parse, "more than %zu namespaces", XMP_MAX_NAMESPACES);
    return NO_NAMESPACE;
  }
  const char *prefix = name.prefix;
  size_t prefix_length = name.prefix_length;
  char numbered[16];
  for (const known_namespace &known : KNOWN_NAMESPACES)
    if (known.uri_length == name.uri_length &&
        memcmp(known.uri, name.uri, name.uri_length) == 0) {
      prefix = known.prefix;
      prefix_length = strlen(prefix);
    }
  if (prefix_length == 0) {
    snprintf(numbered, sizeof numbered, "ns%zu", packet->namespace_count + 1);
    prefix = numbered;
    prefix_length = strlen(numbered);
  }
  uint32_t uri = store_text(parse, name.uri, name.uri_length);
  uint32_t stored_prefix =
      uri == XMP_NO_TEXT ? XMP_NO_TEXT : store_text(parse, prefix, prefix_length);
  if (stored_prefix == XMP_NO_TEXT)
    return NO_NAMESPACE;
  packet->namespaces[packet->namespace_count] = xmp_namespace{uri, stored_prefix};
  parse->uri_lengths[packet->namespace_count] = name.uri_length;
  return (uint32_t)packet->namespace_count++;
}

// A new node, the last child of parent (XMP_NO_NODE: a top-level property), named
// by name (null: an array item); XMP_NO_NODE when it cannot be had.
uint32_t add_node(packet_parse *parse, uint32_t parent, const xml_name *name) {
  xmp_packet *packet = parse->packet;
  if (packet->node_count == XMP_MAX_NODES) {
    stop_parse(parse, "more than %zu properties, fields and items", XMP_MAX_NODES);
    return XMP_NO_NODE;
  }
  xmp_node node = {XMP_NO_NODE, XMP_NO_NODE, XMP_NO_NODE, XMP_NO_NODE,
                   XMP_NO_TEXT, XMP_NO_TEXT, XMP_NO_TEXT, XMP_TEXT};
  if (name != nullptr) {
    node.namespace_index = namespace_index(parse, *name);
    if (node.namespace_index == NO_NAMESPACE)
      return XMP_NO_NODE;
    node.name = store_text(parse, name->local, name->local_length);
    if (node.name == XMP_NO_TEXT)
      return XMP_NO_NODE;
  }
  if (packet->node_count == parse->nodes_capacity) {
    if (stored_bytes(*parse) + parse->nodes_capacity * sizeof(xmp_node) >
        parse->storage_limit) {
      stop_for_storage(parse);
      return XMP_NO_NODE;
    }
    size_t capacity = parse->nodes_capacity ? parse->nodes_capacity * 2 : 32;
    void *grown = realloc(packet->nodes, capacity * sizeof(xmp_node));
    if (grown == nullptr) {
      stop_parse(parse, "out of memory");
      return XMP_NO_NODE;
    }
    packet->nodes = static_cast<xmp_node *>(grown);
    parse->nodes_capacity = capacity;
  }
  auto index = (uint32_t)packet->node_count++;
  packet->nodes[index] = node;
  uint32_t *last =
      parent == XMP_NO_NODE ? &parse->last_property : &packet->nodes[parent].last_child;
  if (*last != XMP_NO_NODE)
    packet->nodes[*last].next_sibling = index;
  else if (parent == XMP_NO_NODE)
    packet->first_property = index;
  else
    packet->nodes[parent].first_child = index;
  *last = index;
  return index;
}

// A field or property given as an attribute: a text node.
void add_attribute_node(packet_parse *parse, uint32_t parent, const xml_name &name,
                        const char *value) {
  uint32_t node = add_node(parse, parent, &name);
  if (node == XMP_NO_NODE)
    return;
  uint32_t text =
      store_text(parse, value, kept_value_length(parse, value, strlen(value)));
  if (text != XMP_NO_TEXT)
    parse->packet->nodes[node].value = text;
}

bool in_rdf_namespace(const xml_name &name) {
  return name.uri_length == sizeof RDF_NAMESPACE - 1 &&
         memcmp(name.uri, RDF_NAMESPACE, name.uri_length) == 0;
}

// Whether an attribute is a property, field or qualifier: one in a namespace other
// than RDF's and XML's, or rdf:value.
bool is_property_attribute(const xml_name &name) {
  if (name.uri_length == 0 || has_name(name, XML_NAMESPACE, "lang"))
    return false;
  return !in_rdf_namespace(name) || is_rdf(name, "value");
}

// The attributes of an rdf:Description: properties of owner (XMP_NO_NODE: of the
// resource), rdf:value among them.
void add_description_attributes(packet_parse *parse, uint32_t owner,
                                const char **attributes) {
  for (size_t i = 0; attributes[i] != nullptr && !parse->stopped; i += 2) {
    xml_name name = split_name(attributes[i]);
    if (is_property_attribute(name))
      add_attribute_node(parse, owner, name, attributes[i + 1]);
  }
}

// A property element (or an rdf:li item, name null): its node under parent, with
// what its attributes say.
parse_frame start_property(packet_parse *parse, uint32_t parent, const xml_name *name,
                           const char **attributes) {
  parse_frame frame = {FRAME_IGNORED, XMP_NO_NODE, false, 0, 0};
  uint32_t index = add_node(parse, parent, name);
  if (index == XMP_NO_NODE)
    return frame;
  frame.kind = FRAME_PROPERTY;
  frame.node = index;
  xmp_packet *packet = parse->packet;
  for (size_t i = 0; attributes[i] != nullptr && !parse->stopped; i += 2) {
    xml_name attribute = split_name(attributes[i]);
    const char *value = attributes[i + 1];
    if (has_name(attribute, XML_NAMESPACE, "lang")) {
      uint32_t language =
          store_text(parse, value, kept_value_length(parse, value, strlen(value)));
      packet->nodes[index].language = language;
    } else if (is_rdf(attribute, "resource")) {
      packet->nodes[index].kind = XMP_URI;
      packet->nodes[index].value =
          store_text(parse, value, kept_value_length(parse, value, strlen(value)));
    } else if (is_rdf(attribute, "parseType")) {
      if (strcmp(value, "Resource") == 0)
        packet->nodes[index].kind = XMP_STRUCT;
    } else if (is_property_attribute(attribute)) {
      // Fields as attributes: the property is a struct (rdf:value makes it a
      // qualified value).
      packet->nodes[index].kind = XMP_STRUCT;
      add_attribute_node(parse, index, attribute, value);
    }
  }
  frame.collecting = packet->nodes[index].kind == XMP_TEXT;
  frame.value_start = (uint32_t)parse->texts_used;
  frame.escapes_before = parse->escapes;
  return frame;
}

// The toolkit that wrote the packet, x:xmptk on x:xmpmeta: the first one.
void take_toolkit(packet_parse *parse, const xml_name &name, const char **attributes) {
  if (!has_name(name, META_NAMESPACE, "xmpmeta") || parse->packet->toolkit != XMP_NO_TEXT)
    return;
  for (size_t i = 0; attributes[i] != nullptr; i += 2)
    if (has_name(split_name(attributes[i]), META_NAMESPACE, "xmptk")) {
      const char *value = attributes[i + 1];
      parse->packet->toolkit =
          store_text(parse, value, kept_value_length(parse, value, strlen(value)));
      return;
    }
}

// An element inside a property: an array, a struct's description or a field.
parse_frame start_inside_property(packet_parse *parse, parse_frame *property,
                                  const xml_name &name, const char **attributes) {
  if (property->collecting) { // the text so far was the space between elements
    parse->texts_used = property->value_start;
    parse->escapes = property->escapes_before;
    property->collecting = false;
  }
  xmp_node &node = parse->packet->nodes[property->node];
  bool untyped = node.kind == XMP_TEXT && node.first_child == XMP_NO_NODE;
  xmp_node_kind array_kind = is_rdf(name, "Seq")   ? XMP_SEQ
                             : is_rdf(name, "Bag") ? XMP_BAG
                             : is_rdf(name, "Alt") ? XMP_ALT
                                                   : XMP_TEXT;
  if (array_kind != XMP_TEXT && untyped) {
    node.kind = array_kind;
    return parse_frame{FRAME_ARRAY, property->node, false, 0, 0};
  }
  if (is_rdf(name, "Description") && (untyped || node.kind == XMP_STRUCT)) {
    node.kind = XMP_STRUCT;
    add_description_attributes(parse, property->node, attributes);
    return parse_frame{FRAME_DESCRIPTION, property->node, false, 0, 0};
  }
  if (node.kind == XMP_TEXT || node.kind == XMP_STRUCT) {
    node.kind = XMP_STRUCT;
    return start_property(parse, property->node, &name, attributes);
  }
  return parse_frame{FRAME_IGNORED, XMP_NO_NODE, false, 0, 0};
}

void XMLCALL start_element(void *data, const char *element, const char **attributes) {
  auto *parse = static_cast<packet_parse *>(data);
  if (parse->stopped)
    return;
  if (parse->depth == XMP_MAX_DEPTH) {
    stop_parse(parse, "elements nested deeper than %zu", XMP_MAX_DEPTH);
    return;
  }
  size_t attribute_count = 0;
  while (attributes[2 * attribute_count] != nullptr)
    ++attribute_count;
  if (attribute_count > XMP_MAX_ATTRIBUTES) {
    stop_parse(parse, "more than %zu attributes on an element", XMP_MAX_ATTRIBUTES);
    return;
  }
  xml_name name = split_name(element);
  parse_frame *parent = parse->depth != 0 ? &parse->frames[parse->depth - 1] : nullptr;
  parse_frame frame = {FRAME_IGNORED, XMP_NO_NODE, false, 0, 0};
  switch (parent != nullptr ? parent->kind : FRAME_OUTSIDE) {
  case FRAME_OUTSIDE:
    frame.kind = is_rdf(name, "RDF") ? FRAME_RDF : FRAME_OUTSIDE;
    take_toolkit(parse, name, attributes);
    break;
  case FRAME_RDF:
    if (is_rdf(name, "Description")) {
      frame.kind = FRAME_DESCRIPTION;
      add_description_attributes(parse, XMP_NO_NODE, attributes);
    }
    break;
  case FRAME_DESCRIPTION:
    frame = start_property(parse, parent->node, &name, attributes);
    break;
  case FRAME_PROPERTY:
    frame = start_inside_property(parse, parent, name, attributes);
    break;
  case FRAME_ARRAY:
    if (is_rdf(name, "li"))
      frame = start_property(parse, parent->node, nullptr, attributes);
    break;
  case FRAME_IGNORED:
    break;
  }
  parse->frames[parse->depth++] = frame;
}

void XMLCALL end_element(void *data, const char *element) {
  (void)element;
  auto *parse = static_cast<packet_parse *>(data);
  if (parse->stopped || parse->depth == 0)
    return;
  const parse_frame &frame = parse->frames[parse->depth - 1];
  if (frame.kind == FRAME_PROPERTY && frame.collecting) {
    if (!append_bytes(parse, "", 1))
      return; // still open, so left out as unfinished
    parse->packet->nodes[frame.node].value = frame.value_start;
  }
  parse->root_closed = --parse->depth == 0;
}

void XMLCALL character_data(void *data, const char *text, int length) {
  auto *parse = static_cast<packet_parse *>(data);
  if (parse->stopped || parse->depth == 0)
    return;
  parse_frame &frame = parse->frames[parse->depth - 1];
  if (frame.kind != FRAME_PROPERTY || !frame.collecting)
    return;
  size_t held = parse->texts_used - frame.value_start;
  size_t room = XMP_MAX_VALUE_SIZE - held;
  auto taken = (size_t)length;
  if (taken > room) {
    parse->value_cut = true;
    taken = room;
    while (taken > 0 && (static_cast<unsigned char>(text[taken]) & 0xC0) == 0x80)
      --taken;
  }
  append_bytes(parse, text, taken);
}

// The packet's end marker after its element ends the parse: what follows it is no
// part of the packet (some writers leave a NUL there).
void XMLCALL processing_instruction(void *data, const char *target, const char *content) {
  auto *parse = static_cast<packet_parse *>(data);
  if (parse->stopped || !parse->root_closed || strcmp(target, "xpacket") != 0 ||
      strncmp(content, "end=", 4) != 0)
    return;
  parse->at_end_marker = true;
  XML_StopParser(parse->parser, XML_FALSE);
}

void XMLCALL refuse_doctype(void *data, const char *name, const char *system_id,
                            const char *public_id, int has_internal_subset) {
  (void)name;
  (void)system_id;
  (void)public_id;
  (void)has_internal_subset;
  stop_parse(static_cast<packet_parse *>(data), "a DOCTYPE declaration is refused");
}

void XMLCALL refuse_entity(void *data, const char *name, int parameter_entity,
                           const char *value, int value_length, const char *base,
                           const char *system_id, const char *public_id,
                           const char *notation) {
  (void)name, (void)parameter_entity, (void)value, (void)value_length, (void)base;
  (void)system_id, (void)public_id, (void)notation;
  stop_parse(static_cast<packet_parse *>(data), "an entity declaration is refused");
}

// Removes the property being read when the parse stopped, with all it holds: it
// is the last node added but for its own. Arrays and structs whose items or fields
// were being read keep those that were whole.
void drop_unfinished_property(packet_parse *parse) {
  size_t open = parse->depth;
  while (open > 0 && parse->frames[open - 1].kind == FRAME_IGNORED)
    --open;
  if (open == 0 || parse->frames[open - 1].kind != FRAME_PROPERTY)
    return;
  uint32_t unfinished = parse->frames[open - 1].node;
  uint32_t parent = XMP_NO_NODE;
  for (size_t i = open - 1; i-- > 0;)
    if (parse->frames[i].kind == FRAME_PROPERTY || parse->frames[i].kind == FRAME_ARRAY ||
        parse->frames[i].kind == FRAME_DESCRIPTION) {
      parent = parse->frames[i].node;
      break;
    }
  xmp_packet *packet = parse->packet;
  uint32_t *first = parent == XMP_NO_NODE ? &packet->first_property
                                          : &packet->nodes[parent].first_child;
  uint32_t previous = XMP_NO_NODE;
  for (uint32_t node = *first; node != unfinished && node != XMP_NO_NODE;
       node = packet->nodes[node].next_sibling)
    previous = node;
  if (previous == XMP_NO_NODE)
    *first = XMP_NO_NODE;
  else
    packet->nodes[previous].next_sibling = XMP_NO_NODE;
  if (parent != XMP_NO_NODE)
    packet->nodes[parent].last_child = previous;
  packet->node_count = unfinished;
}

// The byte source of one packet: the item's text, or the bytes of a raw profile.
struct packet_source {
  const char *text;
  size_t length; // of text
  bool hex;      // the packet is profile's bytes
  raw_profile profile;
};

// Hands the whole source to the parser in one call; false once the parse has
// failed. *fed counts the bytes handed over; a raw profile that ends early or holds
// a byte no hex digit ends the XML there, with the fault said.
bool feed_parser(packet_parse *parse, const packet_source &source, parser_memory *memory,
                 uint64_t *fed, char *fault, size_t fault_size) {
  // A profile's digits, blanks among them, hold at most half their length in bytes.
  uint64_t length = !source.hex ? source.length
                    : source.profile.bytes < source.profile.digits_length / 2
                        ? source.profile.bytes
                        : source.profile.digits_length / 2;
  if (length > XMP_MAX_PACKET_SIZE) {
    snprintf(fault, fault_size, "more than %llu bytes of XML; not parsed",
             (unsigned long long)XMP_MAX_PACKET_SIZE);
    return false;
  }
  memory->taking_input = true;
  void *buffer = XML_GetBuffer(parse->parser, length != 0 ? (int)length : 1);
  memory->taking_input = false;
  if (buffer == nullptr)
    return false;
  size_t got = length;
  if (source.hex) {
    size_t at = 0;
    bool bad = false;
    got = decode_raw_profile(source.profile, &at, static_cast<unsigned char *>(buffer),
                             length, &bad);
    if (got < source.profile.bytes)
      snprintf(fault, fault_size, "raw profile %s after %llu of %llu bytes",
               bad ? "holds a byte no hex digit" : "cut short", (unsigned long long)got,
               (unsigned long long)source.profile.bytes);
  } else {
    memcpy(buffer, source.text, length);
  }
  *fed = got;
  return XML_ParseBuffer(parse->parser, (int)got, XML_TRUE) == XML_STATUS_OK ||
         parse->at_end_marker;
}

XML_Parser create_parser() {
  static const XML_Memory_Handling_Suite memory_suite = {
      take_parser_memory, resize_parser_memory, give_back_parser_memory};
  return XML_ParserCreate_MM(nullptr, &memory_suite, &NAME_SEPARATOR);
}

// Everything a new or reset parser needs for a packet (a reset forgets all of it).
void configure_parser(XML_Parser parser, packet_parse *parse, unsigned long salt) {
  if (salt != 0)
    XML_SetHashSalt(parser, salt);
  XML_SetReturnNSTriplet(parser, 1);
  XML_SetUserData(parser, parse);
  XML_SetElementHandler(parser, start_element, end_element);
  XML_SetCharacterDataHandler(parser, character_data);
  XML_SetProcessingInstructionHandler(parser, processing_instruction);
  XML_SetStartDoctypeDeclHandler(parser, refuse_doctype);
  XML_SetEntityDeclHandler(parser, refuse_entity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, XMP_MAX_AMPLIFICATION);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser,
                                                          XMP_AMPLIFICATION_THRESHOLD);
}

// The thread's salt, drawn at its first packet; 0 (expat draws one per parser)
// when the system gives none.
unsigned long thread_salt(xmp_parser_cache *cache) {
  if (!cache->salt_drawn) {
    cache->salt_drawn = true;
    unsigned long salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) == (ssize_t)sizeof salt)
      cache->salt = salt;
  }
  return cache->salt;
}

// The bytes of the parser's copy of the packet, or 0.
uint64_t input_size(const parser_memory &memory) {
  if (memory.input == nullptr)
    return 0;
  size_t size;
  memcpy(&size, static_cast<const unsigned char *>(memory.input) - HEADER_SIZE,
         sizeof size);
  return size + HEADER_SIZE;
}

// Why the parse ended early, into packet->error (empty when it did not), and the
// warning's code: a bound of the program, memory, or a packet that is malformed.
warning_code note_parse_end(packet_parse *parse, const parser_memory &memory, bool parsed,
                            const char *fault) {
  xmp_packet *packet = parse->packet;
  XML_Parser parser = parse->parser;
  warning_code code = WARNING_LIMIT_REACHED;
  if (parse->stopped) {
    snprintf(packet->error, sizeof packet->error, "%s", parse->stop_reason);
    if (strstr(parse->stop_reason, "refused") != nullptr)
      code = WARNING_MALFORMED;
    else if (strcmp(parse->stop_reason, "out of memory") == 0)
      code = WARNING_OUT_OF_MEMORY;
  } else if (memory.over_limit) {
    snprintf(packet->error, sizeof packet->error,
             "parsing takes more than the %llu bytes of memory allowed",
             (unsigned long long)memory.limit);
  } else if (memory.input_over_limit) {
    snprintf(packet->error, sizeof packet->error,
             "the parser's copy of the packet takes more than the %llu bytes "
             "--text-limit leaves",
             (unsigned long long)memory.input_limit);
  } else if (parser == nullptr) {
    snprintf(packet->error, sizeof packet->error, "out of memory");
    code = WARNING_OUT_OF_MEMORY;
  } else if (fault[0] != '\0') {
    snprintf(packet->error, sizeof packet->error, "%s", fault);
    if (strstr(fault, "raw profile") != nullptr)
      code = WARNING_MALFORMED;
  } else if (!parsed) {
    code = WARNING_MALFORMED;
    snprintf(packet->error, sizeof packet->error, "%s at line %lu, column %lu",
             XML_ErrorString(XML_GetErrorCode(parser)),
             (unsigned long)XML_GetCurrentLineNumber(parser),
             (unsigned long)XML_GetCurrentColumnNumber(parser) + 1);
  }
  return code;
}

// Whether a parse with the thread's parser gives what one with a parser of its own
// would: the packet is small, its bounds are the full ones, and its parse stayed
// far from them. A reused parser holds what it kept from earlier packets and may
// need fewer blocks of its own; a parser of its own never holds more than twice
// what the parse needs at once, nor a reused one less, so a quarter of the bound
// leaves every parse that came nearer to a parser of its own.
bool may_reuse_for(uint64_t length, const parser_memory &memory) {
  return length <= XMP_REUSED_PACKET_SIZE && memory.limit == XMP_PARSER_MEMORY_LIMIT &&
         memory.input_limit >= XMP_PARSER_MEMORY_LIMIT;
}

bool stayed_far_from_bounds(const parser_memory &memory) {
  return !memory.over_limit && !memory.input_over_limit &&
         memory.peak <= memory.limit / 4;
}

// Empties the packet and its parse, as before the parse began.
void clear_parse(packet_parse *parse) {
  xmp_packet *packet = parse->packet;
  free(packet->texts);
  free(packet->nodes);
  packet->texts = nullptr;
  packet->nodes = nullptr;
  packet->node_count = packet->namespace_count = 0;
  packet->size = 0;
  packet->first_property = XMP_NO_NODE;
  packet->toolkit = XMP_NO_TEXT;
  packet->error[0] = '\0';
  xmp_namespace *namespaces = packet->namespaces;
  *parse = packet_parse{};
  parse->packet = packet;
  parse->last_property = XMP_NO_NODE;
  packet->namespaces = namespaces;
}

struct parse_outcome {
  bool parsed;
  warning_code code;
};

// One parse of the packet: with the thread's parser when cache is given (kept for
// the next packet, reset, unless it holds too much or the parse went wrong for
// memory), else with a parser of its own.
parse_outcome run_parse(packet_parse *parse, const packet_source &source,
                        parser_memory *memory, xmp_parser_cache *cache,
                        unsigned long salt, char *fault, size_t fault_size) {
  if (cache != nullptr && cache->parser != nullptr) {
    memory->held = memory->peak = cache->held;
    memory->input = cache->input;
  }
  parsing_memory = memory;
  XML_Parser parser =
      cache != nullptr && cache->parser != nullptr ? cache->parser : create_parser();
  if (cache != nullptr)
    cache->parser = nullptr;
  parse->parser = parser;
  if (parser != nullptr)
    configure_parser(parser, parse, salt);
  fault[0] = '\0';
  bool parsed = parser != nullptr && feed_parser(parse, source, memory,
                                                 &parse->packet->size, fault, fault_size);
  warning_code code = note_parse_end(parse, *memory, parsed, fault);
  bool keep = cache != nullptr && parser != nullptr && !memory->over_limit &&
              !memory->input_over_limit &&
              strcmp(parse->stop_reason, "out of memory") != 0 &&
              XML_ParserReset(parser, nullptr) == XML_TRUE &&
              memory->held + input_size(*memory) <= XMP_KEPT_PARSER_BYTES;
  if (keep)
    *cache = xmp_parser_cache{parser, memory->held, memory->input, cache->salt, true};
  else if (parser != nullptr)
    XML_ParserFree(parser);
  parsing_memory = nullptr;
  parse->parser = nullptr;
  return parse_outcome{parsed, code};
}

// Parses one packet into its slot.
void parse_packet(xmp_packet *packet, const packet_source &source, text_store *store,
                  record_warnings *warnings, size_t number, xmp_parser_cache *cache) {
  packet_parse *parse = static_cast<packet_parse *>(calloc(1, sizeof(packet_parse)));
  packet->first_property = XMP_NO_NODE;
  packet->toolkit = XMP_NO_TEXT;
  packet->namespaces =
      static_cast<xmp_namespace *>(malloc(XMP_MAX_NAMESPACES * sizeof(xmp_namespace)));
  const unsigned char *type =
      reinterpret_cast<const unsigned char *>(text_chunk_type(packet->chunk));
  if (parse == nullptr || packet->namespaces == nullptr) {
    free(parse);
    snprintf(packet->error, sizeof packet->error, "out of memory");
    add_warning(warnings, type, WARNING_OUT_OF_MEMORY, "XMP packet %zu: out of memory",
                number);
    return;
  }
  parse->packet = packet;
  parse->last_property = XMP_NO_NODE;
  parse->storage_limit = text_room(*store, XMP_TEXT_LIMIT);
  parser_memory memory = {};
  memory.limit = text_room(*store, XMP_PARSER_MEMORY_LIMIT);
  memory.input_limit = text_room(*store, UINT64_MAX);
  uint64_t length = !source.hex ? source.length : source.profile.digits_length / 2;
  unsigned long salt = cache != nullptr ? thread_salt(cache) : 0;
  bool reused = cache != nullptr && may_reuse_for(length, memory);
  char fault[FAILURE_MESSAGE_SIZE];
  parse_outcome outcome = run_parse(parse, source, &memory, reused ? cache : nullptr,
                                    salt, fault, sizeof fault);
  if (reused && !stayed_far_from_bounds(memory)) { // as a parser of its own parses it
    uint64_t storage_limit = parse->storage_limit;
    clear_parse(parse);
    parse->storage_limit = storage_limit;
    parser_memory own = {};
    own.limit = memory.limit;
    own.input_limit = memory.input_limit;
    memory = own;
    outcome = run_parse(parse, source, &memory, nullptr, salt, fault, sizeof fault);
  }
  if (packet->error[0] != '\0') {
    drop_unfinished_property(parse);
    add_warning(warnings, type, outcome.code, "XMP packet %zu: %s", number,
                packet->error);
  }
  if (parse->value_cut)
    add_warning(warnings, type, WARNING_TEXT_CUT,
                "XMP packet %zu: values cut at %zu bytes", number, XMP_MAX_VALUE_SIZE);
  store->text_used += stored_bytes(*parse);
  free(parse);
}

} // namespace

void release_xmp_parser_cache(xmp_parser_cache *cache) {
  if (cache->parser != nullptr) {
    parser_memory memory = {};
    memory.held = cache->held;
    memory.input = cache->input;
    parsing_memory = &memory;
    XML_ParserFree(cache->parser);
    parsing_memory = nullptr;
  }
  *cache = xmp_parser_cache{};
}

bool is_raw_xmp_profile(const text_item &item) {
  return item.kind != TEXT_CHUNK_iTXt && strcmp(item.key, XMP_RAW_PROFILE_KEY) == 0;
}

void finish_xmp_packets(text_store *store, image_record *record,
                        xmp_parser_cache *cache) {
  xmp_packets *xmp = &record->xmp;
  for (const text_side *side : {&record->before_image, &record->after_image})
    for (size_t i = 0; i < side->text_count; ++i) {
      const text_item &item = side->texts[i];
      bool from_itxt =
          item.kind == TEXT_CHUNK_iTXt && strcmp(item.key, XMP_ITXT_KEY) == 0;
      bool from_profile = is_raw_xmp_profile(item);
      if ((!from_itxt && !from_profile) || item.text_length == 0)
        continue;
      const unsigned char *type =
          reinterpret_cast<const unsigned char *>(text_chunk_type(item.kind));
      record->warnings.chunk_offset = item.offset;
      packet_source source = {item.text, item.text_length, from_profile, {}};
      if (from_profile &&
          !read_raw_profile_head(item.text, item.text_length, &source.profile)) {
        add_warning(&record->warnings, type, WARNING_MALFORMED,
                    "XMP raw profile without its length");
        continue;
      }
      if (xmp->count == XMP_MAX_PACKETS) {
        if (xmp->left_out++ == 0)
          add_warning(&record->warnings, type, WARNING_LIMIT_REACHED,
                      "XMP packets past %zu left out", XMP_MAX_PACKETS);
        continue;
      }
      if (xmp->packets == nullptr) {
        xmp->packets =
            static_cast<xmp_packet *>(calloc(XMP_MAX_PACKETS, sizeof(xmp_packet)));
        if (xmp->packets == nullptr) {
          add_warning(&record->warnings, type, WARNING_OUT_OF_MEMORY,
                      "XMP: out of memory");
          return;
        }
      }
      xmp_packet *packet = &xmp->packets[xmp->count++];
      packet->chunk = item.kind;
      packet->source = from_itxt ? XMP_FROM_ITXT : XMP_FROM_RAW_PROFILE;
      packet->after_image = side == &record->after_image;
      parse_packet(packet, source, store, &record->warnings, xmp->count, cache);
    }
}
