// Markup text for HTML and XML/RDF.
#ifndef TAVELIN_MARKUP_H
#define TAVELIN_MARKUP_H

#include "output_buffer.h"

// Writes text with "&", "<" and ">" replaced by their entities.
void output_escaped(output_buffer *out, const char *text);

#endif
