// The directory of a batch's image, opened once for the names of a portion in it.
#ifndef TAVELIN_IMAGE_DIRECTORY_H
#define TAVELIN_IMAGE_DIRECTORY_H

#include "corpus_state.h"

// Points report at the image's name within its directory, the directory opened
// unless it is the last one's. A name that names no file in a directory, or
// whose directory cannot be opened, is looked up whole, so that its reason is
// what the system gives for it.
void open_directory_of(worker *self, report_request *report);

// Whether the directory opened for a walked file is still the one the walk listed
// it in: one that was replaced since (by a link, say) is not read from.
bool same_directory(worker *self, const report_request &report,
                    const directory_identity &identity);

void close_directory(worker *self);

// The request of the worker's current image as the batch reads it: its name, the
// batch's rules for opening it and its directory opened (open_directory_of).
report_request current_image_request(worker *self);

// The current image was walked, and its directory is no longer the one the walk
// listed it in.
bool directory_replaced(worker *self, const report_request &report);

#endif
