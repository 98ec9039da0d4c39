// The routes of src/link/glibc_baseline.cpp for the symbols that a C++
// runtime built against a newer glibc asks for. This test program is linked
// with the same -Wl,--wrap options as the module, so its calls of the glibc
// names reach the routes, on any glibc.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

// Named by their linker symbols: newer glibc headers declare them with other
// exception specifications, older ones not at all.
extern "C" unsigned long velk_test_isoc23_strtoul(const char* text, char** end, int base)
    __asm__("__isoc23_strtoul");
extern "C" std::uint32_t velk_test_arc4random() __asm__("arc4random");

namespace {

struct StrtoulCase {
  const char* text;
  int base;
  unsigned long value;
  std::size_t consumed;
};

constexpr char kHex[] = "0123456789ABCDEF";

// GoogleTest prints a struct without PrintTo as its raw bytes: a pointer and
// padding, different in each listing.
void PrintTo(const StrtoulCase& c, std::ostream* out) {
  *out << '"';
  for (const char* p = c.text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (std::isprint(byte) != 0) {
      *out << *p;
    } else {
      *out << "\\x" << kHex[byte >> 4] << kHex[byte & 0xF];
    }
  }
  *out << "\" base " << c.base;
}

// A test name holds letters, digits and underscores only: "0b101" in base 0
// is Base0_0b101, " \t+0b1x" is Base0__20_09_2B0b1x, the empty text Base0_.
std::string case_name(const testing::TestParamInfo<StrtoulCase>& info) {
  std::string name = "Base" + std::to_string(info.param.base) + "_";
  for (const char* p = info.param.text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (std::isalnum(byte) != 0) {
      name += *p;
    } else {
      name += '_';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
  }
  return name;
}

class C23Strtoul : public testing::TestWithParam<StrtoulCase> {};

TEST_P(C23Strtoul, ReadsAsC23Does) {
  const StrtoulCase& c = GetParam();
  char* end = nullptr;
  errno = EDOM;  // a success leaves errno as it was
  EXPECT_EQ(velk_test_isoc23_strtoul(c.text, &end, c.base), c.value);
  EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed);
  EXPECT_EQ(errno, EDOM);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, C23Strtoul,
    testing::Values(StrtoulCase{"0b101", 0, 5, 5}, StrtoulCase{"0B11", 2, 3, 4}, StrtoulCase{"101", 2, 5, 3},
                    StrtoulCase{" \t+0b1x", 0, 1, 6}, StrtoulCase{"-0b10", 0, ULONG_MAX - 1, 5},
                    StrtoulCase{"0b01", 0, 1, 4}, StrtoulCase{"0b2", 0, 0, 1}, StrtoulCase{"0b", 2, 0, 1}, StrtoulCase{"0b1", 16, 0xb1, 3},
                    StrtoulCase{"0x1f", 0, 31, 4}, StrtoulCase{"017", 0, 15, 3}, StrtoulCase{"-12", 10, ULONG_MAX - 11, 3},
                    StrtoulCase{"", 0, 0, 0}),
    case_name);

TEST(C23Strtoul, BinaryOverflowGivesTheLargestValueAndRange) {
  const std::string text = "-0b1" + std::string(64, '0');
  char* end = nullptr;
  errno = 0;
  EXPECT_EQ(velk_test_isoc23_strtoul(text.c_str(), &end, 0), ULONG_MAX);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(static_cast<std::size_t>(end - text.c_str()), text.size());
}

TEST(C23Strtoul, NegatedLargestBinaryValueIsOne) {
  const std::string text = "-0b" + std::string(64, '1');
  errno = 0;
  EXPECT_EQ(velk_test_isoc23_strtoul(text.c_str(), nullptr, 2), 1UL);
  EXPECT_EQ(errno, 0);
}

TEST(C23Strtoul, RangeLeftFromEarlierIsNoOverflow) {
  errno = ERANGE;
  EXPECT_EQ(velk_test_isoc23_strtoul("-0b1", nullptr, 0), ULONG_MAX);
  EXPECT_EQ(errno, ERANGE);
}

TEST(Arc4random, DrawsDifferentValues) {
  std::set<std::uint32_t> drawn;
  for (int i = 0; i < 16; ++i) drawn.insert(velk_test_arc4random());
  EXPECT_GT(drawn.size(), 8U);
}

// Makes every getrandom of this process fail with `error`, for good.
void refuse_getrandom(int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(3);
  }
}

// Like glibc's, the draw never fails: without entropy the process ends, at
// once rather than after trying for ever (an alarm ends a loop that would).
TEST(Arc4random, EndsTheProcessWhenTheKernelGivesNoEntropy) {
  EXPECT_EXIT(
      {
        alarm(10);
        refuse_getrandom(ENOSYS);
        (void)velk_test_arc4random();
        _exit(0);
      },
      testing::KilledBySignal(SIGABRT), "");
}

// The fstat and lstat routes fill in the kernel's struct stat as glibc's;
// glibc's own fstatat (not routed) gives the answer to compare with.
void expect_same_status(const struct stat& routed, const struct stat& glibc) {
  EXPECT_EQ(routed.st_dev, glibc.st_dev);
  EXPECT_EQ(routed.st_ino, glibc.st_ino);
  EXPECT_EQ(routed.st_mode, glibc.st_mode);
  EXPECT_EQ(routed.st_nlink, glibc.st_nlink);
  EXPECT_EQ(routed.st_uid, glibc.st_uid);
  EXPECT_EQ(routed.st_gid, glibc.st_gid);
  EXPECT_EQ(routed.st_rdev, glibc.st_rdev);
  EXPECT_EQ(routed.st_size, glibc.st_size);
  EXPECT_EQ(routed.st_blksize, glibc.st_blksize);
  EXPECT_EQ(routed.st_blocks, glibc.st_blocks);
  EXPECT_EQ(routed.st_mtim.tv_sec, glibc.st_mtim.tv_sec);
  EXPECT_EQ(routed.st_mtim.tv_nsec, glibc.st_mtim.tv_nsec);
  EXPECT_EQ(routed.st_ctim.tv_sec, glibc.st_ctim.tv_sec);
  EXPECT_EQ(routed.st_ctim.tv_nsec, glibc.st_ctim.tv_nsec);
}

class StatRoutes : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velk-stat-XXXXXX";
    ASSERT_NE(mkdtemp(folder_.data()), nullptr);
    file_ = folder_ + "/file";
    link_ = folder_ + "/link";
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(fd, 0);
    const std::string text(5000, 'v');  // more than a block, fewer than two pages
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    ASSERT_EQ(symlink("file", link_.c_str()), 0);
  }
  void TearDown() override {
    unlink(link_.c_str());
    unlink(file_.c_str());
    rmdir(folder_.c_str());
  }
  std::string folder_, file_, link_;
};

TEST_F(StatRoutes, FstatGivesWhatGlibcGives) {
  for (const std::string& path : {file_, folder_, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat routed {}, glibc {};
    EXPECT_EQ(fstat(fd, &routed), 0);
    ASSERT_EQ(fstatat(fd, "", &glibc, AT_EMPTY_PATH), 0);
    close(fd);
    expect_same_status(routed, glibc);
  }
  struct stat status {};
  EXPECT_EQ(fstat(-1, &status), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(StatRoutes, LstatGivesWhatGlibcGivesWithoutFollowingLinks) {
  for (const std::string& path : {file_, link_, folder_}) {
    SCOPED_TRACE(path);
    struct stat routed {}, glibc {};
    EXPECT_EQ(lstat(path.c_str(), &routed), 0);
    ASSERT_EQ(fstatat(AT_FDCWD, path.c_str(), &glibc, AT_SYMLINK_NOFOLLOW), 0);
    expect_same_status(routed, glibc);
  }
  struct stat status {};
  ASSERT_EQ(lstat(link_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(lstat((folder_ + "/missing").c_str(), &status), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
