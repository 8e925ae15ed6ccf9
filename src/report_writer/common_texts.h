// The words of a report that more than one format writes.
#ifndef TAVELIN_COMMON_TEXTS_H
#define TAVELIN_COMMON_TEXTS_H

#include <cstddef>

#include "../record/credential_record.h"
#include <cstdint>

#include "output_buffer.h"

// The name the summary gives a colour type; "Undefined type" for no PNG one.
const char *color_type_name(int color_type);

struct chunk_time;

// "%d %s %d %02d:%02d:%02d +0000" with every field taken modulo its range.
constexpr size_t TIME_TEXT_SIZE = 29;
void format_time_text(char text[TIME_TEXT_SIZE], const chunk_time &time);

// value / 10^decimals, exactly, without trailing zeros: 45455 with 5 is 0.45455.
void buffer_put_scaled(output_buffer *out, uint64_t value, unsigned decimals);

// The name of an sRGB rendering intent; "unknown" for none of the four.
const char *srgb_intent_name(uint8_t intent);

// The word for a content credential's outcome: "valid", "trusted", ...
const char *credential_state_name(credential_state state);

// The code name of an IPTC digital source type (the last segment of its URI, such
// as "trainedAlgorithmicMedia"), or null for a URI of no such form.
const char *digital_source_type_code(const char *uri);

// The channels whose values sBIT, bKGD and tRNS give for the colour type, in
// their stored order: a 16-bit value (bKGD, tRNS) has no alpha of its own.
const char *const *channel_names(int colour_type, bool sixteen_bits, size_t *count);

#endif
