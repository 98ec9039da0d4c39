// The module's one-system-call C library functions (src/link/system_calls.cpp).
// This program is linked with the same -Wl,--wrap options as the module, so
// its calls of the glibc names reach them; each is checked against what the
// system says by another way.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string temporary_path(const char* name) {
  return std::string(::testing::TempDir()) + name + std::to_string(::syscall(SYS_getpid));
}

TEST(SystemCalls, OpenCreatesWithTheModeAndReadsWithout) {
  const std::string path = temporary_path("velk_open_");
  const mode_t mask = ::umask(0);
  const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ::umask(mask);
  ASSERT_GE(created, 0);
  EXPECT_EQ(::write(created, "abc", 3), 3);
  EXPECT_EQ(::close(created), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
  EXPECT_EQ(info.st_size, 3);

  const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(::fcntl(read_only, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(::fcntl(read_only, F_SETFD, 0), 0);
  EXPECT_EQ(::fcntl(read_only, F_GETFD), 0);
  EXPECT_EQ(::close(read_only), 0);
  ::unlink(path.c_str());

  // An unnamed file takes its mode as a created one does.
  const int unnamed = ::open(::testing::TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {  // where the file system has them
    ASSERT_EQ(::fstat(unnamed, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(::close(unnamed), 0);
  }

  errno = 0;
  EXPECT_EQ(::open(path.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(::close(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SystemCalls, ReadlinkGivesTheLinksTarget) {
  char target[4096];
  const ssize_t size = ::readlink("/proc/self/cwd", target, sizeof target);
  ASSERT_GT(size, 0);
  char* here = ::getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(std::string(target, static_cast<std::size_t>(size)), here);
  std::free(here);
}

TEST(SystemCalls, MapsAdvisesAndUnmapsAPage) {
  const auto size = static_cast<std::size_t>(::getpagesize());
  EXPECT_EQ(size, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  static_cast<char*>(page)[0] = 1;
  EXPECT_EQ(::madvise(page, size, MADV_DONTNEED), 0);
  EXPECT_EQ(static_cast<char*>(page)[0], 0);  // given back: a new zeroed page
  EXPECT_EQ(::munmap(page, size), 0);
  errno = 0;
  EXPECT_EQ(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, -1, 0), MAP_FAILED);
  EXPECT_EQ(errno, EBADF);
}

// syscall itself: six words reach the kernel in their places (the sixth is
// a file offset here), an address high in memory is a result and not an
// error, and a failure is -1 with the kernel's errno.
TEST(SystemCalls, SyscallPassesSixWordsAndSetsErrno) {
  const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const int file = static_cast<int>(::syscall(SYS_memfd_create, "velk-syscall-test", 0));
  ASSERT_GE(file, 0);
  ASSERT_EQ(::ftruncate(file, static_cast<off_t>(2 * size)), 0);
  const char mark = 'v';
  ASSERT_EQ(::pwrite(file, &mark, 1, static_cast<off_t>(size)), 1);
  const long mapped = ::syscall(SYS_mmap, nullptr, size, PROT_READ, MAP_PRIVATE, file, size);
  ASSERT_NE(mapped, -1) << std::strerror(errno);
  EXPECT_EQ(*reinterpret_cast<const char*>(mapped), 'v');
  EXPECT_EQ(::syscall(SYS_munmap, mapped, size), 0);
  EXPECT_EQ(::syscall(SYS_close, file), 0);
  errno = 0;
  EXPECT_EQ(::syscall(SYS_close, file), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SystemCalls, GetpidAndPrctlAnswerForThisProcess) {
  EXPECT_EQ(::getpid(), static_cast<pid_t>(::syscall(SYS_getpid)));
  char name[16] = {};
  ASSERT_EQ(::prctl(PR_SET_NAME, "velk-name-test"), 0);
  ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
  EXPECT_STREQ(name, "velk-name-test");
}

// The time limit is split into seconds and milliseconds: 999 ms and 1000 ms
// each wait about a second, never none and never two.
TEST(SystemCalls, PollWaitsForItsTimeAndSeesAReadyPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pollfd reading{ends[0], POLLIN, 0};
  for (const int limit_ms : {999, 1000}) {
    timeval before{}, after{};
    ::gettimeofday(&before, nullptr);
    EXPECT_EQ(::poll(&reading, 1, limit_ms), 0);
    ::gettimeofday(&after, nullptr);
    const long waited_ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_usec - before.tv_usec) / 1000;
    EXPECT_GE(waited_ms, limit_ms - 50) << limit_ms;
    EXPECT_LT(waited_ms, 1900) << limit_ms;
  }
  ASSERT_EQ(::write(ends[1], "x", 1), 1);
  EXPECT_EQ(::poll(&reading, 1, -1), 1);
  EXPECT_EQ(reading.revents, POLLIN);
  ::close(ends[0]);
  ::close(ends[1]);
}

void on_alarm(int) {}

TEST(SystemCalls, PauseReturnsWhenASignalsHandlerHasRun) {
  struct sigaction action {};
  action.sa_handler = on_alarm;
  ASSERT_EQ(::sigaction(SIGALRM, &action, nullptr), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 100000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  errno = 0;
  EXPECT_EQ(::pause(), -1);
  EXPECT_EQ(errno, EINTR);
}

}  // namespace
