#include "run_shape.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif
#else
constexpr bool THREAD_SANITIZER = false;
#endif

namespace {

// Memory the allocator keeps for the next image instead of giving it back: each
// time a worker's heap shrinks and grows again its pages fault in anew, and with
// several workers the address space is locked against every other's faults.
constexpr int KEPT_HEAP_BYTES = 64 << 20;

// Under an address-space limit, allocations from this size up are mapped for
// themselves, and given back whole when freed.
constexpr size_t LIMITED_MMAP_THRESHOLD = size_t{128} << 10;

// What a worker costs in address space besides the images' own memory, beside
// its stack (WORKER_STACK_SIZE): at most an allocator arena of its own, which
// reserves 64 MiB.
constexpr size_t ARENA_ADDRESS_SPACE = size_t{64} << 20;
// The address space one job's images are given room for under a limit: a single
// run of a small image peaks far below it.
constexpr size_t JOB_ADDRESS_SPACE = size_t{8} << 20;

// The address space left under the limit; SIZE_MAX when there is no limit.
size_t free_address_space() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  size_t used = 0;
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[64] = {};
    if (read(fd, text, sizeof text - 1) > 0)
      used = (size_t)strtoull(text, nullptr, 10) * (size_t)sysconf(_SC_PAGESIZE);
    close(fd);
  }
  return limit.rlim_cur > used ? (size_t)(limit.rlim_cur - used) : 0;
}

// Every file opened holds a reference to the credentials of the thread that
// opened it, and the threads of a process share one copy: each open and close of
// every worker writes its count. Setting the thread's capabilities to what they
// are gives it a copy of its own, the same in every other respect. Where that is
// refused, the workers share the one copy, only more slowly.
void own_credentials() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) == 0)
    (void)syscall(SYS_capset, &header, data);
}

// The processors this process may run on.
unsigned available_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? (unsigned)count : 1;
}

} // namespace

unsigned corpus_jobs(const corpus_request &request) {
  if (request.jobs != 0)
    return request.jobs;
  // The walk takes a processor of its own: it feeds every worker, and a worker
  // that preempted it would wait for names with all the others.
  unsigned jobs = available_processors();
  if (request.walk && jobs > 1)
    --jobs;
  return jobs;
}

corpus_shape shape_corpus(unsigned jobs) {
  size_t free = free_address_space();
  if (free == SIZE_MAX)
    return corpus_shape{jobs, 0, HELD_REPORT_BYTES};
  // A quarter of what is left for the arenas beside the main one, a quarter for
  // the waiting reports, and half for the workers.
  size_t arenas = 1 + free / 4 / ARENA_ADDRESS_SPACE;
  size_t workers = free / 2 / (WORKER_STACK_SIZE + JOB_ADDRESS_SPACE);
  corpus_shape shape;
  shape.workers = (unsigned)std::max<size_t>(1, std::min<size_t>(jobs, workers));
  shape.arenas = (unsigned)std::min<size_t>(shape.workers, arenas);
  shape.held_budget = std::min(HELD_REPORT_BYTES, free / 4);
  return shape;
}

void tune_allocator(const corpus_shape &shape) {
  if (shape.arenas != 0) {
    // Under an address-space limit: fewer arenas, and every large buffer mapped
    // for itself and given back whole once freed, none kept for the next image,
    // so that an image that needs the memory finds it.
    mallopt(M_ARENA_MAX, (int)shape.arenas);
    mallopt(M_MMAP_THRESHOLD, (int)LIMITED_MMAP_THRESHOLD);
  } else {
    mallopt(M_TRIM_THRESHOLD, KEPT_HEAP_BYTES);
    mallopt(M_TOP_PAD, KEPT_HEAP_BYTES / 4);
  }
}

// Every open and close takes a lock on the descriptor table, which the threads of
// a process share; with a table of its own each worker opens its images without
// waiting for the others. Where that is not allowed, they share it, as under
// ThreadSanitizer, which keeps one table for the process and would take two
// workers' descriptors of one number for a race.
void own_thread_resources(bool several_workers) {
  if (several_workers) {
    if (!THREAD_SANITIZER)
      (void)unshare(CLONE_FILES);
    own_credentials();
  }
}
