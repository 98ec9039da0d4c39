// The token that names this process in the claims of the report lock and the
// once-cells: the same for the whole process, and never an ancestor's in a
// forked child, whether or not the processes in between asked for theirs.
#include <Python.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velk
