/*
 * Sorts chunk types into the kinds a report can say it passed over, tells an XMP packet from other
 * iTXt text, and gives the words for a kind. LEFT_OUT_KINDS stands for no kind.
 */
#include "left_out_chunks.h"

#include <cstring>

#include "../png_reading/chunk_types.h"
#include "xmp_packets.h"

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

// A length under the peek fails first, so a caller that read no keyword may pass 0 and its buffer
// is not looked at.
bool is_xmp_keyword(const unsigned char *bytes, size_t length) {
  // XMP_ITXT_KEY and its NUL: a longer keyword is no match.
  return length == XMP_KEYWORD_PEEK && memcmp(bytes, XMP_ITXT_KEY, XMP_KEYWORD_PEEK) == 0;
}

// The table is indexed by kind, so its labels must keep the enum's order.
const char *left_out_label(left_out_kind kind) {
  static const char *const labels[LEFT_OUT_KINDS] = {
      "EXIF",
      "XMP",
      "content credentials",
      "generator settings",
      "iTXt text",
      "colour code points",
      "sRGB intent",
      "gamma",
      "ICC profile",
      "chromaticities",
      "mastering display",
      "content light level",
      "animation",
      "resolution",
  };
  return kind < LEFT_OUT_KINDS ? labels[kind] : "";
}
