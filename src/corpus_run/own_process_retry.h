// The last reading of an image that failed for memory beside the others: the
// program run once more on that image alone, in a process of its own. Whatever
// the batch holds (its slots, the names, the workers' stacks and buffers), the
// image then has the whole address space that its single run has, so that a
// limit under which the single run reads it is one under which every batch does.
#ifndef TAVELIN_OWN_PROCESS_RETRY_H
#define TAVELIN_OWN_PROCESS_RETRY_H

#include "corpus_state.h"

// The program that a process of its own runs: this one, as the kernel loaded it.
constexpr char OWN_PROGRAM[] = "/proc/self/exe";

// Reads the worker's current image in a process of its own, in the image's turn
// (every image before it written, none after it begun): the words of
// request.single_run_words and the image's name, the file the batch opened on
// its standard input, its report straight to out_fd and its messages where the
// batch's go. The batch counts it as the writer counts a slot.
// False, with nothing written and nothing held, when there is no such process to
// be had (no words, a name the batch does not open, no program to run or one
// that is not this one, no process or descriptor left): the image is then read
// here.
bool read_in_own_process(worker *self, corpus_slot *slot);

#endif
