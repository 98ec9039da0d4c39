// The module's terminate handler (src/link/terminate_handler.cpp), in a
// program linked with the static runtime and the module's wrap, so that the
// runtime's initial handler is the module's: each way of ending writes the
// runtime's own lines to standard error and aborts.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

struct NotAStandardError {};

[[noreturn]] void throw_value(int which);

// A what() that throws ends in terminate while the handler runs.
struct ThrowsFromWhat : std::exception {
  const char* what() const noexcept override { throw_value(1); }
};

[[noreturn]] void throw_value(int which) {
  if (which == 0) throw std::runtime_error("the text of what()");
  if (which == 1) throw NotAStandardError{};
  throw ThrowsFromWhat{};
}

// A throw out of a noexcept function ends in std::terminate.
void lets_out(int which) noexcept { throw_value(which); }

// Whole texts, compared byte for byte: a death test's regular expression
// stops at a NUL byte and would not see what a faulty write put after it.
testing::Matcher<const std::string&> exactly(const char* text) {
  return testing::Matcher<const std::string&>(std::string(text));
}

TEST(TerminateHandlerDeathTest, WithoutAnActiveException) {
  EXPECT_EXIT(std::terminate(), testing::KilledBySignal(SIGABRT),
              exactly("terminate called without an active exception\n"));
}

TEST(TerminateHandlerDeathTest, NamesTheTypeAndWhatAStandardErrorSays) {
  EXPECT_EXIT(lets_out(0), testing::KilledBySignal(SIGABRT),
              exactly("terminate called after throwing an instance of 'std::runtime_error'\n"
                             "  what():  the text of what()\n"));
}

TEST(TerminateHandlerDeathTest, NamesTheTypeOfAnyOtherValue) {
  EXPECT_EXIT(lets_out(1), testing::KilledBySignal(SIGABRT),
              exactly("terminate called after throwing an instance of "
                             "'(anonymous namespace)::NotAStandardError'\n"));
}

TEST(TerminateHandlerDeathTest, SaysSoWhenEndedAgainOnItsWay) {
  EXPECT_EXIT(lets_out(2), testing::KilledBySignal(SIGABRT),
              exactly("terminate called after throwing an instance of "
                             "'(anonymous namespace)::ThrowsFromWhat'\n"
                             "terminate called recursively\n"));
}

TEST(TerminateHandlerDeathTest, EndsAlsoWhenStandardErrorIsClosed) {
  EXPECT_EXIT(
      {
        ::close(STDERR_FILENO);
        lets_out(0);
      },
      testing::KilledBySignal(SIGABRT), exactly(""));
}

}  // namespace
