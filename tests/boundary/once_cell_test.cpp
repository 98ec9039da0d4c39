#include "boundary/once_cell.h"

#include <Python.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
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
  OnceCell cell;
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

// Runs `in_child`, which must end the process, in a child forked from this
// thread, which holds the interpreter lock. Returns the child's id.
template <class InChild>
pid_t fork_running(InChild in_child) {
  PyOS_BeforeFork();
  const pid_t child = fork();
  if (child == 0) {
    PyOS_AfterFork_Child();
    in_child();
    _exit(127);
  }
  PyOS_AfterFork_Parent();
  return child;
}

// Forks while another thread is inside the step of `cell`'s creation, which
// holds the cell claimed; the creation then finishes with `value` in this
// process. Returns the child's id.
template <class InChild>
pid_t fork_during_a_creation(OnceCell& cell, unsigned long long value, InChild in_child) {
  std::atomic<bool> inside = false;
  std::atomic<bool> forked = false;
  std::thread creator;
  Py_BEGIN_ALLOW_THREADS
  creator = std::thread([&] {
    PyGILState_STATE state = PyGILState_Ensure();
    Result<PyObject*> made = cell.get_or_create([&]() -> Result<OwnedRef> {
      Py_BEGIN_ALLOW_THREADS
      inside = true;
      wait_for(forked);
      Py_END_ALLOW_THREADS
      return new_big_int(value);
    });
    EXPECT_TRUE(made.ok());
    PyGILState_Release(state);
  });
  wait_for(inside);
  Py_END_ALLOW_THREADS
  const pid_t child = fork_running(in_child);
  Py_BEGIN_ALLOW_THREADS
  forked = true;
  creator.join();
  Py_END_ALLOW_THREADS
  return child;
}

// Another thread is inside the step, which holds the cell claimed, when this
// thread forks. The child has no copy of that thread: it creates afresh.
TEST(OnceCell, ChildForkedDuringACreationCreatesAfresh) {
  static OnceCell cell;
  const pid_t child = fork_during_a_creation(cell, 9ULL << 60, [] {
    Result<PyObject*> value = cell.get_or_create([] { return new_big_int(11ULL << 60); });
    const bool afresh = value.ok() && PyLong_AsUnsignedLongLong(value.value()) == 11ULL << 60;
    _exit(afresh ? 0 : 1);
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_status_within_limit(child), 0) << "the child waited for a thread it does not have";
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(PyLong_AsUnsignedLongLong(cell.get()), 9ULL << 60) << "the parent keeps its own creation";
}

// The child's first thread claims over its parent's claim (without the
// interpreter lock, as only a thread that does not find the cell empty
// does); a step that asks for the same cell again is a fault there too,
// not a wait for itself.
TEST(OnceCell, AskingAgainInsideAClaimOverAnAncestorsIsAFault) {
  static OnceCell cell;
  const pid_t child = fork_during_a_creation(cell, 23ULL << 60, [] {
    bool faulted = false;
    try {
      (void)cell.get_or_create([]() -> Result<OwnedRef> {
        (void)cell.get_or_create([] { return new_big_int(25ULL << 60); });
        return new_big_int(27ULL << 60);
      });
    } catch (Fault& fault) {
      faulted = fault.text() == make_text("a process-wide value was asked for again while it was being created");
    }
    _exit(faulted ? 0 : 1);
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_status_within_limit(child), 0) << "the step waited for its own creation";
}

// What the ask at shutdown got, as the exit status of the child that ran it.
enum ShutdownOutcome : int {
  kCreated = 0,
  kErrorAtShutdown = 1,
  kFaultAtShutdown = 2,
  kNotFinalizing = 3,
  kClaimantNotSeenWaiting = 4,
  kNeverAsked = 5,
};

std::atomic<int> shutdown_outcome = kNeverAsked;
constexpr const char* kCellCapsule = "velk test cell";

// The destructor of a capsule that __main__ holds: it runs while the
// interpreter shuts down, on the thread that shuts it down.
void ask_at_shutdown(PyObject* capsule) {
  auto* cell = static_cast<OnceCell*>(PyCapsule_GetPointer(capsule, kCellCapsule));
  if (!Py_IsFinalizing()) {
    shutdown_outcome = kNotFinalizing;
    return;
  }
  try {
    Result<PyObject*> value = cell->get_or_create([] { return new_big_int(17ULL << 60); });
    shutdown_outcome = value.ok() && value.value() == cell->get() ? kCreated : kErrorAtShutdown;
  } catch (Fault& fault) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(fault.text().size()), fault.text().data());
    shutdown_outcome = kFaultAtShutdown;
  }
}

// Whether the thread `tid` of this process sleeps on a condition variable
// (a futex wait with a bitset), as one that waits for the interpreter lock
// does, and how often it has gone to sleep so far.
struct Sleeps {
  bool on_a_condition = false;
  long count = -1;
};

Sleeps sleeps_of(long tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  Sleeps seen;
  std::ifstream call(task + "/syscall");
  std::string number, address, operation;
  call >> number >> address >> operation;
  seen.on_a_condition = number == "202" && (operation == "0x89" || operation == "0x189");
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) seen.count = std::stol(line.substr(24));
  }
  return seen;
}

// Waits, for 10 s at most, until `tid` sleeps on a condition variable after
// it has slept on one at least `after` times; returns its count of sleeps.
long wait_for_a_condition_wait(long tid, long after = 0) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const Sleeps seen = sleeps_of(tid);
    if ((seen.on_a_condition && seen.count > after) || std::chrono::steady_clock::now() > give_up) {
      return seen.on_a_condition ? seen.count : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void set_switch_interval(double seconds) {
  // A call from C, which runs no handler and never gives the lock up.
  PyObject* sys = PyImport_ImportModule("sys");
  Py_XDECREF(PyObject_CallMethod(sys, "setswitchinterval", "d", seconds));
  Py_XDECREF(sys);
}

// In a child process, which holds the interpreter lock: a thread claims
// `cell` and then waits for the interpreter lock, which this thread keeps
// until the interpreter shuts down and asks for the same cell. Ends the
// process with the ShutdownOutcome.
//
// The claimant gives the lock up in the cell and takes it back at once
// after its claim; this thread gets it in between only because it has
// asked the claimant to switch (its own wait for the lock timed out), which
// the claimant's release honours by waiting until this thread has it. The
// long switch interval set then keeps the claimant from asking back. Both
// threads share one CPU, and the claimant runs only when this thread sleeps
// (SCHED_IDLE), so that when the ask gives the lock up, it sees the claim
// before the claimant can take the lock (and, where shutdown ends it, give
// the cell back).
[[noreturn]] void claim_then_shut_down(OnceCell& cell) {
  cpu_set_t one_cpu;
  CPU_ZERO(&one_cpu);
  CPU_SET(sched_getcpu(), &one_cpu);
  (void)sched_setaffinity(0, sizeof one_cpu, &one_cpu);
  set_switch_interval(0.001);
  const long this_tid = syscall(SYS_gettid);
  std::atomic<bool> holds_the_lock = false;
  std::atomic<long> claimant_tid = 0;
  std::thread claimant([&] {
    const sched_param no_priority{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &no_priority);
    claimant_tid = syscall(SYS_gettid);
    PyGILState_STATE state = PyGILState_Ensure();
    holds_the_lock = true;
    const long first = wait_for_a_condition_wait(this_tid);
    if (first < 0 || wait_for_a_condition_wait(this_tid, first) < 0) _exit(kClaimantNotSeenWaiting);
    set_switch_interval(1000);
    (void)cell.get_or_create([] { return new_big_int(19ULL << 60); });
    PyGILState_Release(state);
  });
  claimant.detach();
  Py_BEGIN_ALLOW_THREADS
  wait_for(holds_the_lock);
  Py_END_ALLOW_THREADS
  if (wait_for_a_condition_wait(claimant_tid) < 0) _exit(kClaimantNotSeenWaiting);
  PyObject* capsule = PyCapsule_New(&cell, kCellCapsule, ask_at_shutdown);
  if (capsule == nullptr || PyModule_Add(PyImport_AddModule("__main__"), "ask_at_shutdown", capsule) != 0) {
    _exit(kErrorAtShutdown);
  }
  (void)Py_FinalizeEx();
  _exit(shutdown_outcome);
}

// A thread has claimed the cell but waits for the interpreter lock when the
// interpreter shuts down: it is not creating under the lock, and never
// will. An ask at shutdown then takes its claim over (where the interpreter
// stops such a thread for good) or waits for the claimant to give the cell
// back as shutdown ends it; either way it creates the value.
TEST(OnceCell, AnAskAtShutdownCreatesOverAClaimantThatWaitsForTheLock) {
  OnceCell cell;
  const pid_t child = fork_running([&cell] { claim_then_shut_down(cell); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_status_within_limit(child), kCreated);
}

// The same in the child of a fork made while another thread was creating:
// the claim there is the child's own, however the parent's creation stood.
TEST(OnceCell, AnAskAtShutdownCreatesOverAClaimantInAChildForkedDuringACreation) {
  OnceCell cell;
  const pid_t child = fork_during_a_creation(cell, 21ULL << 60, [&cell] { claim_then_shut_down(cell); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(exit_status_within_limit(child), kCreated);
}

}  // namespace
}  // namespace velk
