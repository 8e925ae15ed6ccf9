// What a plain report leaves out of an image, for a person at a terminal: the
// line after a single report ("also: EXIF (6 tags), resolution: see --details"),
// and what a corpus run counts of it over all its images for its closing line.
#ifndef TAVELIN_LEFT_OUT_HINT_H
#define TAVELIN_LEFT_OUT_HINT_H

#include <cstddef>
#include <cstdint>

#include "../record/image_record.h"

// One image's: the chunks of each kind that plain text left out, and, when the
// values were decoded for the hint, what they hold.
struct left_out_summary {
  uint32_t counts[LEFT_OUT_KINDS]; // of LEFT_OUT_iTXt: texts, not XMP packets
  uint32_t damaged;                // chunks left out for their CRC
  uint32_t texts; // after a failure: the texts read before it, which plain text omits
  bool decoded;   // the counts below are known
  uint32_t exif_tags, xmp_properties;
  credential_state credentials; // CREDENTIALS_NONE when not checked
};

// The summary of a read record. decoded: the record holds the values (read for
// the hint alone); complete: the whole file was read.
left_out_summary summarize_left_out(const image_record &record, bool decoded,
                                    bool complete);

// The hint's list, "EXIF (6 tags), XMP (3 properties), gamma", into text; after a
// failure the texts read come first ("2 texts, EXIF"). False, with text empty,
// when there is nothing to name.
bool describe_left_out(char *text, size_t size, const left_out_summary &summary);

// What a corpus run's closing line counts images by: the kinds people look for
// one by one, the colour and HDR chunks each as one, and damaged chunks.
enum left_out_group : uint8_t {
  GROUP_EXIF,
  GROUP_XMP,
  GROUP_CREDENTIALS,
  GROUP_GENERATION,
  GROUP_iTXt,
  GROUP_COLOUR, // cICP, sRGB, gAMA, iCCP, cHRM
  GROUP_HDR,    // mDCV, cLLI
  GROUP_ANIMATION,
  GROUP_RESOLUTION,
  GROUP_DAMAGED,
  LEFT_OUT_GROUPS
};

// A corpus run's count: the images that had anything left out, and those that had
// something of each group.
struct left_out_tally {
  uint64_t images;
  uint64_t groups[LEFT_OUT_GROUPS];
};

void tally_left_out(left_out_tally *tally, const left_out_summary &summary);

// The closing line's list, "EXIF 40, XMP 23, colour 3", into text; false when no
// image had anything left out.
bool describe_left_out_tally(char *text, size_t size, const left_out_tally &tally);

// The longest list either gives: the line stays one line of a terminal or two.
constexpr size_t LEFT_OUT_LIST_SIZE = 256;

#endif
