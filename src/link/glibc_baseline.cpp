// Definitions that keep the shared library within the symbols of glibc 2.28,
// the oldest glibc of the manylinux_2_28 wheel policy, although it is built
// against a newer glibc and links the C++ runtime and the unwinder statically
// (so that an import loads no shared library besides the module itself).
// Linked into the module only, never into the unit tests; the version script
// keeps every name here out of the dynamic symbol table.
//
// glibc's oldest symbol version differs by architecture: GLIBC_2.2.5 on
// x86-64, GLIBC_2.17 (its first release for the architecture) on aarch64.
// CMakeLists.txt refuses the static runtime on any other architecture.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define VELK_GLIBC_FLOOR "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define VELK_GLIBC_FLOOR "GLIBC_2.17"
#else
#error "glibc_baseline.cpp knows glibc's symbol versions and struct stat on x86-64 and aarch64 only"
#endif

// strtoul as glibc before 2.38 has it, without the C23 reading of 0b.
extern "C" unsigned long velk_strtoul_floor(const char* text, char** end, int base);
__asm__(".symver velk_strtoul_floor, strtoul@" VELK_GLIBC_FLOOR);

namespace {

// The kernel's struct stat, which the fstat and newfstatat system calls fill
// in. The wrappers below hand it out as glibc's struct stat, which is right
// only where the two have the same layout; these checks fail the build where
// they do not. The kernel's layouts are part of its stable interface:
// arch/x86/include/uapi/asm/stat.h on x86-64, and the generic one
// (include/uapi/asm-generic/stat.h) that aarch64 uses.
#if defined(__x86_64__)
struct KernelStat {
  unsigned long st_dev, st_ino, st_nlink;
  unsigned int st_mode, st_uid, st_gid, pad0;
  unsigned long st_rdev;
  long st_size, st_blksize, st_blocks;
  unsigned long st_atime_s, st_atime_nsec, st_mtime_s, st_mtime_nsec, st_ctime_s, st_ctime_nsec;
  long unused[3];
};
#else
struct KernelStat {
  unsigned long st_dev, st_ino;
  unsigned int st_mode, st_nlink, st_uid, st_gid;
  unsigned long st_rdev, pad1;
  long st_size;
  int st_blksize, pad2;
  long st_blocks;
  long st_atime_s;
  unsigned long st_atime_nsec;
  long st_mtime_s;
  unsigned long st_mtime_nsec;
  long st_ctime_s;
  unsigned long st_ctime_nsec;
  unsigned int unused4, unused5;
};
#endif

#define VELK_SAME_FIELD(glibc, kernel)                                           \
  static_assert(offsetof(struct stat, glibc) == offsetof(KernelStat, kernel) && \
                    sizeof(stat::glibc) == sizeof(KernelStat::kernel),          \
                "glibc's struct stat differs from the kernel's at " #glibc)
static_assert(sizeof(struct stat) == sizeof(KernelStat), "glibc's struct stat differs from the kernel's in size");
VELK_SAME_FIELD(st_dev, st_dev);
VELK_SAME_FIELD(st_ino, st_ino);
VELK_SAME_FIELD(st_nlink, st_nlink);
VELK_SAME_FIELD(st_mode, st_mode);
VELK_SAME_FIELD(st_uid, st_uid);
VELK_SAME_FIELD(st_gid, st_gid);
VELK_SAME_FIELD(st_rdev, st_rdev);
VELK_SAME_FIELD(st_size, st_size);
VELK_SAME_FIELD(st_blksize, st_blksize);
VELK_SAME_FIELD(st_blocks, st_blocks);
VELK_SAME_FIELD(st_atim.tv_sec, st_atime_s);
VELK_SAME_FIELD(st_atim.tv_nsec, st_atime_nsec);
VELK_SAME_FIELD(st_mtim.tv_sec, st_mtime_s);
VELK_SAME_FIELD(st_mtim.tv_nsec, st_mtime_nsec);
VELK_SAME_FIELD(st_ctim.tv_sec, st_ctime_s);
VELK_SAME_FIELD(st_ctim.tv_nsec, st_ctime_nsec);
#undef VELK_SAME_FIELD

}  // namespace

extern "C" {

// The static C++ runtime was compiled against glibc 2.32 or newer, so its
// reference counts ask glibc's `__libc_single_threaded` (GLIBC_2.32) whether
// they may skip atomic operations. This local definition always says no: the
// atomic path is right in every process.
char __libc_single_threaded = 0;

// The link wraps the calls below (-Wl,--wrap=...), so that the static
// libraries reach these functions instead of glibc's newer versions.

// glibc 2.33 made fstat and lstat functions of their own (GLIBC_2.33); the
// static libbacktrace calls them while it reads debug information. The
// kernel's struct stat is the one glibc hands out (checked above).
int __wrap_fstat(int fd, struct stat* buffer) {
  return static_cast<int>(syscall(SYS_fstat, fd, buffer));
}

int __wrap_lstat(const char* path, struct stat* buffer) {
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, buffer, AT_SYMLINK_NOFOLLOW));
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
      const unsigned long value = velk_strtoul_floor(digits + 2, end, 2);
      const bool overflow = errno == ERANGE;
      if (!overflow) errno = earlier;
      // As strtoul negates a value in range, and keeps ULONG_MAX on overflow.
      return negative && !overflow ? -value : value;
    }
  }
  return velk_strtoul_floor(text, end, base);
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
