#pragma once
#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "boundary/allocation.h"
#include "boundary/decimal.h"

namespace velk {

// UTF-8 text owned by the module: messages, fault texts and descriptions.
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

inline Text make_text(std::string_view view) { return Text(view.data(), view.size()); }

// Appends the decimal digits of `value`, no sign, no separators.
inline void append_decimal(Text& text, std::size_t value) {
  char buffer[kMaxDigits<std::size_t>];
  text += write_decimal(value, buffer);
}

}  // namespace velk
