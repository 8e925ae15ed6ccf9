// The JSON record's provenance field: the content credentials of the caBX chunk,
// decoded and checked. Every text is written as UTF-8 (the store's CBOR texts
// are), and a member whose value the store does not give is left out.
#include <cinttypes>
#include <cstring>
#include <initializer_list>

#include "common_texts.h"
#include "json_rendering.h"

namespace {

// ,"key":"text" when there is a text; the first member of an object has no comma.
void write_text_member(output_buffer *out, bool *first, const char *key,
                       const char *text) {
  // A null text leaves *first untouched, so a later member still knows whether it opens the
  // object: with a null title and the format image/png, an ingredient becomes
  // {"format":"image/png"}, with no stray comma.
  if (text == nullptr)
    return;
  // The key goes out unescaped, so it must be plain text such as the literals used here; only the
  // value passes through json_string.
  buffer_printf(out, "%s\"%s\":", *first ? "" : ",", key);
  *first = false;
  json_string(out, text, JSON_UTF_8);
}

void write_claim(output_buffer *out, const credential_record &c) {
  buffer_printf(out, ",\"claim\":{\"version\":%d", c.claim_version);
  // The version is already written, so whichever text comes next needs a comma.
  bool first = false;
  write_text_member(out, &first, "generator", c.generator);
  write_text_member(out, &first, "generator_version", c.generator_version);
  write_text_member(out, &first, "title", c.title);
  write_text_member(out, &first, "format", c.format);
  write_text_member(out, &first, "instance_id", c.instance_id);
  write_text_member(out, &first, "signature", c.signature_url);
  write_text_member(out, &first, "alg", c.claim_alg);
  buffer_puts(out, ",\"assertions\":[");
  for (size_t i = 0; i < kept_entries(c.reference_count, MAX_CREDENTIAL_REFERENCES);
       ++i) {
    if (i > 0)
      buffer_putc(out, ',');
    const credential_reference &r = c.references[i];
    // A reference without a url becomes an empty string instead of being skipped, so positions in
    // the array match those in c.references.
    json_string(out, r.url != nullptr ? r.url : "", JSON_UTF_8);
  }
  // This is c.reference_count itself, not the number of urls listed, so a reader can tell when the
  // list above is shorter than the claim's.
  buffer_printf(out, "],\"assertion_count\":%zu}", c.reference_count);
}

void write_actions(output_buffer *out, const credential_record &c) {
  buffer_puts(out, ",\"actions\":[");
  for (size_t i = 0; i < kept_entries(c.action_count, MAX_CREDENTIAL_ACTIONS); ++i) {
    const credential_action &a = c.actions[i];
    buffer_puts(out, i > 0 ? ",{" : "{");
    bool first = true;
    write_text_member(out, &first, "action", a.action);
    write_text_member(out, &first, "digital_source_type", a.source_type);
    // The code is derived from the source type, so it is looked up only when there is one; a null
    // result would leave the member out.
    if (a.source_type != nullptr)
      write_text_member(out, &first, "source_type_code",
                        digital_source_type_code(a.source_type));
    if (a.agent_name != nullptr || a.agent_version != nullptr) {
      // An action may have had neither of the texts above, so the comma still depends on first.
      // This member bypasses write_text_member, so first is cleared by hand for "when" below.
      buffer_printf(out, "%s\"software_agent\":{", first ? "" : ",");
      first = false;
      bool agent_first = true;
      write_text_member(out, &agent_first, "name", a.agent_name);
      write_text_member(out, &agent_first, "version", a.agent_version);
      buffer_putc(out, '}');
    }
    write_text_member(out, &first, "when", a.when);
    buffer_putc(out, '}');
  }
  buffer_putc(out, ']');
}

void write_ingredients(output_buffer *out, const credential_record &c) {
  buffer_puts(out, ",\"ingredients\":[");
  for (size_t i = 0; i < kept_entries(c.ingredient_count, MAX_CREDENTIAL_INGREDIENTS);
       ++i) {
    const credential_ingredient &g = c.ingredients[i];
    // An ingredient with none of the three texts still yields {}, which keeps the array in step
    // with c.ingredients.
    buffer_puts(out, i > 0 ? ",{" : "{");
    bool first = true;
    write_text_member(out, &first, "title", g.title);
    write_text_member(out, &first, "format", g.format);
    write_text_member(out, &first, "relationship", g.relationship);
    buffer_putc(out, '}');
  }
  buffer_putc(out, ']');
}

void write_data_hash(output_buffer *out, const credential_record &c) {
  buffer_puts(out, ",\"data_hash\":{");
  bool first = true;
  write_text_member(out, &first, "alg", c.data_hash_alg);
  // Without an alg this member opens the object. The "checked" member can have a fixed comma,
  // since the exclusions array always precedes it, even when empty.
  buffer_printf(out, "%s\"exclusions\":[", first ? "" : ",");
  for (size_t i = 0; i < kept_entries(c.exclusion_count, MAX_CREDENTIAL_EXCLUSIONS); ++i)
    buffer_printf(out, "%s{\"start\":%" PRIu64 ",\"length\":%" PRIu64 "}",
                  i > 0 ? "," : "", c.exclusions[i].start, c.exclusions[i].length);
  buffer_printf(out, "],\"checked\":%s}", c.data_hash_checked ? "true" : "false");
}

void write_signature(output_buffer *out, const credential_record &c) {
  buffer_puts(out, ",\"signature\":{");
  bool first = true;
  write_text_member(out, &first, "alg", c.signature_alg);
  buffer_printf(out, "%s\"timestamp\":%s", first ? "" : ",",
                c.has_timestamp ? "true" : "false");
  write_text_member(out, &first, "stamped_at", c.stamped_time);
  // The validity dates alone do not open a signer object; they appear only beside a subject or an
  // issuer.
  if (c.signer_subject != nullptr || c.signer_issuer != nullptr) {
    buffer_puts(out, ",\"signer\":{");
    bool signer_first = true;
    write_text_member(out, &signer_first, "subject", c.signer_subject);
    write_text_member(out, &signer_first, "issuer", c.signer_issuer);
    write_text_member(out, &signer_first, "not_before", c.signer_not_before);
    write_text_member(out, &signer_first, "not_after", c.signer_not_after);
    buffer_putc(out, '}');
  }
  buffer_putc(out, '}');
}

void write_statuses(output_buffer *out, const credential_record &c) {
  buffer_puts(out, ",\"status\":[");
  for (size_t i = 0; i < kept_entries(c.status_count, MAX_CREDENTIAL_STATUSES); ++i) {
    const credential_status &s = c.statuses[i];
    // The result of code_text is placed between the quotes unescaped, so it must hold nothing that
    // JSON has to escape.
    buffer_printf(out, "%s{\"code\":\"%s\"", i > 0 ? "," : "", code_text(s.code));
    if (s.url != nullptr) {
      buffer_puts(out, ",\"url\":");
      json_string(out, s.url, JSON_UTF_8);
    }
    buffer_putc(out, '}');
  }
  buffer_putc(out, ']');
  // The total is given only when it exceeds MAX_CREDENTIAL_STATUSES, unlike assertion_count, which
  // is always written.
  if (c.status_count > MAX_CREDENTIAL_STATUSES)
    buffer_printf(out, ",\"status_count\":%zu", c.status_count);
}

} // namespace

void json_credentials(json_state *json, output_buffer *out, const credential_record &c) {
  // The provenance member belongs to the record object itself, so an items array still open must
  // be closed before it.
  json_close_items(json, out);
  buffer_printf(out, ",\"provenance\":{\"state\":\"%s\"", credential_state_name(c.state));
  if (c.error != nullptr) {
    buffer_puts(out, ",\"error\":");
    json_string(out, c.error, JSON_UTF_8);
  }
  if (c.manifest_count > 0) {
    buffer_printf(out, ",\"manifests\":%lu", (unsigned long)c.manifest_count);
    // The state member came first, so the label always needs its comma.
    bool first = false;
    write_text_member(out, &first, "active_manifest", c.active_label);
  }
  // With claim_version 0, everything from the claim to the signature is left out, while the state,
  // any error and the statuses are still written.
  if (c.claim_version != 0) {
    write_claim(out, c);
    write_actions(out, c);
    write_ingredients(out, c);
    if (c.has_data_hash)
      write_data_hash(out, c);
    if (c.thumbnail_label != nullptr) {
      buffer_puts(out, ",\"thumbnail\":{");
      bool first = true;
      write_text_member(out, &first, "label", c.thumbnail_label);
      write_text_member(out, &first, "format", c.thumbnail_format);
      // The size has no null to mark it as missing, so it is written whenever there is a thumbnail
      // label.
      buffer_printf(out, "%s\"size\":%" PRIu64 "}", first ? "" : ",", c.thumbnail_size);
    }
    buffer_puts(out, ",\"other_assertions\":[");
    for (size_t i = 0; i < kept_entries(c.other_assertion_count, MAX_OTHER_ASSERTIONS);
         ++i) {
      if (i > 0)
        buffer_putc(out, ',');
      json_string(out, c.other_assertions[i] ? c.other_assertions[i] : "", JSON_UTF_8);
    }
    buffer_putc(out, ']');
    write_signature(out, c);
  }
  // Written whatever the state, so each provenance object has a status array, empty if there are
  // no statuses.
  write_statuses(out, c);
  // This ends the provenance object only; the record stays open for further members until
  // json_image_end.
  buffer_putc(out, '}');
}
