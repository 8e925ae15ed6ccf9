#include "left_out_chunks.h"

#include <cstdio>

#include "../png_reading/chunk_types.h"

left_out_kind left_out_kind_of(uint32_t type) {
  switch (type) {
  case CHUNK_iTXt:
    return LEFT_OUT_iTXt;
  case CHUNK_eXIf:
    return LEFT_OUT_eXIf;
  case CHUNK_cICP:
    return LEFT_OUT_cICP;
  case CHUNK_sRGB:
    return LEFT_OUT_sRGB;
  case CHUNK_gAMA:
    return LEFT_OUT_gAMA;
  case CHUNK_iCCP:
    return LEFT_OUT_iCCP;
  case CHUNK_cHRM:
    return LEFT_OUT_cHRM;
  case CHUNK_mDCV:
    return LEFT_OUT_mDCV;
  case CHUNK_cLLI:
    return LEFT_OUT_cLLI;
  case CHUNK_acTL:
    return LEFT_OUT_acTL;
  case CHUNK_pHYs:
    return LEFT_OUT_pHYs;
  case CHUNK_caBX:
    return LEFT_OUT_caBX;
  default:
    return LEFT_OUT_KINDS;
  }
}

const char *left_out_label(left_out_kind kind) {
  static const char *const labels[LEFT_OUT_KINDS] = {
      "iTXt text",
      "EXIF",
      "colour code points",
      "sRGB intent",
      "gamma",
      "ICC profile",
      "chromaticities",
      "mastering display",
      "content light level",
      "animation",
      "resolution",
      "content credentials",
      "generator settings",
  };
  return kind < LEFT_OUT_KINDS ? labels[kind] : "";
}

bool describe_left_out(char *text, size_t size, const left_out_chunks &counts) {
  size_t used = 0;
  text[0] = '\0';
  for (unsigned kind = 0; kind < LEFT_OUT_KINDS; ++kind) {
    uint32_t count = counts.counts[kind];
    if (count == 0 || used >= size)
      continue;
    const char *separator = used > 0 ? ", " : "";
    const char *label = left_out_label((left_out_kind)kind);
    int written = kind == LEFT_OUT_iTXt
                      ? snprintf(text + used, size - used, "%s%lu %s%s", separator,
                                 (unsigned long)count, label, count == 1 ? "" : "s")
                      : snprintf(text + used, size - used, "%s%s", separator, label);
    if (written > 0)
      used += (size_t)written;
  }
  if (counts.damaged > 0 && used < size) {
    int written =
        snprintf(text + used, size - used, "%s%lu damaged chunk%s", used > 0 ? ", " : "",
                 (unsigned long)counts.damaged, counts.damaged == 1 ? "" : "s");
    if (written > 0)
      used += (size_t)written;
  }
  return used > 0;
}
