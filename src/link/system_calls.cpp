// Definitions of the C library functions that are one system call each,
// which velk's own code and the static libraries in the module (libbacktrace,
// the C++ runtime) call. The link wraps their names (-Wl,--wrap=...) to come
// here, so that the module asks the loader for glibc's `syscall` instead of
// one symbol each.
//
// CPython loads an extension with RTLD_NOW: the loader binds every symbol
// that the module takes from elsewhere before the import runs, walking the
// interpreter, its libraries and the C library for each, whether or not the
// import ever calls it. Most of those calls serve fault reports and their
// backtraces, which most processes never write, and each binding costs the
// import about a microsecond. Linked into the module only, never into the
// unit tests.
//
// Each definition does what glibc's does on Linux: the system call, -1 with
// errno on failure (glibc's `syscall` sets it). None of them is a
// cancellation point, which velk never uses.

#include "boundary/import_path.h"  // <Python.h> first

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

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
// own calls of mmap calls of mmap64: on 64-bit Linux the same function. The
// import maps the process token's page (src/boundary/process_token.cpp).
VELK_IMPORT_PATH void* __wrap_mmap64(void* address, std::size_t size, int protection, int flags, int fd,
                                     off_t offset) {
  return reinterpret_cast<void*>(syscall(SYS_mmap, address, size, protection, flags, fd, offset));
}

int __wrap_munmap(void* address, std::size_t size) {
  return static_cast<int>(syscall(SYS_munmap, address, size));
}

VELK_IMPORT_PATH int __wrap_madvise(void* address, std::size_t size, int advice) {
  return static_cast<int>(syscall(SYS_madvise, address, size, advice));
}

VELK_IMPORT_PATH pid_t __wrap_getpid() { return static_cast<pid_t>(syscall(SYS_getpid)); }

// sysconf is bound anyway (src/boundary/process_token.cpp).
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

}  // extern "C"
