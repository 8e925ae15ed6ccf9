// The shape of a batch's run in the process: how many workers, how many
// allocator arenas and how much its waiting reports may hold (smaller under an
// address-space limit), how the allocator keeps memory, and what each worker
// thread has of its own (descriptor table, credentials).
#ifndef TAVELIN_RUN_SHAPE_H
#define TAVELIN_RUN_SHAPE_H

#include <cstddef>

#include "corpus_run.h"

// A worker's stack: the run keeps its buffers on the heap.
constexpr size_t WORKER_STACK_SIZE = size_t{512} << 10;

// How many workers and arenas the batch runs with, and what its waiting reports
// may hold. Under an address-space limit (ulimit -v) every job must fit beside
// the others: fewer workers share fewer arenas, rather than any image failing for
// want of memory.
struct corpus_shape {
  unsigned workers;
  unsigned arenas; // 0: the allocator's own choice
  size_t held_budget;
};

// The jobs the request asks for: its own, or one per processor (one fewer for a
// walk, which takes a processor of its own).
unsigned corpus_jobs(const corpus_request &request);

// The shape for that many jobs under this process's address-space limit, read
// from its current use (/proc/self/statm).
corpus_shape shape_corpus(unsigned jobs);

// Sets the allocator's process-wide options for the shape (mallopt): before the
// batch's threads start.
void tune_allocator(const corpus_shape &shape);

// Gives the calling worker thread a descriptor table and credentials of its own
// when there are several workers (unshare, capset).
void own_thread_resources(bool several_workers);

#endif
