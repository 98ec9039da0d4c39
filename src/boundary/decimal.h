#pragma once
#include <Python.h>

#include <concepts>
#include <cstddef>
#include <limits>
#include <string_view>

namespace velk {

// Room for the longest decimal text of a T: 10 characters for 32 bits.
template <std::unsigned_integral T>
inline constexpr std::size_t kMaxDigits = std::numeric_limits<T>::digits10 + 1;

// The module's one decimal writer. Writes `value` at the end of `buffer`,
// most significant digit first, no sign, no leading zeros, and returns the
// digits as a view into `buffer`. Touches no heap, so that even a report of
// a failed allocation can use it.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::string_view write_decimal(T value,
                                                       char (&buffer)[kMaxDigits<T>]) noexcept {
  char* const end = buffer + kMaxDigits<T>;
  char* first = end;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::string_view(first, static_cast<std::size_t>(end - first));
}

}  // namespace velk
