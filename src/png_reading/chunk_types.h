// Chunk types as 32-bit codes, most significant byte first, for switching on.
#ifndef TAVELIN_CHUNK_TYPES_H
#define TAVELIN_CHUNK_TYPES_H

#include <cstdint>

// Each char goes through unsigned char first, so that a negative one does not spread its sign over
// the other bytes, and is widened before the shift, since shifting an int by 24 could reach its
// sign bit. 'I', 'H', 'D', 'R' (0x49, 0x48, 0x44, 0x52) give 0x49484452.
constexpr uint32_t chunk_code(char a, char b, char c, char d) {
  return (uint32_t)(unsigned char)a << 24 | (uint32_t)(unsigned char)b << 16 |
         (uint32_t)(unsigned char)c << 8 | (uint32_t)(unsigned char)d;
}

// Letter case is part of the code, so each name keeps the exact case of its type; a code with one
// letter in the other case is a different chunk.
constexpr uint32_t CHUNK_IHDR = chunk_code('I', 'H', 'D', 'R');
constexpr uint32_t CHUNK_IDAT = chunk_code('I', 'D', 'A', 'T');
constexpr uint32_t CHUNK_IEND = chunk_code('I', 'E', 'N', 'D');
constexpr uint32_t CHUNK_tEXt = chunk_code('t', 'E', 'X', 't');
constexpr uint32_t CHUNK_zTXt = chunk_code('z', 'T', 'X', 't');
constexpr uint32_t CHUNK_iTXt = chunk_code('i', 'T', 'X', 't');
constexpr uint32_t CHUNK_tIME = chunk_code('t', 'I', 'M', 'E');
constexpr uint32_t CHUNK_iCCP = chunk_code('i', 'C', 'C', 'P');
constexpr uint32_t CHUNK_cICP = chunk_code('c', 'I', 'C', 'P');
constexpr uint32_t CHUNK_sRGB = chunk_code('s', 'R', 'G', 'B');
constexpr uint32_t CHUNK_gAMA = chunk_code('g', 'A', 'M', 'A');
constexpr uint32_t CHUNK_cHRM = chunk_code('c', 'H', 'R', 'M');
constexpr uint32_t CHUNK_mDCV = chunk_code('m', 'D', 'C', 'V');
constexpr uint32_t CHUNK_cLLI = chunk_code('c', 'L', 'L', 'I');
constexpr uint32_t CHUNK_acTL = chunk_code('a', 'c', 'T', 'L');
constexpr uint32_t CHUNK_fcTL = chunk_code('f', 'c', 'T', 'L');
constexpr uint32_t CHUNK_pHYs = chunk_code('p', 'H', 'Y', 's');
constexpr uint32_t CHUNK_caBX = chunk_code('c', 'a', 'B', 'X');
constexpr uint32_t CHUNK_eXIf = chunk_code('e', 'X', 'I', 'f');
constexpr uint32_t CHUNK_PLTE = chunk_code('P', 'L', 'T', 'E');
constexpr uint32_t CHUNK_sBIT = chunk_code('s', 'B', 'I', 'T');
constexpr uint32_t CHUNK_bKGD = chunk_code('b', 'K', 'G', 'D');
constexpr uint32_t CHUNK_tRNS = chunk_code('t', 'R', 'N', 'S');
constexpr uint32_t CHUNK_hIST = chunk_code('h', 'I', 'S', 'T');
constexpr uint32_t CHUNK_sPLT = chunk_code('s', 'P', 'L', 'T');
constexpr uint32_t CHUNK_oFFs = chunk_code('o', 'F', 'F', 's');
constexpr uint32_t CHUNK_pCAL = chunk_code('p', 'C', 'A', 'L');
constexpr uint32_t CHUNK_sCAL = chunk_code('s', 'C', 'A', 'L');
constexpr uint32_t CHUNK_sTER = chunk_code('s', 'T', 'E', 'R');
constexpr uint32_t CHUNK_gIFg = chunk_code('g', 'I', 'F', 'g');
constexpr uint32_t CHUNK_gIFx = chunk_code('g', 'I', 'F', 'x');

// Chunk types are four ASCII letters.
constexpr bool is_type_letter(unsigned char c) {
  // Two ranges are needed because six other characters, '[' to '`', lie between 'Z' and 'a'.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool is_letter_type(const unsigned char type_bytes[4]) {
  return is_type_letter(type_bytes[0]) && is_type_letter(type_bytes[1]) &&
         is_type_letter(type_bytes[2]) && is_type_letter(type_bytes[3]);
}

// Bit 5 of the first type byte clear (upper-case letter): the chunk is critical.
constexpr bool is_critical_chunk(uint32_t type) {
  // The first type byte is the top one of the code, so its bit 5 is bit 29 here. IDAT begins with
  // 0x49, where the bit is clear, and is critical; tEXt begins with 0x74, where it is set, and is
  // ancillary. The letters are not checked: a first byte of 0 counts as critical too.
  return (type & 0x20000000u) == 0;
}

#endif
