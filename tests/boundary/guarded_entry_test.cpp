// guarded_entry and the ways in which the module ends the process at once;
// each abort is checked in a forked child: the signal and the exact lines.
#include <Python.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "boundary/allocation.h"
#include "boundary/guarded_entry.h"

namespace velk {
namespace {

using namespace std::string_view_literals;

using testing::KilledBySignal;

constexpr char kReportHead[] =
    "velk: fault in thread [0-9]+ \"[^\"]*\" at src/[a-z_/]+\\.(cpp|h):[0-9]+:[0-9]+\n";

TEST(AbortPathsDeathTest, ForeignExceptionAtTheEntryEndsTheProcess) {
  EXPECT_EXIT((void)guarded_entry([]() -> Result<OwnedRef> { throw 42; }),
              KilledBySignal(SIGABRT),
              "^fatal runtime error: velk cannot catch foreign exceptions, aborting\n$");
  EXPECT_EXIT((void)guarded_entry([]() -> Result<OwnedRef> { throw std::runtime_error("std"); }),
              KilledBySignal(SIGABRT),
              "^fatal runtime error: velk cannot catch foreign exceptions, aborting\n$");
}

TEST(AbortPathsDeathTest, LastResortTrapReportsWithAStackTrace) {
  EXPECT_EXIT(fire_last_resort_trap(), KilledBySignal(SIGABRT),
              std::string("^") + kReportHead +
                  "uncaught panic at ffi boundary\nstack backtrace:\n"
                  // Debug information adds " at file:line".
                  "  0: velk::fire_last_resort_trap\\(\\)( at [^\n]+)?\n");
}

void* no_memory(void*, std::size_t) { return nullptr; }
void* no_memory_calloc(void*, std::size_t, std::size_t) { return nullptr; }
void* no_memory_realloc(void*, void*, std::size_t) { return nullptr; }
void keep_memory(void*, void*) {}

// Every allocation of the interpreter fails from here on.
void exhaust_interpreter_memory() {
  PyMemAllocatorEx failing{nullptr, no_memory, no_memory_calloc, no_memory_realloc, keep_memory};
  PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &failing);
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &failing);
}

TEST(AbortPathsDeathTest, FaultOfTheHandOverFiresTheTrap) {
  // The error's message str cannot be made as it is handed over: that fault
  // has left the catch region, so it reaches the trap.
  EXPECT_EXIT(
      {
        exhaust_interpreter_memory();
        (void)guarded_entry(
            []() -> Result<OwnedRef> { return Error::lazy(PyExc_ValueError, "a message of some length"sv); });
      },
      KilledBySignal(SIGABRT),
      std::string(kReportHead) + "Python API call failed\n" + kReportHead +
          "uncaught panic at ffi boundary\nstack backtrace:\n");
}

TEST(AbortPathsDeathTest, FailedAllocationOfTheModuleEndsTheProcess) {
  constexpr std::size_t kSize = static_cast<std::size_t>(-1) / 2;
  EXPECT_EXIT((void)allocate(kSize), KilledBySignal(SIGABRT),
              "^memory allocation of 9223372036854775807 bytes failed\n$");
  // A container of the module takes the same path.
  EXPECT_EXIT(
      {
        Text text;
        // Within the container's own limit, which a newer C++ runtime checks
        // (std::length_error) before it asks the allocator.
        text.reserve(text.max_size());
      },
      KilledBySignal(SIGABRT), "^memory allocation of [0-9]+ bytes failed\n$");
}

TEST(GuardedEntry, FaultInTheBodyBecomesTheFaultException) {
  testing::internal::CaptureStderr();
  PyObject* result = guarded_entry([]() -> Result<OwnedRef> { raise_fault("body faulted"); });
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, nullptr);
  OwnedRef exception = OwnedRef::steal(PyErr_GetRaisedException());
  ASSERT_TRUE(exception);
  EXPECT_STREQ(Py_TYPE(exception.get())->tp_name, "NativeFault");
  EXPECT_TRUE(PyErr_GivenExceptionMatches(exception.get(), PyExc_BaseException));
  EXPECT_FALSE(PyErr_GivenExceptionMatches(exception.get(), PyExc_Exception));
  EXPECT_NE(report.find("\nbody faulted\n"), std::string::npos) << report;
}

TEST(GuardedEntry, ResultPassesThroughAsANewReference) {
  PyObject* made = PyLong_FromUnsignedLongLong(1ULL << 61);
  ASSERT_NE(made, nullptr);
  PyObject* result = guarded_entry([&]() -> Result<OwnedRef> { return OwnedRef::borrow(made); });
  EXPECT_EQ(result, made);
  EXPECT_EQ(Py_REFCNT(made), 2);
  EXPECT_FALSE(PyErr_Occurred());
  Py_DECREF(result);
  Py_DECREF(made);
}

}  // namespace
}  // namespace velk
