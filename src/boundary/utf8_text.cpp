#include "boundary/utf8_text.h"

#include <cstdint>

#include "boundary/call_out.h"

namespace velk {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_surrogate(Py_UCS4 code_point) { return code_point >= 0xD800 && code_point <= 0xDFFF; }

// Bytes of the code point's UTF-8 form; a lone surrogate shows as three
// U+FFFD, one for each byte of its "surrogatepass" form, none of which
// starts a well-formed sequence.
std::size_t shown_size(Py_UCS4 code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (is_surrogate(code_point)) return 3 * kReplacement.size();
  if (code_point < 0x10000) return 3;
  return 4;
}

void append_shown(Text& text, Py_UCS4 code_point) {
  const auto byte = [](Py_UCS4 bits) { return static_cast<char>(bits); };
  if (code_point < 0x80) {
    text += byte(code_point);
  } else if (code_point < 0x800) {
    text += byte(0xC0 | (code_point >> 6));
    text += byte(0x80 | (code_point & 0x3F));
  } else if (is_surrogate(code_point)) {
    for (int i = 0; i < 3; ++i) text += kReplacement;
  } else if (code_point < 0x10000) {
    text += byte(0xE0 | (code_point >> 12));
    text += byte(0x80 | ((code_point >> 6) & 0x3F));
    text += byte(0x80 | (code_point & 0x3F));
  } else {
    text += byte(0xF0 | (code_point >> 18));
    text += byte(0x80 | ((code_point >> 12) & 0x3F));
    text += byte(0x80 | ((code_point >> 6) & 0x3F));
    text += byte(0x80 | (code_point & 0x3F));
  }
}

// A str with lone surrogates, read code point by code point from its own
// storage: the interpreter's encoder would be three more symbols bound at
// every import (the encoder and the bytes object's two accessors), for a
// path that only such a str takes.
Text shown_with_surrogates(PyObject* str) {
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  std::size_t size = 0;
  for (Py_ssize_t i = 0; i < length; ++i) size += shown_size(PyUnicode_READ(kind, data, i));
  Text text;
  text.reserve(size);
  for (Py_ssize_t i = 0; i < length; ++i) append_shown(text, PyUnicode_READ(kind, data, i));
  return text;
}

}  // namespace

Text str_to_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) {
    return Text(utf8, static_cast<std::size_t>(size));
  }
  discard_pending_error();
  return shown_with_surrogates(str);
}

}  // namespace velk
