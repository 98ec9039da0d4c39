#pragma once
#include <Python.h>

#include <cstddef>
#include <new>

namespace velk {

// The module's one heap-allocation path. Never returns null: when the system
// cannot provide `size` bytes, the process ends with the line
// "memory allocation of {size} bytes failed" on standard error.
// Three allocators of the runtime stay outside it on purpose, because each
// copes with failure on its own: the C++ runtime's exception objects (a
// reserve of slots, src/link/exception_allocation.cpp), and the demangler
// and libbacktrace, which a fault report uses and which fall back to a
// plainer report.
[[nodiscard]] void* allocate(std::size_t size) noexcept;

// Gives back memory obtained from `allocate`; null is ignored.
void deallocate(void* memory) noexcept;

// Ends the process for an allocation of `size` bytes that cannot be made.
[[noreturn]] void allocation_failed(std::size_t size) noexcept;

// Routes every standard container of the module through `allocate`.
template <class T>
struct Allocator {
  using value_type = T;

  constexpr Allocator() noexcept = default;
  template <class U>
  constexpr Allocator(const Allocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t count) noexcept {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) allocation_failed(static_cast<std::size_t>(-1));
    return static_cast<T*>(velk::allocate(count * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t) noexcept { velk::deallocate(memory); }

  template <class U>
  friend constexpr bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace velk
