/*
 * Passes the IHDR fields libpng holds on to the report writer's summary, so libpng must have read
 * the header into info beforehand.
 */
#include "report_run.h"

void write_image_summary(report_writer *writer, int all, png_structp reader,
                         png_infop info) {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(reader, info, &width, &height, &bit_depth, &color_type, &interlace,
               nullptr, nullptr);
  output_summary(writer, all,
                 image_header{width, height, bit_depth, color_type, interlace});
}
