// Definitions of the C library functions that are one system call each,
// which velk's own code and the static libraries in the module (libbacktrace,
// the C++ runtime) call, and of `syscall` itself. The link wraps their names
// (-Wl,--wrap=...) to come here, so that the loader binds none of them.
//
// CPython loads an extension with RTLD_NOW: the loader binds every symbol
// that the module takes from elsewhere before the import runs, walking the
// interpreter, its libraries and the C library for each, whether or not the
// import ever calls it. Most of those calls serve fault reports and their
// backtraces, which most processes never write, and each binding costs the
// import about a microsecond on a static interpreter. Linked into the module
// only, never into the unit tests.
//
// Each definition does what glibc's does on Linux: the system call, -1 with
// errno on failure. None of them is a cancellation point, which velk never
// uses.

#include "boundary/import_path.h"  // <Python.h> first

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int __wrap_close(int fd) { return static_cast<int>(syscall(SYS_close, fd)); }

// As glibc's, the third argument is read as a pointer-sized word whatever
// the command, and passed on as it is.
int __wrap_fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return static_cast<int>(syscall(SYS_fcntl, fd, command, argument));
}

ssize_t __wrap_readlink(const char* path, char* buffer, std::size_t size) {
  return syscall(SYS_readlinkat, AT_FDCWD, path, buffer, size);
}

ssize_t __wrap_write(int fd, const void* bytes, std::size_t size) {
  return syscall(SYS_write, fd, bytes, size);
}

// No address that the kernel hands out lies in the last page of the address
// space, so -1 is only ever the failure, MAP_FAILED.
void* __wrap_mmap(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, address, size, protection, flags, fd, offset));
}

// The interpreter's headers ask for 64-bit file offsets, which makes velk's
// own calls of mmap calls of mmap64: on 64-bit Linux the same function.
void* __wrap_mmap64(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, address, size, protection, flags, fd, offset));
}

int __wrap_munmap(void* address, std::size_t size) {
  return static_cast<int>(syscall(SYS_munmap, address, size));
}

int __wrap_madvise(void* address, std::size_t size, int advice) {
  return static_cast<int>(syscall(SYS_madvise, address, size, advice));
}

pid_t __wrap_getpid() { return static_cast<pid_t>(syscall(SYS_getpid)); }

// libbacktrace's allocator asks for the page size, which the kernel tells
// glibc at start-up (4, 16 or 64 kB on aarch64).
int __wrap_getpagesize() { return static_cast<int>(sysconf(_SC_PAGESIZE)); }

// As glibc's, four more words are read whatever the option.
int __wrap_prctl(int option, ...) {
  va_list arguments;
  va_start(arguments, option);
  unsigned long words[4];
  for (unsigned long& word : words) word = va_arg(arguments, unsigned long);
  va_end(arguments);
  return static_cast<int>(syscall(SYS_prctl, option, words[0], words[1], words[2], words[3]));
}

// aarch64 has ppoll only; glibc's poll is ppoll there too.
int __wrap_poll(pollfd* descriptors, nfds_t count, int timeout_ms) {
  timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  return static_cast<int>(syscall(SYS_ppoll, descriptors, count, timeout_ms < 0 ? nullptr : &timeout,
                                  nullptr, std::size_t{0}));
}

// Waits until a signal's handler has run. aarch64 has no pause system call;
// a ppoll of nothing without a time limit waits the same way.
int __wrap_pause() {
#if defined(SYS_pause)
  return static_cast<int>(syscall(SYS_pause));
#else
  return static_cast<int>(syscall(SYS_ppoll, nullptr, 0, nullptr, nullptr, std::size_t{0}));
#endif
}

// The failure of a system call made below: the kernel returns -errno.
__attribute__((visibility("hidden"))) long velk_system_call_failed(long result) {
  errno = static_cast<int>(-result);
  return -1;
}

}  // extern "C"

// syscall(number, ...): the number and up to six words, as the kernel takes
// them in registers, and a result from -4095 to -1 is -errno. Written in
// assembly, as glibc's is: C++ cannot read arguments that the caller may not
// have passed. The frame information describes a function that keeps its
// caller's frame, so that a backtrace taken inside a system call (a fault
// report's, or a debugger's) reads through it.
#if defined(__x86_64__)
__asm__(R"(
  .text
  .globl __wrap_syscall
  .hidden __wrap_syscall
  .type __wrap_syscall, @function
__wrap_syscall:
  .cfi_startproc
  movq %rdi, %rax
  movq %rsi, %rdi
  movq %rdx, %rsi
  movq %rcx, %rdx
  movq %r8, %r10
  movq %r9, %r8
  movq 8(%rsp), %r9
  syscall
  cmpq $-4095, %rax
  jae 1f
  ret
1:
  movq %rax, %rdi
  jmp velk_system_call_failed
  .cfi_endproc
  .size __wrap_syscall, .-__wrap_syscall
)");
#elif defined(__aarch64__)
__asm__(R"(
  .text
  .globl __wrap_syscall
  .hidden __wrap_syscall
  .type __wrap_syscall, %function
__wrap_syscall:
  .cfi_startproc
  mov x8, x0
  mov x0, x1
  mov x1, x2
  mov x2, x3
  mov x3, x4
  mov x4, x5
  mov x5, x6
  svc #0
  cmn x0, #4095
  b.cs 1f
  ret
1:
  b velk_system_call_failed
  .cfi_endproc
  .size __wrap_syscall, .-__wrap_syscall
)");
#else
#error "system_calls.cpp makes system calls on x86-64 and aarch64 only"
#endif
