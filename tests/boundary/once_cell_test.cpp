#include "boundary/once_cell.h"

#include <Python.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

#include "boundary/fault.h"

namespace velk {
namespace {

using namespace std::string_view_literals;

constexpr int kThreads = 8;

// Holds the creator in its step without the interpreter lock until every
// thread has reached the cell (bounded, so that a broken cell fails the test
// instead of hanging it), then a little longer so that they wait on it.
void linger_without_lock(const std::atomic<int>& arrived) {
  Py_BEGIN_ALLOW_THREADS
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (arrived.load() < kThreads && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Py_END_ALLOW_THREADS
}

OwnedRef new_big_int(unsigned long long value) {
  // Big enough not to be one of the interpreter's shared small ints.
  return OwnedRef::steal(PyLong_FromUnsignedLongLong(value));
}

enum class Outcome { kValue, kError, kFault };

struct Seen {
  Outcome outcome = Outcome::kValue;
  PyObject* value = nullptr;
};

// Runs `call` on kThreads threads at once, each taking the interpreter lock
// through the GIL-state API as a caller from a foreign thread does, while this
// thread (which holds the lock) gives it up and waits.
template <class Call>
std::vector<Seen> from_many_threads(Call call) {
  std::vector<Seen> seen(kThreads);
  std::latch start(kThreads);
  Py_BEGIN_ALLOW_THREADS
  std::vector<std::thread> threads;
  for (Seen& slot : seen) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      PyGILState_STATE state = PyGILState_Ensure();
      slot = call();
      PyGILState_Release(state);
    });
  }
  for (std::thread& thread : threads) thread.join();
  Py_END_ALLOW_THREADS
  return seen;
}

TEST(OnceCell, ManyThreadsCreateOnceAndShareTheValue) {
  static OnceCell cell;
  std::atomic<int> steps = 0;
  std::atomic<int> inside = 0;
  std::atomic<int> inside_while_creating = 0;
  std::vector<Seen> seen = from_many_threads([&] {
    ++inside;
    Result<PyObject*> value = cell.get_or_create([&]() -> Result<OwnedRef> {
      ++steps;
      linger_without_lock(inside);
      inside_while_creating = inside.load();
      return new_big_int(1ULL << 62);
    });
    return Seen{Outcome::kValue, value.ok() ? value.value() : nullptr};
  });
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(inside_while_creating, kThreads) << "the threads did not contend";
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(PyLong_AsUnsignedLongLong(cell.get()), 1ULL << 62);
  for (const Seen& one : seen) EXPECT_EQ(one.value, cell.get());
  // The cell's one reference stays; a later call neither steps nor changes it.
  const Py_ssize_t count = Py_REFCNT(cell.get());
  Result<PyObject*> again = cell.get_or_create([&]() -> Result<OwnedRef> {
    ++steps;
    return new_big_int(1);
  });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), cell.get());
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(Py_REFCNT(cell.get()), count);
}

// The first creation fails, by an error or by a fault passing through the
// step, while the other threads wait: the cell goes back to empty, they are
// all woken, and exactly one of them creates it.
class OnceCellFailedCreation : public testing::TestWithParam<Outcome> {};

TEST_P(OnceCellFailedCreation, WakesTheWaitersAndOneOfThemCreates) {
  OnceCell cell;
  std::atomic<int> steps = 0;
  std::atomic<int> arrived = 0;
  const Outcome failure = GetParam();
  std::vector<Seen> seen = from_many_threads([&]() -> Seen {
    ++arrived;
    try {
      Result<PyObject*> value = cell.get_or_create([&]() -> Result<OwnedRef> {
        if (++steps == 1) {
          linger_without_lock(arrived);
          if (failure == Outcome::kFault) raise_fault("first creation faults");
          return Error::lazy(PyExc_RuntimeError, "first creation fails"sv);
        }
        return new_big_int(3ULL << 60);
      });
      if (!value.ok()) {
        EXPECT_EQ(value.error().text(), make_text("first creation fails"));
        return Seen{Outcome::kError, nullptr};
      }
      return Seen{Outcome::kValue, value.value()};
    } catch (Fault& fault) {
      EXPECT_EQ(fault.text(), make_text("first creation faults"));
      return Seen{Outcome::kFault, nullptr};
    }
  });
  EXPECT_EQ(steps, 2);
  ASSERT_NE(cell.get(), nullptr);
  int failed = 0;
  for (const Seen& one : seen) {
    if (one.outcome == Outcome::kValue) {
      EXPECT_EQ(one.value, cell.get());
    } else {
      EXPECT_EQ(one.outcome, failure);
      ++failed;
    }
  }
  EXPECT_EQ(failed, 1) << "the failure goes to its creator alone";
  EXPECT_FALSE(PyErr_Occurred());
}

INSTANTIATE_TEST_SUITE_P(ErrorOrFault, OnceCellFailedCreation,
                         testing::Values(Outcome::kError, Outcome::kFault),
                         [](const testing::TestParamInfo<Outcome>& info) {
                           return info.param == Outcome::kError ? "Error" : "Fault";
                         });

TEST(OnceCell, FaultThroughTheStepLeavesItEmptyForTheNextCall) {
  OnceCell cell;
  EXPECT_THROW((void)cell.get_or_create([]() -> Result<OwnedRef> { raise_fault("step faulted"); }),
               Fault);
  EXPECT_EQ(cell.get(), nullptr);
  Result<PyObject*> value = cell.get_or_create([] { return new_big_int(5ULL << 60); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), cell.get());
}

TEST(OnceCell, ErrorOfTheStepGoesToTheCallerAndLeavesItEmpty) {
  OnceCell cell;
  Result<PyObject*> failed =
      cell.get_or_create([]() -> Result<OwnedRef> { return Error::lazy(PyExc_KeyError, "nope"sv); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().type(), PyExc_KeyError);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.get_or_create([] { return new_big_int(7ULL << 60); }).ok());
}

std::chrono::nanoseconds this_thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Waits without the interpreter lock until `flag` is set, for 10 s at most.
void wait_for(const std::atomic<bool>& flag) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A thread that asks while another creates sleeps until the creation is
// over: however long it takes, the waiter's CPU time stays near zero.
TEST(OnceCell, AWaiterSleepsWhileTheCreationIsHeldUp) {
  static OnceCell cell;
  constexpr auto kHeldUp = std::chrono::milliseconds(400);
  std::atomic<bool> creating = false;
  std::atomic<bool> asking = false;
  std::chrono::nanoseconds waiter_cpu{};
  PyObject* waiter_got = nullptr;
  Py_BEGIN_ALLOW_THREADS
  std::thread creator([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    Result<PyObject*> value = cell.get_or_create([&]() -> Result<OwnedRef> {
      Py_BEGIN_ALLOW_THREADS
      creating = true;
      wait_for(asking);
      std::this_thread::sleep_for(kHeldUp);
      Py_END_ALLOW_THREADS
      return new_big_int(13ULL << 60);
    });
    EXPECT_TRUE(value.ok());
    PyGILState_Release(state);
  });
  std::thread waiter([&] {
    wait_for(creating);
    PyGILState_STATE state = PyGILState_Ensure();
    asking = true;
    const std::chrono::nanoseconds before = this_thread_cpu_time();
    Result<PyObject*> value = cell.get_or_create([]() -> Result<OwnedRef> {
      ADD_FAILURE() << "the waiter created the value too";
      return new_big_int(1);
    });
    waiter_cpu = this_thread_cpu_time() - before;
    waiter_got = value.ok() ? value.value() : nullptr;
    PyGILState_Release(state);
  });
  creator.join();
  waiter.join();
  Py_END_ALLOW_THREADS
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(waiter_got, cell.get());
  EXPECT_LT(waiter_cpu, kHeldUp / 8) << "the waiter spun instead of sleeping";
}

// Waits up to 20 s for `pid` to end; kills it when it does not. Returns its
// exit status, or -1 when it had to be killed or did not exit normally.
int exit_status_within_limit(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another thread is inside the step, which holds the cell claimed, when this
// thread forks. The child has no copy of that thread: it creates afresh.
TEST(OnceCell, ChildForkedDuringACreationCreatesAfresh) {
  static OnceCell cell;
  std::atomic<bool> inside = false;
  std::atomic<bool> forked = false;
  pid_t child = 0;
  std::thread creator;
  Py_BEGIN_ALLOW_THREADS
  creator = std::thread([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    Result<PyObject*> value = cell.get_or_create([&]() -> Result<OwnedRef> {
      Py_BEGIN_ALLOW_THREADS
      inside = true;
      while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Py_END_ALLOW_THREADS
      return new_big_int(9ULL << 60);
    });
    EXPECT_TRUE(value.ok());
    PyGILState_Release(state);
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
  PyOS_BeforeFork();
  child = fork();
  if (child == 0) {
    PyOS_AfterFork_Child();
    Result<PyObject*> value = cell.get_or_create([] { return new_big_int(11ULL << 60); });
    const bool afresh = value.ok() && PyLong_AsUnsignedLongLong(value.value()) == 11ULL << 60;
    _exit(afresh ? 0 : 1);
  }
  PyOS_AfterFork_Parent();
  Py_BEGIN_ALLOW_THREADS
  forked = true;
  creator.join();
  Py_END_ALLOW_THREADS
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_status_within_limit(child), 0) << "the child waited for a thread it does not have";
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(PyLong_AsUnsignedLongLong(cell.get()), 9ULL << 60) << "the parent keeps its own creation";
}

}  // namespace
}  // namespace velk
