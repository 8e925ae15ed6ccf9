// The stored value of an EXIF tag, read in its block's byte order: what the JSON
// record and the details view both render from.
#ifndef TAVELIN_EXIF_VALUES_H
#define TAVELIN_EXIF_VALUES_H

#include <cstdint>
#include <cstring>

#include "../record/image_record.h"

// The bytes of one component of each type; 0 for a type EXIF does not define.
inline uint32_t exif_component_size(uint16_t type) {
  switch (type) {
  case EXIF_BYTE:
  case EXIF_ASCII:
  case EXIF_SBYTE:
  case EXIF_UNDEFINED:
    return 1;
  case EXIF_SHORT:
  case EXIF_SSHORT:
    return 2;
  case EXIF_LONG:
  case EXIF_SLONG:
  case EXIF_FLOAT:
    return 4;
  case EXIF_RATIONAL:
  case EXIF_SRATIONAL:
  case EXIF_DOUBLE:
    return 8;
  default:
    return 0;
  }
}

inline uint64_t exif_read_unsigned(const unsigned char *bytes, uint32_t size,
                                   bool big_endian) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < size; ++i)
    value |= (uint64_t)bytes[big_endian ? i : size - 1 - i] << (8 * (size - 1 - i));
  return value;
}

inline int64_t exif_read_signed(const unsigned char *bytes, uint32_t size,
                                bool big_endian) {
  uint64_t value = exif_read_unsigned(bytes, size, big_endian);
  uint64_t sign = uint64_t{1} << (8 * size - 1);
  return (int64_t)(value ^ sign) - (int64_t)sign;
}

// A FLOAT or DOUBLE component: IEEE 754 bits in the block's byte order.
inline double exif_read_floating(const unsigned char *bytes, uint16_t type,
                                 bool big_endian) {
  if (type == EXIF_FLOAT) {
    uint32_t bits = (uint32_t)exif_read_unsigned(bytes, 4, big_endian);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
  }
  uint64_t bits = exif_read_unsigned(bytes, 8, big_endian);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// Whether the tag's stored bytes are whole components of a numeric type.
inline bool exif_has_components(const exif_tag &tag) {
  uint32_t size = exif_component_size(tag.type);
  return tag.data != nullptr && size != 0 && tag.type != EXIF_ASCII &&
         tag.type != EXIF_UNDEFINED && (uint64_t)size * tag.count == tag.data_size;
}

#endif
