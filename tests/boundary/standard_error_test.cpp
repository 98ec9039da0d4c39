#include "boundary/standard_error.h"

#include <Python.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace velk {
namespace {

using namespace std::string_view_literals;

// What fd 2 is during one test: the descriptor written to, and the one that
// reads back what reached it.
struct Target {
  int written = -1;
  int read_back = -1;
};

// A raw terminal (no newline translation): the kernel refuses a write that
// never waits there, so its room is found with poll.
Target raw_terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
  const int far_end = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios mode{};
  if (far_end < 0 || tcgetattr(far_end, &mode) != 0) return {};
  cfmakeraw(&mode);
  if (tcsetattr(far_end, TCSANOW, &mode) != 0) return {};
  return {far_end, master};
}

Target pipe_ends() {
  int ends[2];
  if (pipe(ends) != 0) return {};
  return {ends[1], ends[0]};
}

// A regular file refuses the write that never waits too.
Target regular_file() {
  char path[] = "/tmp/velk-standard-error-XXXXXX";
  const int file = mkstemp(path);
  if (file < 0) return {};
  unlink(path);
  return {file, open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY)};
}

// fd 2 is `target.written` while this lives.
class StandardErrorSwap {
 public:
  explicit StandardErrorSwap(int fd) : saved_(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  StandardErrorSwap(const StandardErrorSwap&) = delete;
  StandardErrorSwap& operator=(const StandardErrorSwap&) = delete;
  ~StandardErrorSwap() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

std::string read_some(int fd, std::size_t size) {
  std::string text(size, '\0');
  const ssize_t got = read(fd, text.data(), size);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

class StandardErrorWithRoom : public testing::TestWithParam<Target (*)()> {};

// The interpreter lock is given up only for a write that has to wait: a
// reader of fd 2 in this process may need it then, and only then.
TEST_P(StandardErrorWithRoom, KeepsTheInterpreterLockWhileFdTwoTakesTheBytes) {
  const Target target = GetParam()();
  if (GetParam() == &raw_terminal && target.written < 0) {
    GTEST_SKIP() << "no pseudo-terminal can be opened here (a chroot without /dev/pts, say)";
  }
  ASSERT_GE(target.written, 0);
  ASSERT_GE(target.read_back, 0);
  constexpr std::string_view kText = "velk: a line for fd 2\n";
  {
    StandardErrorSwap swap(target.written);
    StandardErrorLock lock;
    ASSERT_TRUE(lock.held());
    std::string_view left = kText;
    EXPECT_EQ(write_standard_error(left, lock), 0);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(lock.held()) << "the lock was given up although fd 2 had room";
  }
  EXPECT_EQ(PyThreadState_GetUnchecked(), PyGILState_GetThisThreadState());
  EXPECT_EQ(read_some(target.read_back, 4096), kText);
  close(target.written);
  close(target.read_back);
}

INSTANTIATE_TEST_SUITE_P(Targets, StandardErrorWithRoom, testing::Values(&pipe_ends, &raw_terminal, &regular_file),
                         [](const testing::TestParamInfo<Target (*)()>& info) {
                           if (info.param == &pipe_ends) return "Pipe";
                           return info.param == &raw_terminal ? "RawTerminal" : "RegularFile";
                         });

}  // namespace
}  // namespace velk
