// Definitions that keep the shared library within the symbols of glibc 2.28,
// the oldest glibc of the manylinux_2_28 wheel policy, although it is built
// against a newer glibc and links the C++ runtime and the unwinder statically
// (so that an import loads no shared library besides the module itself).
// Linked into the module only, never into the unit tests; the version script
// keeps every name here out of the dynamic symbol table.

#if !defined(__x86_64__)
#error "the fstat and lstat wrappers below hand out the kernel's struct stat, which is glibc's on x86-64 only"
#endif

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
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
// strtoul as glibc before 2.38 has it, without the C23 reading of 0b.
extern "C" unsigned long velk_strtoul_2_2_5(const char* text, char** end, int base);
__asm__(".symver velk_strtoul_2_2_5, strtoul@GLIBC_2.2.5");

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

// A C++ runtime built against glibc 2.38 or newer reads numbers (the
// emergency pool's GLIBCXX_TUNABLES) with C23's strtoul (GLIBC_2.38), which
// also takes a 0b or 0B prefix in base 0 and 2. The older strtoul reads such
// a text as 0 ending at the b, so the prefix is read here.
unsigned long __wrap___isoc23_strtoul(const char* text, char** end, int base) {
  if (base == 0 || base == 2) {
    const char* digits = text;
    while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
    const bool negative = *digits == '-';
    if (*digits == '+' || *digits == '-') ++digits;
    if (digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B') && (digits[2] == '0' || digits[2] == '1')) {
      const int earlier = errno;
      errno = 0;
      const unsigned long value = velk_strtoul_2_2_5(digits + 2, end, 2);
      const bool overflow = errno == ERANGE;
      if (!overflow) errno = earlier;
      // As strtoul negates a value in range, and keeps ULONG_MAX on overflow.
      return negative && !overflow ? -value : value;
    }
  }
  return velk_strtoul_2_2_5(text, end, base);
}

// std::random_device of a runtime built against glibc 2.36 or newer draws
// from arc4random (GLIBC_2.36); the kernel's getrandom gives the same. Like
// glibc's, it never fails: without any entropy the process ends.
std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  for (;;) {
    const long got = syscall(SYS_getrandom, &value, sizeof value, 0);
    if (got == static_cast<long>(sizeof value)) return value;
    if (got < 0 && errno != EINTR) std::abort();
  }
}

}  // extern "C"
