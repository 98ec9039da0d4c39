#include "boundary/allocation.h"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "boundary/decimal.h"
#include "boundary/standard_error.h"

namespace velk {

void* allocate(std::size_t size) noexcept {
  // malloc(0) may return null on success; ask for one byte instead.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) allocation_failed(size);
  return memory;
}

void deallocate(void* memory) noexcept { std::free(memory); }

void allocation_failed(std::size_t size) noexcept {
  // Composed on the stack: the heap is what just failed.
  constexpr std::string_view kHead = "memory allocation of ";
  constexpr std::string_view kTail = " bytes failed\n";
  char digits[kMaxDigits<std::size_t>];
  char line[kHead.size() + sizeof digits + kTail.size()];
  std::size_t length = 0;
  for (std::string_view part : {kHead, write_decimal(size, digits), kTail}) {
    for (char c : part) line[length++] = c;
  }
  write_line_and_abort(std::string_view(line, length));
}

}  // namespace velk

// Whatever else the module's own code allocates with `new` (standard library
// internals included) takes the same path. The version script keeps these
// definitions local to the shared library, so the host process is unaffected.
void* operator new(std::size_t size) { return velk::allocate(size); }
void* operator new[](std::size_t size) { return velk::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return velk::allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return velk::allocate(size); }
void operator delete(void* memory) noexcept { velk::deallocate(memory); }
void operator delete[](void* memory) noexcept { velk::deallocate(memory); }
void operator delete(void* memory, std::size_t) noexcept { velk::deallocate(memory); }
void operator delete[](void* memory, std::size_t) noexcept { velk::deallocate(memory); }
