#pragma once
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "boundary/allocation.h"
#include "boundary/decimal.h"

namespace velk {

// UTF-8 text owned by the module: messages, fault texts and descriptions.
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

inline Text make_text(std::string_view view) { return Text(view.data(), view.size()); }

// The parts one after another, in a text allocated once at its exact size,
// so that a message that holds a huge part never asks for twice that part
// (appending grows a string by doubling its capacity).
inline Text join_text(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  Text text;
  text.reserve(size);
  for (std::string_view part : parts) text += part;
  return text;
}

// Appends the decimal digits of `value`, no sign, no separators.
inline void append_decimal(Text& text, std::size_t value) {
  char buffer[kMaxDigits<std::size_t>];
  text += write_decimal(value, buffer);
}

}  // namespace velk
