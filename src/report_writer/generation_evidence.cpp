/*
 * Gathers the signs in an image record that a generative model made the image, from three
 * independent sources: the actions of its content credentials, its XMP packets and its generator
 * settings. Source types from the first two are reduced to a code and tested by the same function,
 * so both accept the same two codes. The sources are reported side by side and none overrides
 * another.
 */
#include "generation_evidence.h"

#include <cstring>

#include "common_texts.h"

namespace {

constexpr char IPTC_EXTENSION_URI[] = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";

// The IPTC source types of media a trained model made, in whole or in part.
bool is_model_made(const char *code) {
  return code != nullptr && (strcmp(code, "trainedAlgorithmicMedia") == 0 ||
                             strcmp(code, "compositeWithTrainedAlgorithmicMedia") == 0);
}

const char *xmp_source_type(const xmp_packets &xmp) {
  for (size_t p = 0; p < xmp.count; ++p) {
    const xmp_packet &packet = xmp.packets[p];
    // Follows sibling links only, so a property nested inside another is not found.
    for (uint32_t at = packet.first_property; at != XMP_NO_NODE;
         at = packet.nodes[at].next_sibling) {
      const xmp_node &node = packet.nodes[at];
      // The text test comes first, so a node without a value is never looked up. The namespace is
      // compared by its URI because a file may choose any prefix for it.
      if (node.value == XMP_NO_TEXT ||
          strcmp(xmp_text(packet, node.name), "DigitalSourceType") != 0 ||
          strcmp(xmp_text(packet, packet.namespaces[node.namespace_index].uri),
                 IPTC_EXTENSION_URI) != 0)
        continue;
      const char *code = digital_source_type_code(xmp_text(packet, node.value));
      if (is_model_made(code))
        return code;
    }
  }
  return nullptr;
}

} // namespace

generation_evidence find_generation_evidence(const image_record &record) {
  generation_evidence e{};
  const credential_record *c = record.credentials;
  // A credential that failed a check, or could not be read, claims nothing.
  if (c != nullptr && (c->state == CREDENTIALS_VALID || c->state == CREDENTIALS_TRUSTED ||
                       c->state == CREDENTIALS_UNCHECKED)) {
    for (size_t i = 0; i < kept_entries(c->action_count, MAX_CREDENTIAL_ACTIONS); ++i) {
      const char *type = c->actions[i].source_type;
      const char *code = type != nullptr ? digital_source_type_code(type) : nullptr;
      if (is_model_made(code)) {
        e.credential_type = code;
        e.credential_verified = c->state != CREDENTIALS_UNCHECKED;
        // The first action that names a model decides; later ones could add nothing to the answer.
        break;
      }
    }
  }
  e.xmp_type = xmp_source_type(record.xmp);
  if (record.generation != nullptr) {
    e.settings = true;
    e.generator = record.generation->generator;
  }
  return e;
}
