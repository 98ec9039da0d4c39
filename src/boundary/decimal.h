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

// The number of decimal digits of `value`, 1 for zero.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::size_t decimal_size(T value) noexcept {
  std::size_t size = 1;
  for (T bound = 10; value >= bound; bound *= 10) {
    ++size;
    // The next bound would not fit T: every larger value has one digit more.
    if (bound > std::numeric_limits<T>::max() / 10) break;
  }
  return size;
}

// The module's one decimal writer. Writes `value` so that its last digit
// ends just before `end`, most significant digit first, no sign, no leading
// zeros, and returns where the first digit is: decimal_size(value) places
// before `end`. `Char` is any character type of one byte. Touches no heap,
// so that even a report of a failed allocation can use it.
template <std::unsigned_integral T, class Char>
constexpr Char* write_decimal_before(T value, Char* end) noexcept {
  static_assert(sizeof(Char) == 1);
  Char* first = end;
  do {
    *--first = static_cast<Char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return first;
}

// The digits of `value` at the end of `buffer`, as a view into it.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::string_view write_decimal(T value,
                                                       char (&buffer)[kMaxDigits<T>]) noexcept {
  char* const end = buffer + kMaxDigits<T>;
  const char* const first = write_decimal_before(value, end);
  return std::string_view(first, static_cast<std::size_t>(end - first));
}

}  // namespace velk
