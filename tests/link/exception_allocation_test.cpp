// The module's exception objects (src/link/exception_allocation.cpp), in a
// program linked like the module: the static C++ runtime, whose throws,
// catches and exception_ptr copies then use them, and malloc wrapped
// (-Wl,--wrap=malloc) so that a test can make it fail.
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
bool malloc_fails = false;
}  // namespace

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) { return malloc_fails ? nullptr : __real_malloc(size); }

namespace {

struct FailingMalloc {
  FailingMalloc() { malloc_fails = true; }
  ~FailingMalloc() { malloc_fails = false; }
};

struct Thrown {
  int value;
  char tail[40];
};

std::exception_ptr caught_while_malloc_fails(int value) {
  FailingMalloc failing;
  try {
    throw Thrown{value, {}};
  } catch (...) {
    return std::current_exception();
  }
}

TEST(ExceptionAllocation, ThrowsAndCatchesWithTheirValues) {
  for (int i = 0; i < 100; ++i) {
    try {
      throw std::runtime_error("thrown " + std::to_string(i));
    } catch (const std::runtime_error& caught) {
      EXPECT_EQ(std::string(caught.what()), "thrown " + std::to_string(i));
    }
  }
}

TEST(ExceptionAllocation, RethrowsAHeldException) {
  std::exception_ptr held;
  try {
    throw Thrown{7, {}};
  } catch (...) {
    held = std::current_exception();
  }
  for (int i = 0; i < 3; ++i) {
    try {
      std::rethrow_exception(held);
    } catch (const Thrown& caught) {
      EXPECT_EQ(caught.value, 7);
    }
  }
}

TEST(ExceptionAllocation, ThrowsWhenMallocFailsFromFourSlotsThatComeBack) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::exception_ptr> held;
    for (int i = 0; i < 4; ++i) held.push_back(caught_while_malloc_fails(i));
    for (int i = 0; i < 4; ++i) {
      try {
        std::rethrow_exception(held[static_cast<std::size_t>(i)]);
      } catch (const Thrown& caught) {
        EXPECT_EQ(caught.value, i);
      }
    }
  }
}

// A slot is 256 bytes, the runtime's header 128 of them on LP64.
struct FillsASlot {
  unsigned char bytes[128];
};

TEST(ExceptionAllocation, ThrowsAnObjectThatFillsASlotWhenMallocFails) {
  FailingMalloc failing;
  try {
    FillsASlot thrown{};
    thrown.bytes[127] = 9;
    throw thrown;
  } catch (const FillsASlot& caught) {
    EXPECT_EQ(caught.bytes[127], 9);
  }
}

TEST(ExceptionAllocationDeathTest, EndsTheProcessWithoutMallocOrASlot) {
  EXPECT_DEATH(
      {
        std::vector<std::exception_ptr> held;
        held.reserve(8);
        for (int i = 0; i < 5; ++i) held.push_back(caught_while_malloc_fails(i));
      },
      "");
}

}  // namespace
