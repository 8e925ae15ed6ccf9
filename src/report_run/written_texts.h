// --cut-texts for the limit on written text: the texts of a record that would be
// written past --text-limit are cut to fit it, where the run would fail the image.
#ifndef TAVELIN_WRITTEN_TEXTS_H
#define TAVELIN_WRITTEN_TEXTS_H

#include <cstdint>

#include "../record/image_record.h"
#include "../report_writer/report_writer.h"

// Cuts the record's texts, in file order (before the image data, then after it),
// so that what the writer makes of them takes at most limit bytes: the text that
// reaches the limit is cut at a UTF-8 boundary and flagged (text_cut), the texts
// after it are emptied, which leaves their items out (limit_reached).
void cut_written_texts(image_record *record, uint64_t limit, const report_writer &writer);

#endif
