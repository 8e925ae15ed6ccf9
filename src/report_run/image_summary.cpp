#include "report_run.h"

static const char *const color_type_names[] = {
    "Grayscale",      "Undefined type", "RGB", "Palette", "Grayscale with Alpha",
    "Undefined type", "RGB with Alpha",
};

constexpr unsigned UNDEFINED_COLOR_TYPE = 1;

void write_image_summary(report_writer *writer, int all, png_structp reader,
                         png_infop info) {
  if (writer->format != OUTPUT_SOIF && !all)
    return;
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(reader, info, &width, &height, &bit_depth, &color_type, &interlace,
               nullptr, nullptr);

  // One buffer, reused: each value is written before the next is formatted.
  char value[64];
  output_field(writer, "image-format", "PNG");
  snprintf(value, sizeof value, "%d", bit_depth);
  output_field(writer, "image-colors", value);
  snprintf(value, sizeof value, "%lu", (unsigned long)width);
  output_field(writer, "image-width", value);
  snprintf(value, sizeof value, "%lu", (unsigned long)height);
  output_field(writer, "image-height", value);
  unsigned type = (unsigned)color_type <= 6 ? (unsigned)color_type : UNDEFINED_COLOR_TYPE;
  snprintf(value, sizeof value, "%s, %sinterlaced", color_type_names[type],
           interlace == PNG_INTERLACE_NONE ? "non-" : "");
  output_field(writer, "image-type", value);
}
