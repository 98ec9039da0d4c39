// The memory of the C++ runtime's exception objects, defined here so that the
// runtime's own definitions (libstdc++'s eh_alloc.o) stay out of the module:
// their emergency pool is made by a constructor that runs when the module is
// loaded, and takes 8 kB or more of heap in every process that imports velk
// (GCC 13 and newer also read GLIBCXX_TUNABLES for it, binding getenv and
// strtoul). Linked into the module only, never into the unit tests.
//
// An exception object is a header of the runtime's (libstdc++'s
// __cxa_refcounted_exception: a reference count, then the Itanium C++ ABI's
// __cxa_exception, which ends with the unwinder's _Unwind_Exception) followed
// by the thrown object. The runtime finds the header at a fixed distance
// before the object; a larger distance here only leaves unused bytes before
// it, so kHeader needs to be at least the runtime's size and a multiple of
// the header's alignment. A dependent exception (std::rethrow_exception) is
// a block with __cxa_exception's shape, which the header's size covers.
//
// When malloc fails, a throw takes one of a few slots kept in the module's
// zeroed data, as the runtime's pool would have served it: a fault is still
// reported and raised when memory runs out. The slots' pages stay untouched
// until then. Without a slot the process ends (std::terminate), as it does
// when the runtime's pool is used up.

#include "boundary/fault.h"  // <Python.h> first

#include <cxxabi.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// The ABI's __cxa_exception, field by field, to size the header.
struct AbiException {
  void* exception_type;
  void (*exception_destructor)(void*);
  void (*unexpected_handler)();
  void (*terminate_handler)();
  AbiException* next_exception;
  int handler_count;
  int handler_switch_value;
  const unsigned char* action_record;
  const unsigned char* language_specific_data;
  void* catch_temp;
  void* adjusted_ptr;
  _Unwind_Exception unwind_header;
};

struct RefcountedException {
  int reference_count;
  AbiException exception;
};

constexpr std::size_t kAlignment = alignof(RefcountedException);
constexpr std::size_t kHeader = (sizeof(RefcountedException) + kAlignment - 1) / kAlignment * kAlignment;
static_assert(kHeader % alignof(std::max_align_t) == 0, "a thrown object needs malloc's alignment");
constexpr std::size_t kDependent = kHeader;

// The slots for a throw when malloc fails: a fault and its header fit one.
// Small, so that the module's zeroed data keeps to the pages it had: a page
// more past the file's end would be one more mapping at every load.
constexpr std::size_t kSlotSize = 256;
constexpr std::size_t kSlotCount = 4;
static_assert(kHeader + sizeof(velk::Fault) <= kSlotSize, "a fault must fit a slot of the reserve");
static_assert(kSlotSize % kAlignment == 0, "every slot must start at the header's alignment");
alignas(16) unsigned char reserve[kSlotCount][kSlotSize];
constinit std::atomic<bool> slot_taken[kSlotCount]{};

void* take_block(std::size_t size) noexcept {
  if (void* block = std::malloc(size)) return block;
  if (size <= kSlotSize) {
    for (std::size_t i = 0; i < kSlotCount; ++i) {
      if (!slot_taken[i].exchange(true, std::memory_order_acquire)) return reserve[i];
    }
  }
  std::terminate();
}

void give_back_block(void* block) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const auto first = reinterpret_cast<std::uintptr_t>(reserve);
  if (address >= first && address < first + sizeof reserve) {
    slot_taken[(address - first) / kSlotSize].store(false, std::memory_order_release);
    return;
  }
  std::free(block);
}

}  // namespace

// Declared by <cxxabi.h>, which names the dependent exception's type.
namespace __cxxabiv1 {
extern "C" {

void* __cxa_allocate_exception(std::size_t thrown_size) noexcept {
  if (thrown_size > SIZE_MAX - kHeader) std::terminate();
  auto* block = static_cast<unsigned char*>(take_block(thrown_size + kHeader));
  std::memset(block, 0, kHeader);
  return block + kHeader;
}

void __cxa_free_exception(void* thrown) noexcept {
  give_back_block(static_cast<unsigned char*>(thrown) - kHeader);
}

__cxa_dependent_exception* __cxa_allocate_dependent_exception() noexcept {
  void* block = take_block(kDependent);
  std::memset(block, 0, kDependent);
  return static_cast<__cxa_dependent_exception*>(block);
}

void __cxa_free_dependent_exception(__cxa_dependent_exception* dependent) noexcept {
  give_back_block(dependent);
}

}  // extern "C"
}  // namespace __cxxabiv1
