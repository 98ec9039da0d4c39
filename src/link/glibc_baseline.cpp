// Definitions that keep the shared library within the symbols of glibc 2.28,
// the oldest glibc of the manylinux_2_28 wheel policy, although it is built
// against a newer glibc and links the C++ runtime and the unwinder statically
// (so that an import loads no shared library besides the module itself).
// Linked into the module only, never into the unit tests; the version script
// keeps every name here out of the dynamic symbol table.

#if !defined(__x86_64__)
#error "the fstat and lstat wrappers below hand out the kernel's struct stat, which is glibc's on x86-64 only"
#endif

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// References bound to the glibc 2.2.5 versions of two functions that glibc
// 2.34 moved from libpthread into libc under a new version.
extern "C" int velk_pthread_once_2_2_5(pthread_once_t* once, void (*init)());
extern "C" int velk_pthread_key_create_2_2_5(pthread_key_t* key, void (*destroy)(void*));
__asm__(".symver velk_pthread_once_2_2_5, pthread_once@GLIBC_2.2.5");
__asm__(".symver velk_pthread_key_create_2_2_5, __pthread_key_create@GLIBC_2.2.5");

extern "C" {

// The static C++ runtime was compiled against glibc 2.32 or newer, so its
// reference counts ask glibc's `__libc_single_threaded` (GLIBC_2.32) whether
// they may skip atomic operations. This local definition always says no: the
// atomic path is right in every process.
char __libc_single_threaded = 0;

// The link wraps the calls below (-Wl,--wrap=...), so that the static
// libraries reach these functions instead of glibc's newer versions.

// glibc 2.33 made fstat and lstat functions of their own (GLIBC_2.33); the
// static libbacktrace calls them while it reads debug information. On x86-64
// the kernel's struct stat is the one glibc hands out.
int __wrap_fstat(int fd, struct stat* buffer) {
  return static_cast<int>(syscall(SYS_fstat, fd, buffer));
}

int __wrap_lstat(const char* path, struct stat* buffer) {
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, buffer, AT_SYMLINK_NOFOLLOW));
}

// The static unwinder's thread support (weak references, GLIBC_2.34).
int __wrap_pthread_once(pthread_once_t* once, void (*init)()) {
  return velk_pthread_once_2_2_5(once, init);
}

int __wrap___pthread_key_create(pthread_key_t* key, void (*destroy)(void*)) {
  return velk_pthread_key_create_2_2_5(key, destroy);
}

}  // extern "C"
