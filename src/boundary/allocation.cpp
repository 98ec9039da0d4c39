#include "boundary/allocation.h"

#include <cstdlib>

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
  char line[64];
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  constexpr std::string_view kHead = "memory allocation of ";
  constexpr std::string_view kTail = " bytes failed\n";
  std::size_t length = 0;
  for (char c : kHead) line[length++] = c;
  while (count != 0) line[length++] = digits[--count];
  for (char c : kTail) line[length++] = c;
  (void)write_standard_error(std::string_view(line, length));
  std::abort();
}

void append_decimal(Text& text, std::size_t value) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count != 0) text.push_back(digits[--count]);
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
