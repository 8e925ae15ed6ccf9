// Text for a terminal. On a terminal a report must not drive it: a control byte
// written raw can clear the screen, set the window title or move the cursor over
// lines already written. So when standard output is a terminal, the plain and
// details reports write every control character visibly: a byte as \xNN (C0 but
// tab and newline, DEL, and in single-byte text 0x80-0x9F), a C1 character of
// UTF-8 text as \u00NN, and a byte that is no part of a valid UTF-8 sequence as
// \xNN. When the terminal's charset is UTF-8, Latin-1 text is transcoded. Written
// anywhere else, every byte stays as it is.
#ifndef TAVELIN_TERMINAL_TEXT_H
#define TAVELIN_TERMINAL_TEXT_H

#include <cstddef>

#include "output_buffer.h"

// Where the report goes: escapes is set when standard output is a terminal,
// utf8 when the locale's charset is UTF-8 as well.
struct terminal_view {
  bool escapes;
  bool utf8;
};

// How a text's bytes are meant. PNG_TEXT is the text of a tEXt or zTXt chunk:
// Latin-1 by the standard, but taken as UTF-8 when it is valid UTF-8 and holds a
// multibyte sequence, as many writers store UTF-8 there.
enum shown_encoding { SHOWN_LATIN_1, SHOWN_PNG_TEXT, SHOWN_UTF_8 };

// SHOWN_PNG_TEXT resolved for this text: SHOWN_UTF_8 or SHOWN_LATIN_1.
shown_encoding resolve_shown_encoding(const char *text, shown_encoding encoding);

// Writes length bytes of text as the view shows them (encoding resolved).
void put_shown(output_buffer *out, const char *text, size_t length,
               shown_encoding encoding, terminal_view view);
// The same for a text up to its NUL; SHOWN_PNG_TEXT is resolved here.
void put_shown_text(output_buffer *out, const char *text, shown_encoding encoding,
                    terminal_view view);

#endif
