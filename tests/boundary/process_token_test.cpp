// The token that names this process in the claims of the report lock and the
// once-cells: the same for the whole process, and never an ancestor's in a
// forked child, whether or not the processes in between asked for theirs.
#include <Python.h>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <atomic>
#include <thread>
#include <vector>

#include "boundary/process_token.h"

namespace velk {
namespace {

// Runs `check` in a forked child: true when it returned true there.
template <class Check>
bool in_a_child(Check&& check) {
  const pid_t child = fork();
  if (child == 0) _exit(check() ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ProcessToken, IsPositiveAndTheSameOnEveryThread) {
  const int token = process_token();
  EXPECT_GT(token, 0);
  std::vector<std::thread> threads;
  std::atomic<int> others_differ = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (process_token() != token) ++others_differ;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(others_differ, 0);
  EXPECT_EQ(process_token(), token);
}

TEST(ProcessToken, ForkedDescendantsNeverHaveAnAncestorsToken) {
  const int parent = process_token();
  // A child that takes its token before it forks, and one that never does:
  // either way the grandchild's is new.
  for (const bool child_asks : {true, false}) {
    EXPECT_TRUE(in_a_child([&] {
      const int child = child_asks ? process_token() : 0;
      if (child_asks && (child == parent || child <= 0 || process_token() != child)) return false;
      return in_a_child([&] {
        const int grandchild = process_token();
        return grandchild > 0 && grandchild != parent && grandchild != child;
      });
    })) << "child asks first: " << child_asks;
  }
}

// The token is kept in a mapping of its own that the kernel wipes at fork
// (VmFlags "wf" in /proc/self/smaps), which holds this process's id and
// token in its first word: no memory that a child inherits holds it.
TEST(ProcessToken, LiesInAPageThatForkWipes) {
  const int token = process_token();
  const std::uint64_t expected = static_cast<std::uint64_t>(getpid()) << 32 |
                                 static_cast<std::uint32_t>(token);
  std::ifstream smaps("/proc/self/smaps");
  std::uintptr_t start = 0;  // of the mapping being read, 0 for one that cannot be read
  bool found = false;
  for (std::string line; std::getline(smaps, line);) {
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && line.find_first_not_of("0123456789abcdef") == dash) {
      const std::size_t perms = line.find(' ') + 1;
      start = line.compare(perms, 2, "rw") == 0 ? std::stoull(line.substr(0, dash), nullptr, 16) : 0;
    } else if (line.starts_with("VmFlags:") && line.find(" wf") != std::string::npos && start != 0) {
      std::uint64_t first = 0;
      std::memcpy(&first, reinterpret_cast<const void*>(start), sizeof first);
      found = found || first == expected;
    }
  }
  EXPECT_TRUE(found) << "no mapping wiped at fork holds the token";
}

constexpr const char* kAdviceRefused = "VELK_TEST_TOKEN_ADVICE_REFUSED";
constexpr const char* kAdviceRefusedTest =
    "--gtest_filter=ProcessToken.WhereTheKernelRefusesTheWipedPageTheProcessIdTellsAChild";

// Makes every later madvise of this thread and its children fail with
// EINVAL, as a kernel older than MADV_WIPEONFORK's answers.
bool refuse_madvise() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The token then lies in memory that a child inherits, and the process id
// tells the child from its parent. A fresh copy of this program, which has
// taken no token yet, runs the checks with the advice refused.
TEST(ProcessToken, WhereTheKernelRefusesTheWipedPageTheProcessIdTellsAChild) {
  if (std::getenv(kAdviceRefused) == nullptr) {
    const pid_t copy = fork();
    if (copy == 0) {
      if (setenv(kAdviceRefused, "1", 1) != 0 || !refuse_madvise()) _exit(126);
      execl("/proc/self/exe", "/proc/self/exe", kAdviceRefusedTest, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_GT(copy, 0);
    ASSERT_EQ(waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return;
  }
  const int token = process_token();
  EXPECT_GT(token, 0);
  for (int again = 0; again < 3; ++again) EXPECT_EQ(process_token(), token);
  std::thread other([&] { EXPECT_EQ(process_token(), token); });
  other.join();
  EXPECT_TRUE(in_a_child([&] {
    const int child = process_token();
    return child > 0 && child != token && process_token() == child &&
           in_a_child([&] { return process_token() != child && process_token() != token; });
  }));
}

}  // namespace
}  // namespace velk
