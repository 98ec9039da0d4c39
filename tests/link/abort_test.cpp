// The module's abort (src/link/abort.cpp), which this program reaches by the
// same -Wl,--wrap=abort as the module: the process ends by SIGABRT whatever
// the signal's disposition and mask were, as it does with glibc's abort.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

void returning_handler(int) {}

TEST(AbortDeathTest, EndsTheProcessBySigabrt) {
  EXPECT_EXIT(std::abort(), testing::KilledBySignal(SIGABRT), "");
}

TEST(AbortDeathTest, EndsItWhenTheSignalsHandlerReturns) {
  EXPECT_EXIT(
      {
        ::signal(SIGABRT, returning_handler);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST(AbortDeathTest, EndsItWhenTheSignalIsIgnoredOrBlocked) {
  EXPECT_EXIT(
      {
        ::signal(SIGABRT, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGABRT);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
}

// A handler that runs is given the signal first, as with glibc's abort.
void announcing_handler(int) {
  static const char text[] = "handler ran\n";
  (void)!write(2, text, sizeof text - 1);
}

TEST(AbortDeathTest, RunsTheSignalsHandlerFirst) {
  EXPECT_EXIT(
      {
        ::signal(SIGABRT, announcing_handler);
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "handler ran");
}

}  // namespace
