// The image record: everything one read of an image found, as plain data. The
// reader fills it and never writes; the report writer renders const parts of it.
//
// Its parts: the header, the text items and the time on each side of the image
// data, the values of the chunks only the JSON record reports (colour space, HDR
// mastering data, animation, physical size, content credentials), the EXIF tags,
// the properties of the XMP packets, the warnings about chunks that are reported
// as they stand or left out, and the failure that ended the read, if any.
#ifndef TAVELIN_IMAGE_RECORD_H
#define TAVELIN_IMAGE_RECORD_H

#include <cstddef>
#include <cstdint>

#include "../png_reading/read_status.h"
#include "credential_record.h"
#include "generation_record.h"

// No limit on the text one image may store.
constexpr uint64_t NO_TEXT_LIMIT = UINT64_MAX;

// The IHDR fields that the summary reports.
struct image_header {
  uint32_t width, height;
  int bit_depth;
  int color_type;
  int interlace;
};

// Where a text item comes from. The international text chunk is carried by JSON
// alone; the other formats leave it out.
enum text_chunk_kind : uint8_t { TEXT_CHUNK_tEXt, TEXT_CHUNK_zTXt, TEXT_CHUNK_iTXt };

// The four letters of the kind's chunk type.
inline const char *text_chunk_type(text_chunk_kind kind) {
  static const char types[][5] = {"tEXt", "zTXt", "iTXt"};
  return types[kind];
}

// One keyword/text pair, as a tEXt, zTXt or iTXt chunk gives it. Keys and texts of
// tEXt and zTXt are Latin-1; those of iTXt are UTF-8.
struct text_item {
  char *block; // owns every text below
  const char *key;
  const char *text; // ends at its first NUL; may be empty
  size_t text_length;
  text_chunk_kind kind;
  const char *language;       // iTXt's language tag, empty for the others
  const char *translated_key; // iTXt's translated keyword, empty for the others
  uint64_t offset;            // of the chunk, from the start of the datastream
  bool cut;                   // --cut-texts cut the text at the text limit
};

// A tIME chunk's fields, kept as stored, without range checks.
struct chunk_time {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};

// The texts and the first time of the chunks on one side of the image data.
struct text_side {
  text_item *texts; // in file order
  size_t text_count;
  size_t text_capacity;
  bool has_time;
  chunk_time time;
};

// Whether a chunk was found, and on which side of the image data.
struct chunk_place {
  bool present;
  bool after_image;
};

// cICP: the four code points of ITU-T H.273.
struct cicp_values {
  chunk_place place;
  uint8_t colour_primaries, transfer_function, matrix_coefficients, full_range;
};

struct srgb_values {
  chunk_place place;
  uint8_t intent;
};

struct gamma_values {
  chunk_place place;
  uint32_t gamma; // times 100,000
};

// What the header and the text tags of an ICC profile say (icc_profiles.h).
constexpr size_t ICC_TEXT_SIZE = 256;
struct icc_profile_facts {
  bool decoded; // the header was read; error says why not
  char error[96];
  uint32_t size;     // as the header declares it
  uint32_t inflated; // bytes inflated (at most the profile limit)
  char profile_class[5], colour_space[5], connection_space[5]; // trailing spaces cut
  uint8_t version_major, version_minor, version_bugfix;
  uint32_t intent;
  char description[ICC_TEXT_SIZE]; // UTF-8; empty when the profile has none
  char copyright[ICC_TEXT_SIZE];
  bool texts_cut;         // a text was longer than ICC_TEXT_SIZE - 1 bytes
  const char *well_known; // "sRGB", "Display P3", ...: by its primaries
};

// iCCP: the profile's name, and the profile inflated within its limit and decoded.
constexpr size_t MAX_PROFILE_NAME = 79;
struct iccp_values {
  chunk_place place;
  char name[MAX_PROFILE_NAME + 1]; // Latin-1
  uint8_t method;
  uint32_t compressed_size;
  icc_profile_facts profile;
};

// The chunks whose reading depends on the colour type, kept as stored and read
// once the header is known: sBIT, bKGD, tRNS.
struct stored_bytes_values {
  chunk_place place;
  uint32_t length;
  unsigned char data[6]; // the first bytes
  uint64_t offset;       // of the chunk, for a warning once the header is known
};

// hIST: one frequency for each palette entry.
struct hist_values {
  chunk_place place;
  uint32_t entries;
};

// sPLT, which may repeat under different names: the first few, and a count.
constexpr size_t MAX_SUGGESTED_PALETTES = 8;
struct suggested_palette {
  bool after_image;
  char name[MAX_PROFILE_NAME + 1]; // Latin-1
  uint8_t depth;
  uint32_t entries;
};
struct splt_values {
  uint32_t count;
  suggested_palette palettes[MAX_SUGGESTED_PALETTES];
};

// oFFs: the image's position on a page.
struct offs_values {
  chunk_place place;
  int32_t x, y;
  uint8_t unit; // 0: pixel, 1: micrometre
};

// sCAL: the physical size of a pixel, as the two decimal texts it stores.
constexpr size_t MAX_SCALE_TEXT = 64;
struct scal_values {
  chunk_place place;
  uint8_t unit; // 1: metre, 2: radian
  char width[MAX_SCALE_TEXT], height[MAX_SCALE_TEXT];
};

// pCAL: the calibration of pixel values; parameters as stored decimal texts.
constexpr size_t MAX_CALIBRATION_PARAMETERS = 4; // the largest equation has four
constexpr size_t MAX_CALIBRATION_TEXT = 64;
struct pcal_values {
  chunk_place place;
  char name[MAX_PROFILE_NAME + 1]; // Latin-1
  int32_t x0, x1;
  uint8_t equation;
  uint8_t parameter_count; // as stored
  char unit[MAX_CALIBRATION_TEXT];
  char parameters[MAX_CALIBRATION_PARAMETERS][MAX_CALIBRATION_TEXT];
  uint8_t parameters_kept;
};

// sTER: the layout of a stereo pair.
struct ster_values {
  chunk_place place;
  uint8_t mode; // 0: cross-fuse, 1: diverging-fuse
};

// gIFg, one for each frame of a converted GIF: the first one's, and a count.
struct gifg_values {
  chunk_place place;
  uint32_t count;
  uint8_t disposal, user_input;
  uint16_t delay; // hundredths of a second
};

// gIFx: the first application extension, and a count.
struct gifx_values {
  chunk_place place;
  uint32_t count;
  char application[9];
  unsigned char authentication[3];
  uint32_t data_size;
};

// cHRM: white point, red, green and blue, x then y, times 100,000.
struct chrm_values {
  chunk_place place;
  uint32_t points[8];
};

// mDCV: red, green, blue and white point, x then y, in units of 0.00002; the
// luminances in units of 0.0001 cd/m2.
struct mdcv_values {
  chunk_place place;
  uint16_t points[8];
  uint32_t max_luminance, min_luminance;
};

// cLLI: maximum content and maximum frame-average light level, 0.0001 cd/m2.
struct clli_values {
  chunk_place place;
  uint32_t max_content, max_frame_average;
};

// acTL.
struct actl_values {
  chunk_place place;
  uint32_t frames, plays; // plays 0: without end
};

struct phys_values {
  chunk_place place;
  uint32_t x, y; // pixels per unit
  uint8_t unit;  // 0: unknown, 1: metre
};

// caBX: counted and measured, never validated. place is the first one's.
struct cabx_values {
  chunk_place place;
  uint32_t count;
  uint64_t size; // the data bytes of all of them
};

// The values of the chunks beside the texts, each as its chunk stores it.
struct chunk_values {
  cicp_values cicp;
  srgb_values srgb;
  gamma_values gamma;
  iccp_values iccp;
  chrm_values chrm;
  mdcv_values mdcv;
  clli_values clli;
  actl_values actl;
  phys_values phys;
  cabx_values cabx;
  uint32_t frame_controls; // fcTL chunks, whether or not there is an acTL
  stored_bytes_values sbit, bkgd, trns;
  int colour_type; // the header's, once known (-1 before), for sBIT, bKGD and tRNS
  hist_values hist;
  splt_values splt;
  offs_values offs;
  scal_values scal;
  pcal_values pcal;
  ster_values ster;
  gifg_values gifg;
  gifx_values gifx;
};

// The EXIF types, as a tag's entry stores them.
enum exif_type : uint16_t {
  EXIF_BYTE = 1,
  EXIF_ASCII = 2,
  EXIF_SHORT = 3,
  EXIF_LONG = 4,
  EXIF_RATIONAL = 5,
  EXIF_SBYTE = 6,
  EXIF_UNDEFINED = 7,
  EXIF_SSHORT = 8,
  EXIF_SLONG = 9,
  EXIF_SRATIONAL = 10,
  EXIF_FLOAT = 11,
  EXIF_DOUBLE = 12,
};

// One EXIF tag: its value as libexif renders it for people, and as stored. Every
// part is whole, unless the block's output limit or the image's text limit cut
// it: then cut is set, texts end at a UTF-8 boundary and data is left out.
struct exif_tag {
  const char *ifd; // "0", "1", "EXIF", "GPS" or "Interoperability"
  uint16_t id;
  const char *name;
  const char *value; // libexif's text
  uint16_t type;     // an exif_type, or what else the entry says
  uint32_t count;    // components of the type
  // The stored bytes in the block's byte order, or null when a limit left them out.
  const unsigned char *data;
  uint32_t data_size;
  uint32_t size; // the stored bytes in all
  bool cut;
  // The value as text, or null: ASCII up to its first NUL, a UserComment in
  // UTF-8 from its charset, the version tags as their usual text.
  const char *text;
  const char *charset; // a UserComment's: "ASCII", "UNICODE", "JIS" or "undefined"
  // The lengths of name, value and text, up to their NULs (0 for a text it has
  // not), so that the writers need not measure them again.
  size_t name_length, value_length, text_length;
};

// IFD 1's thumbnail, as its JPEGInterchangeFormat (513) and
// JPEGInterchangeFormatLength (514) tags give it; libexif keeps neither tag.
struct exif_thumbnail {
  bool present; // IFD 1 has tag 513 or 514
  bool has_offset, has_size;
  uint32_t offset, size;           // the offset from the TIFF header, in bytes
  bool jpeg;                       // the bytes at the offset start a JPEG (FF D8)
  uint16_t offset_type, size_type; // SHORT or LONG, as the entries store them
  unsigned char offset_bytes[4], size_bytes[4]; // the value fields as stored
};

// The first EXIF block's tags (of an eXIf chunk or a raw profile), IFD by IFD (0, EXIF,
// GPS, Interoperability, 1), each IFD's in the order they stand in it.
struct exif_tags {
  chunk_place place;
  // Where the block comes from: an eXIf chunk (profile_key null), or a raw profile
  // in a text chunk of this kind under this keyword.
  const char *profile_key;
  text_chunk_kind profile_kind;
  uint32_t size;   // the chunk's data bytes
  uint64_t offset; // of the chunk (or the profile's text chunk) in the datastream
  char error[FAILURE_MESSAGE_SIZE]; // why no tag could be read; empty when tags were
  bool big_endian; // the block's byte order, in which each tag's data stands
  exif_tag *tags;
  size_t tag_count;
  char *texts; // owns the values, texts and data, and the names libexif has none for
  exif_thumbnail thumbnail;
};

// One node of an XMP packet's property tree: a top-level property, a struct field,
// an array item or a qualifier. Texts are offsets into the packet's texts.
enum xmp_node_kind : uint8_t {
  XMP_TEXT,   // element content or an attribute
  XMP_URI,    // rdf:resource
  XMP_STRUCT, // rdf:parseType="Resource", a nested rdf:Description, field attributes
  XMP_SEQ,
  XMP_BAG,
  XMP_ALT
};
constexpr uint32_t XMP_NO_NODE = UINT32_MAX;
constexpr uint32_t XMP_NO_TEXT = UINT32_MAX;
struct xmp_node {
  uint32_t first_child, last_child, next_sibling; // XMP_NO_NODE when none
  uint32_t namespace_index;                       // into the packet's namespaces
  uint32_t name;     // local name; XMP_NO_TEXT for an array item
  uint32_t value;    // of XMP_TEXT and XMP_URI; XMP_NO_TEXT for the others
  uint32_t language; // xml:lang, or XMP_NO_TEXT
  xmp_node_kind kind;
};

// A namespace a packet names, with the prefix the record gives it.
struct xmp_namespace {
  uint32_t uri, prefix; // offsets into the packet's texts
};

// Where an XMP packet comes from: the iTXt chunk XMP defines for PNG, or a raw
// profile text of hex digits (tEXt or zTXt).
enum xmp_source : uint8_t { XMP_FROM_ITXT, XMP_FROM_RAW_PROFILE };

// One XMP packet, parsed into its properties: every top-level property is a node
// whose siblings follow it.
struct xmp_packet {
  text_chunk_kind chunk;
  xmp_source source;
  bool after_image;
  uint64_t size;           // bytes of XML handed to the parser
  uint32_t first_property; // XMP_NO_NODE when none was read
  uint32_t toolkit;        // x:xmptk, in the texts; XMP_NO_TEXT when none
  xmp_node *nodes;
  size_t node_count;
  xmp_namespace *namespaces;
  size_t namespace_count;
  char *texts;                      // owns every text of the nodes and namespaces
  char error[FAILURE_MESSAGE_SIZE]; // why the parse stopped; empty when it did not
};

// A text of the packet; empty for XMP_NO_TEXT.
inline const char *xmp_text(const xmp_packet &packet, uint32_t offset) {
  return offset == XMP_NO_TEXT ? "" : packet.texts + offset;
}

// The XMP packets of the image in file order, before the image data then after it.
struct xmp_packets {
  xmp_packet *packets;
  size_t count;
  size_t left_out; // packets past the number kept
};

// Why a chunk was left out, cut short or reported as it stands: a stable code for
// each warning, for grouping records without parsing the texts.
enum warning_code : uint8_t {
  WARNING_CRC_ERROR,           // the stored CRC does not match: the chunk is left out
  WARNING_BAD_LENGTH,          // the wrong length for its type: left out
  WARNING_BAD_KEYWORD,         // a keyword (or profile name) of no 1 to 79 bytes
  WARNING_MALFORMED,           // its fields cannot be told apart: left out or empty
  WARNING_UNKNOWN_COMPRESSION, // a compression method other than 0
  WARNING_CORRUPT_DATA,        // compressed or encoded data that does not decode
  WARNING_DUPLICATE,           // a second one where one counts: left out
  WARNING_MISPLACED,           // on the wrong side of the image data
  WARNING_OUT_OF_RANGE,        // a value outside its range, reported as it stands
  WARNING_INCONSISTENT,        // disagrees with another chunk
  WARNING_TEXT_CUT,            // a text or value cut short
  WARNING_LIMIT_REACHED,       // past a limit of the program: left out
  WARNING_OUT_OF_MEMORY,       // no memory to decode it: left out
  WARNING_CODES
};

// The code as the JSON record writes it ("crc_error").
const char *warning_code_name(warning_code code);

// A warning that belongs to no one chunk's place in the file.
constexpr uint64_t NO_CHUNK_OFFSET = UINT64_MAX;

// The first few warnings are kept whole; the rest are only counted. Each kept one
// has its text, its code, and the chunk it is about: type and file offset.
constexpr size_t MAX_WARNINGS = 8;
constexpr size_t WARNING_SIZE = 128;
struct record_warnings {
  char texts[MAX_WARNINGS][WARNING_SIZE];
  unsigned char types[MAX_WARNINGS][4];
  uint64_t offsets[MAX_WARNINGS]; // of the chunk's length field; NO_CHUNK_OFFSET
  warning_code codes[MAX_WARNINGS];
  size_t count; // every warning, kept or not
  // The offset that add_warning gives a warning: the chunk being read, from the
  // start of the PNG datastream (its signature), or NO_CHUNK_OFFSET.
  uint64_t chunk_offset;
};

// The order of the kept warnings in the file, as the record lists them: by chunk
// offset, those of no chunk last, each group in the order they were given.
size_t kept_warnings(const record_warnings &warnings, size_t order[MAX_WARNINGS]);

// The chunks that a read without the JSON-only values passed over, by kind, each
// counted when its CRC matched: what the plain report leaves out. In the order a
// hint names them: what people look for first.
enum left_out_kind : uint8_t {
  LEFT_OUT_eXIf,
  LEFT_OUT_XMP, // an iTXt chunk of an XMP packet, counted apart from the other iTXt
  LEFT_OUT_caBX,
  LEFT_OUT_GENERATION, // a generator's settings among the texts, which the plain
                       // report gives only as text
  LEFT_OUT_iTXt,
  LEFT_OUT_cICP,
  LEFT_OUT_sRGB,
  LEFT_OUT_gAMA,
  LEFT_OUT_iCCP,
  LEFT_OUT_cHRM,
  LEFT_OUT_mDCV,
  LEFT_OUT_cLLI,
  LEFT_OUT_acTL,
  LEFT_OUT_pHYs,
  LEFT_OUT_KINDS
};
struct left_out_chunks {
  uint32_t counts[LEFT_OUT_KINDS];
  uint32_t damaged; // chunks the record would have read, left out for their CRC
  // Values read for a terminal's hint alone: a chunk too large for that was only
  // counted (in counts), or an iTXt text was cut, so what it holds is not known.
  bool values_passed_over;
};

// What the file system says of an input opened by name: its size and modification
// time, from the open descriptor.
struct file_facts {
  bool known; // not for standard input, nor for a name that was not opened
  uint64_t size;
  int64_t modified_seconds; // since the epoch, UTC
  long modified_nanoseconds;
};

struct image_record {
  file_facts file;
  bool has_header; // the header was read up to the image data
  image_header header;
  text_side before_image; // what the chunks before the image data carry
  text_side after_image;  // and those after it
  // The chunks only the JSON record reports; read only when the record is to
  // carry them.
  chunk_values values;
  exif_tags exif;
  xmp_packets xmp;
  // The caBX manifest store, decoded and checked; null without a caBX chunk, so
  // that the many images without one are not cleared of its room each time.
  credential_record *credentials;
  // What an image generator's texts say of how the image was made; null when no
  // text of a generator was decoded.
  generation_record *generation;
  record_warnings warnings;
  // The chunks passed over when the values above are not read.
  left_out_chunks left_out;
  read_failure failure; // status READ_OK while the read goes well
};

// The first time stored, before the image data or else after it; null if none.
inline const chunk_time *record_time(const image_record &record) {
  if (record.before_image.has_time)
    return &record.before_image.time;
  if (record.after_image.has_time)
    return &record.after_image.time;
  return nullptr;
}

// Adds a warning, "TYPE: text", TYPE being the chunk type's four letters, about
// the chunk at warnings->chunk_offset.
void add_warning(record_warnings *warnings, const unsigned char type_bytes[4],
                 warning_code code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Frees the text items of both sides and the XMP packets read from them.
void release_record_texts(image_record *record);

// Frees the credentials part and what it owns.
void release_credential_record(credential_record **record);

// Frees what the record owns and leaves it empty.
void release_image_record(image_record *record);

#endif
