// The static program's entry point (set by the link, see CMakeLists.txt): before
// the C library starts, it checks that an address-space limit leaves room for
// that start. The static C library's start allocates before main, and under a
// limit that leaves too little it crashes in its own error path; here such a
// run says "out of memory" and ends with status 1 instead. Nothing of the C
// library is set up yet (no thread pointer, so no errno and no stack
// protector): the check makes its system calls itself.
#if defined(__x86_64__) && defined(__linux__)

#include <cstddef>
#include <cstdint>
#include <sys/syscall.h>

namespace {

// What the C library's start needs beside the program's own mapping: its first
// heap extension (128 KiB of padding and a page) and the pages of its
// thread-local block and start-up tables, with a margin.
constexpr uint64_t START_UP_ADDRESS_SPACE = uint64_t{256} << 10;
constexpr uint64_t PAGE_SIZE_BYTES = 4096;
constexpr int ADDRESS_SPACE_RESOURCE = 9; // RLIMIT_AS

struct resource_limit {
  uint64_t current, maximum;
};

__attribute__((no_stack_protector)) long system_call(long number, long a, long b, long c,
                                                     long d) {
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}

// The address space mapped now, from the first field of /proc/self/statm (in
// pages); 0 when it cannot be read, and then the start goes ahead as it would.
__attribute__((no_stack_protector)) uint64_t mapped_bytes() {
  static const char statm[] = "/proc/self/statm";
  long fd = system_call(SYS_open, (long)statm, 0 /* O_RDONLY */, 0, 0);
  if (fd < 0)
    return 0;
  char text[64];
  long length = system_call(SYS_read, fd, (long)text, sizeof text, 0);
  system_call(SYS_close, fd, 0, 0, 0);
  uint64_t pages = 0;
  // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult): read fills it
  for (long i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    pages = pages * 10 + (uint64_t)(text[i] - '0');
  return pages * PAGE_SIZE_BYTES;
}

// The base name of argv[0], as the program's messages name it; FALLBACK when
// there is none.
__attribute__((no_stack_protector)) const char *started_as(char **argv, long argc,
                                                          const char *fallback) {
  if (argc < 1 || argv[0] == nullptr)
    return fallback;
  const char *name = argv[0];
  for (const char *c = argv[0]; *c != '\0'; ++c)
    if (*c == '/')
      name = c + 1;
  return name;
}

// Not the C library's strlen, which is not resolved yet: the empty asm keeps the
// compiler from turning the loop into a call to it.
__attribute__((no_stack_protector)) size_t length_of(const char *text) {
  size_t length = 0;
  while (text[length] != '\0') {
    __asm__("" : "+r"(length));
    ++length;
  }
  return length;
}

} // namespace

// entry_stack: the stack as the kernel left it, argc and then argv.
extern "C" __attribute__((no_stack_protector, used)) void
check_start_up_room(const long *entry_stack) {
  resource_limit limit{};
  if (system_call(SYS_prlimit64, 0, ADDRESS_SPACE_RESOURCE, 0, (long)&limit) != 0 ||
      limit.current == UINT64_MAX)
    return;
  uint64_t mapped = mapped_bytes();
  if (mapped == 0 || limit.current >= mapped + START_UP_ADDRESS_SPACE)
    return;
  static const char fallback[] = "tavelin";
  static const char message[] = ": out of memory\n";
  const char *name = started_as((char **)(entry_stack + 1), entry_stack[0], fallback);
  system_call(SYS_write, 2, (long)name, (long)length_of(name), 0);
  system_call(SYS_write, 2, (long)message, sizeof message - 1, 0);
  system_call(SYS_exit_group, 1, 0, 0, 0);
}

// The entry: the stack pointer and %rdx (a function for atexit, from the
// kernel or loader) are what _start expects, so both are kept across the check,
// which runs on a 16-byte-aligned stack below them.
__asm__(".text\n"
        ".globl start_up_guard_entry\n"
        ".type start_up_guard_entry, @function\n"
        "start_up_guard_entry:\n"
        "  endbr64\n"
        "  mov %rsp, %r12\n"
        "  mov %rdx, %r13\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call check_start_up_room\n"
        "  mov %r13, %rdx\n"
        "  mov %r12, %rsp\n"
        "  xor %ebp, %ebp\n"
        "  jmp _start\n"
        ".size start_up_guard_entry, .-start_up_guard_entry\n");

#endif
