// The token that names this process in the claims of the report lock and the
// once-cells: the same for the whole process, and never an ancestor's in a
// forked child, whether or not the processes in between asked for theirs.
#include <Python.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

constexpr const char* kHandlerRefused = "VELK_TEST_TOKEN_HANDLER_REFUSED";
constexpr const char* kHandlerRefusedTest =
    "--gtest_filter=ProcessToken.WhereNoForkHandlerCanBeRegisteredTheProcessIdTellsAChild";

// Leaves this process without memory for another allocation or mapping and
// its C library without room for another at-fork handler (it keeps a few in
// place, then allocates), as a process that has run out of memory is. The
// blocks taken are chained through their first word; returns the chain,
// which give_memory_back releases with the limit.
void* take_all_memory() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlimit limit{pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)), RLIM_INFINITY};
  if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return nullptr;
  void* chain = nullptr;
  for (std::size_t size = 1 << 20; size >= sizeof(void*); size /= 2) {
    while (void* block = std::malloc(size)) {
      *static_cast<void**>(block) = chain;
      chain = block;
    }
  }
  for (int handlers = 0; handlers < 100000; ++handlers) {
    if (pthread_atfork(nullptr, nullptr, [] {}) != 0) return chain;
  }
  return nullptr;
}

void give_memory_back(void* chain) {
  while (chain != nullptr) {
    void* next = *static_cast<void**>(chain);
    std::free(chain);
    chain = next;
  }
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  (void)setrlimit(RLIMIT_AS, &unlimited);
}

// The token then lies in memory that a child inherits, and the process id
// tells the child from its parent. A fresh copy of this program, which has
// taken no token yet, runs the checks without memory for the handler.
TEST(ProcessToken, WhereNoForkHandlerCanBeRegisteredTheProcessIdTellsAChild) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process when it runs out of memory";
#endif
  if (std::getenv(kHandlerRefused) == nullptr) {
    const pid_t copy = fork();
    if (copy == 0) {
      if (setenv(kHandlerRefused, "1", 1) != 0) _exit(126);
      execl("/proc/self/exe", "/proc/self/exe", kHandlerRefusedTest, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_GT(copy, 0);
    ASSERT_EQ(waitpid(copy, &status, 0), copy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return;
  }
  void* chain = take_all_memory();
  ASSERT_NE(chain, nullptr) << "the C library kept room for every handler";
  const int token = process_token();
  give_memory_back(chain);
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
