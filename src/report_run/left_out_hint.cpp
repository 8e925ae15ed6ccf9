/*
 * Turns a read image record into counts of what the plain report omitted, and writes those counts
 * as a comma-separated list. A summary is made first, from the decoded values or from bare chunk
 * counts; it is then either described by itself or added to a tally that is described later. Both
 * descriptions build their text through the same append helper, whose running length also tells
 * them whether anything was named. The tally belongs to the caller, and nothing is kept here
 * between calls.
 */
#include "left_out_hint.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "../chunks/left_out_chunks.h"
#include "../chunks/xmp_packets.h"
#include "../report_writer/common_texts.h"

namespace {

// The key must match exactly; an iTXt item under any other key counts as an ordinary text.
bool is_xmp_item(const text_item &item) {
  return item.kind == TEXT_CHUNK_iTXt && strcmp(item.key, XMP_ITXT_KEY) == 0;
}

// Follows sibling links alone, so nodes nested inside a property add nothing; a packet without
// properties gives 0.
uint32_t top_level_properties(const xmp_packet &packet) {
  uint32_t count = 0;
  for (uint32_t at = packet.first_property; at != XMP_NO_NODE;
       at = packet.nodes[at].next_sibling)
    ++count;
  return count;
}

// The kinds whose values the record holds, by whether their chunk was found.
void count_decoded(left_out_summary *summary, const image_record &record) {
  const chunk_values &values = record.values;
  const struct {
    left_out_kind kind;
    bool present;
  } found[] = {
      {LEFT_OUT_cICP, values.cicp.place.present},
      {LEFT_OUT_sRGB, values.srgb.place.present},
      {LEFT_OUT_gAMA, values.gamma.place.present},
      {LEFT_OUT_iCCP, values.iccp.place.present},
      {LEFT_OUT_cHRM, values.chrm.place.present},
      {LEFT_OUT_mDCV, values.mdcv.place.present},
      {LEFT_OUT_cLLI, values.clli.place.present},
      {LEFT_OUT_acTL, values.actl.place.present},
      {LEFT_OUT_pHYs, values.phys.place.present},
      {LEFT_OUT_caBX, values.cabx.place.present},
      {LEFT_OUT_eXIf, record.exif.place.present},
  };
  // These assignments overwrite the counts, so they must come before the additions further down.
  for (const auto &kind : found)
    summary->counts[kind.kind] = kind.present ? 1 : 0;
  summary->exif_tags = (uint32_t)record.exif.tag_count;
  summary->counts[LEFT_OUT_XMP] = (uint32_t)record.xmp.count;
  for (size_t i = 0; i < record.xmp.count; ++i)
    summary->xmp_properties += top_level_properties(record.xmp.packets[i]);
  // XMP items are passed over because their packets were counted above: three iTXt items, one of
  // them XMP, add 2 here.
  for (const text_side *side : {&record.before_image, &record.after_image})
    for (size_t i = 0; i < side->text_count; ++i)
      if (side->texts[i].kind == TEXT_CHUNK_iTXt && !is_xmp_item(side->texts[i]))
        ++summary->counts[LEFT_OUT_iTXt];
  // The chunks too large to read for a hint were counted alone.
  for (unsigned kind = 0; kind < LEFT_OUT_KINDS; ++kind)
    summary->counts[kind] += record.left_out.counts[kind];
  // The tag and property totals would then cover only part of the image, so clearing the flag
  // makes the description print bare labels.
  if (record.left_out.values_passed_over)
    summary->decoded = false;
}

// Appends to text at *used, with ", " before all but the first.
void append(char *text, size_t size, size_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style; the format attribute checks calls
void append(char *text, size_t size, size_t *used, const char *format, ...) {
  // The printf family returns the length it wanted, so *used can pass size, and size - *used would
  // then wrap round. With size 256 and 250 used, a ten-character item writes 3 characters after
  // its separator and leaves *used at 262; later calls stop here.
  if (*used >= size)
    return;
  if (*used > 0) {
    int written = snprintf(text + *used, size - *used, ", ");
    *used += written > 0 ? (size_t)written : 0;
    if (*used >= size)
      return;
  }
  va_list arguments;
  va_start(arguments, format);
  int written = vsnprintf(text + *used, size - *used, format, arguments);
  va_end(arguments);
  *used += written > 0 ? (size_t)written : 0;
}

const char *plural(uint64_t count, const char *one, const char *more) {
  return count == 1 ? one : more;
}

} // namespace

left_out_summary summarize_left_out(const image_record &record, bool decoded,
                                    bool complete) {
  left_out_summary summary{};
  summary.decoded = decoded;
  summary.damaged = record.left_out.damaged;
  if (decoded)
    count_decoded(&summary, record);
  else
    memcpy(summary.counts, record.left_out.counts, sizeof summary.counts);
  // Counted by the texts' keywords in either read.
  summary.counts[LEFT_OUT_GENERATION] = record.left_out.counts[LEFT_OUT_GENERATION];
  // Otherwise the state stays as initialized, and a result that ran out of memory is not shown.
  if (decoded && complete && record.credentials != nullptr &&
      !record.credentials->out_of_memory)
    summary.credentials = record.credentials->state;
  if (!complete) {
    // Plain text shows no text of an image it could not read whole.
    for (const text_side *side : {&record.before_image, &record.after_image})
      for (size_t i = 0; i < side->text_count; ++i)
        summary.texts += is_xmp_item(side->texts[i]) ? 0 : 1;
    // Without decoded values the iTXt texts are known only as a count; with them, the loop above
    // has already counted the items.
    if (!decoded)
      summary.texts += summary.counts[LEFT_OUT_iTXt];
    // Cleared only after being added to the texts, so that the list does not name them twice.
    summary.counts[LEFT_OUT_iTXt] = 0;
    summary.counts[LEFT_OUT_GENERATION] = 0; // its settings were not decoded
  }
  return summary;
}

// The buffer needs room for at least the terminator, which is written before anything else.
bool describe_left_out(char *text, size_t size, const left_out_summary &summary) {
  size_t used = 0;
  text[0] = '\0';
  if (summary.texts > 0)
    append(text, size, &used, "%lu %s", (unsigned long)summary.texts,
           plural(summary.texts, "text", "texts"));
  for (unsigned kind = 0; kind < LEFT_OUT_KINDS; ++kind) {
    uint32_t count = summary.counts[kind];
    if (count == 0)
      continue;
    const char *label = left_out_label((left_out_kind)kind);
    // A kind that reaches the last branch is named once, whatever its count.
    if (kind == LEFT_OUT_eXIf && summary.decoded)
      append(text, size, &used, "%s (%lu %s)", label, (unsigned long)summary.exif_tags,
             plural(summary.exif_tags, "tag", "tags"));
    else if (kind == LEFT_OUT_XMP && summary.decoded)
      append(text, size, &used, "%s (%lu %s)", label,
             (unsigned long)summary.xmp_properties,
             plural(summary.xmp_properties, "property", "properties"));
    else if (kind == LEFT_OUT_caBX && summary.credentials != CREDENTIALS_NONE)
      append(text, size, &used, "%s (%s)", label,
             credential_state_name(summary.credentials));
    else if (kind == LEFT_OUT_iTXt)
      append(text, size, &used, "%lu %s%s", (unsigned long)count, label,
             plural(count, "", "s"));
    else
      append(text, size, &used, "%s", label);
  }
  if (summary.damaged > 0)
    append(text, size, &used, "%lu damaged %s", (unsigned long)summary.damaged,
           plural(summary.damaged, "chunk", "chunks"));
  // Still true when the list was cut short, since used counts the wanted length.
  return used > 0;
}

namespace {

// The colour kinds share the default, so a new kind without its own case would be tallied as
// colour.
left_out_group group_of(left_out_kind kind) {
  switch (kind) {
  case LEFT_OUT_eXIf:
    return GROUP_EXIF;
  case LEFT_OUT_XMP:
    return GROUP_XMP;
  case LEFT_OUT_caBX:
    return GROUP_CREDENTIALS;
  case LEFT_OUT_GENERATION:
    return GROUP_GENERATION;
  case LEFT_OUT_iTXt:
    return GROUP_iTXt;
  case LEFT_OUT_mDCV:
  case LEFT_OUT_cLLI:
    return GROUP_HDR;
  case LEFT_OUT_acTL:
    return GROUP_ANIMATION;
  case LEFT_OUT_pHYs:
    return GROUP_RESOLUTION;
  default:
    return GROUP_COLOUR;
  }
}

} // namespace

// An image adds at most 1 to a group: one with gAMA, cHRM and two damaged chunks adds 1 to colour,
// 1 to damaged and 1 to images.
void tally_left_out(left_out_tally *tally, const left_out_summary &summary) {
  bool found[LEFT_OUT_GROUPS] = {};
  for (unsigned kind = 0; kind < LEFT_OUT_KINDS; ++kind)
    if (summary.counts[kind] > 0)
      found[group_of((left_out_kind)kind)] = true;
  // Damage has no kind of its own, so it is set here, before the loop that adds the groups up.
  found[GROUP_DAMAGED] = summary.damaged > 0;
  bool any = false;
  for (unsigned group = 0; group < LEFT_OUT_GROUPS; ++group) {
    // A plain addition: the tally must start zeroed, and threads sharing one must take turns.
    tally->groups[group] += found[group] ? 1 : 0;
    any = any || found[group];
  }
  tally->images += any ? 1 : 0;
}

bool describe_left_out_tally(char *text, size_t size, const left_out_tally &tally) {
  // Indexed by left_out_group, so the order must follow that enum.
  static const char *const labels[LEFT_OUT_GROUPS] = {
      "EXIF",   "XMP", "content credentials", "generator settings", "iTXt texts",
      "colour", "HDR", "animation",           "resolution",         "damaged chunks",
  };
  size_t used = 0;
  text[0] = '\0';
  for (unsigned group = 0; group < LEFT_OUT_GROUPS; ++group)
    if (tally.groups[group] > 0)
      append(text, size, &used, "%s %llu", labels[group],
             (unsigned long long)tally.groups[group]);
  return used > 0;
}
