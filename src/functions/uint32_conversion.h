#pragma once
#include <Python.h>

#include <cstdint>

#include "boundary/call_out.h"
#include "boundary/error.h"
#include "boundary/owned_ref.h"
#include "boundary/pending_error.h"

namespace velk {

inline constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

// Reads an int (or subclass) that is not a small non-negative value, with
// the interpreter's own errors for negative and huge values.
[[nodiscard]] Result<std::uint32_t> int_to_uint32_in_general(PyObject* value);

// Reads `value` (borrowed) into `out` when it is an int (or subclass) of one
// non-negative digit, or of two digits whose value fits 32 bits, as every
// int below 2**32 is; returns false, with `out` untouched, for anything
// else. The layout is CPython 3.13's own (cpython/longintrepr.h): values
// below 2**30 are stored in one digit, the rest in more.
[[nodiscard]] inline bool int_to_uint32_in_line(PyObject* value, std::uint32_t& out) noexcept {
  if (!PyLong_Check(value)) return false;
  const auto* number = reinterpret_cast<const PyLongObject*>(value);
  const std::uintptr_t tag = number->long_value.lv_tag;
  // One digit or none, and not negative: no bit of the tag is set beside
  // a digit count of one, the zero sign and the reserved third bit (the
  // negative sign is bit 1). One test instead of one for each part.
  constexpr std::uintptr_t kOneDigitNonNegative =
      std::uintptr_t{1} << _PyLong_NON_SIZE_BITS | std::uintptr_t{0b101};
  if ((tag & ~kOneDigitNonNegative) == 0) [[likely]] {
    out = static_cast<std::uint32_t>(number->long_value.ob_digit[0]);
    return true;
  }
  constexpr std::uintptr_t kTwoPositiveDigits = 2 << _PyLong_NON_SIZE_BITS;
  if (tag == kTwoPositiveDigits) {
    const std::uint64_t wide = std::uint64_t{number->long_value.ob_digit[0]} |
                               std::uint64_t{number->long_value.ob_digit[1]} << PyLong_SHIFT;
    if (wide >> 32 != 0) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }
  return false;
}

// Converts anything else through its __index__. Compiled into the caller,
// which then has the value without a call and a result passed in memory.
[[nodiscard]] inline Result<std::uint32_t> index_to_uint32(PyObject* value) {
  OwnedRef index = OwnedRef::steal(call_out([&] { return PyNumber_Index(value); }));
  if (!index) return take_pending_error();
  // __index__ gives an exact int, most often a small one.
  if (std::uint32_t in_line = 0; int_to_uint32_in_line(index.get(), in_line)) return in_line;
  return int_to_uint32_in_general(index.get());
}

// The value of `value` (borrowed) as an unsigned 32-bit integer. int and its
// subclasses are read directly, without calling __index__ and without a new
// reference; other objects go through __index__. Errors: OverflowError
// "out of range integral type conversion attempted" from 2**32 to 2**64 - 1;
// otherwise the interpreter's own (OverflowError for negative or larger
// values, TypeError for what has no __index__, or whatever __index__ raised).
[[nodiscard]] inline Result<std::uint32_t> object_to_uint32(PyObject* value) {
  if (std::uint32_t in_line = 0; int_to_uint32_in_line(value, in_line)) return in_line;
  if (PyLong_Check(value)) return int_to_uint32_in_general(value);
  return index_to_uint32(value);
}

}  // namespace velk
