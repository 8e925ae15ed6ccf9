/*
 * Gives a PNG colour type number its fixed name by table lookup, with a fallback for numbers
 * outside the table.
 */
#include "image_summary.h"

const char *color_type_name(int color_type) {
  static const char *const names[] = {
      "Grayscale",      "Undefined type", "RGB", "Palette", "Grayscale with Alpha",
      "Undefined type", "RGB with Alpha",
  };
  constexpr unsigned UNDEFINED_COLOR_TYPE = 1;
  // As unsigned, a negative type exceeds 6 and takes the fallback too.
  return names[(unsigned)color_type <= 6 ? (unsigned)color_type : UNDEFINED_COLOR_TYPE];
}
