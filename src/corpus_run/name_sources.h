// Where a batch's names come from: the file words, then the list (a file or a
// pipe, read in pieces of the batch's own), or the entries of the directory walk;
// and how a worker takes them, a portion of consecutive images at a time.
#ifndef TAVELIN_NAME_SOURCES_H
#define TAVELIN_NAME_SOURCES_H

#include "corpus_state.h"

// Bytes of the list read at once.
constexpr size_t LIST_READ_SIZE = size_t{64} << 10;

// Sets up the sources of the request's names, before the workers: the list's
// descriptor and separator and whether it is a regular file (its bytes are set
// up by the batch), and, for a walk, the file words left to the walk.
void start_names(corpus_state *state);

// Takes up to IMAGES_PER_PORTION next images, in free slots, into the portion;
// none when the names have ended or the batch has stopped. Waits while every
// slot is in flight.
void take_portion(corpus_state *state, name_portion *portion);

// Locks names_lock, waiting on the processor first: it is held for a microsecond
// or two.
void lock_names(corpus_state *state);

#endif
