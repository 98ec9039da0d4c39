// The module's terminate handler (src/boundary/terminate_handler.cpp), in a
// program linked with the static runtime and the module's wrap, so that the
// runtime's initial handler is the module's: each way of ending writes the
// runtime's own lines to standard error and aborts, also when fd 2 is full
// and only a Python thread that needs the interpreter lock reads it.
#include <Python.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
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

// fd 2 becomes a full pipe, read one byte at a time by a Python thread,
// which needs the interpreter lock for each: a full page must be read before
// a write fits again. The main thread holds the lock (the switch interval
// keeps it from handing it over) when it ends in terminate. Kept while the
// handler waits, the lock would leave both waiting until the alarm. A set-up
// that fails exits with status 2, not by the abort the test expects.
void terminate_with_standard_error_read_by_python() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK) != 0) std::_Exit(2);
  std::size_t filled = 0;
  static const char kPage[4096] = {};
  for (;;) {
    const ssize_t written = ::write(ends[1], kPage, sizeof kPage);
    if (written < 0 && errno == EAGAIN) break;
    if (written < 0) std::_Exit(2);
    filled += static_cast<std::size_t>(written);
  }
  if (::fcntl(ends[1], F_SETFL, 0) != 0 || ::dup2(ends[1], STDERR_FILENO) < 0) std::_Exit(2);
  Py_InitializeEx(0);
  const std::string reader =
      "import os, sys, threading\n"
      "sys.setswitchinterval(1000)\n"
      "def read(end, left):\n"
      "    while left:\n"
      "        left -= len(os.read(end, 1))\n"
      "threading.Thread(target=read, args=(" +
      std::to_string(ends[0]) + ", " + std::to_string(filled) + "), daemon=True).start()\n";
  if (PyRun_SimpleString(reader.c_str()) != 0) std::_Exit(2);
  ::alarm(20);
  lets_out(0);
}

TEST(TerminateHandlerDeathTest, GivesTheInterpreterLockUpToWaitForRoom) {
  // The text goes to the pipe, which the reader does not pass on.
  EXPECT_EXIT(terminate_with_standard_error_read_by_python(), testing::KilledBySignal(SIGABRT),
              exactly(""));
}

}  // namespace
