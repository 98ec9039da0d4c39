#pragma once
#include <Python.h>

#include <string_view>

#include "boundary/text.h"

namespace velk {

// Decodes `bytes` as UTF-8 and returns well-formed UTF-8: every maximal
// ill-formed subsequence becomes one U+FFFD (Unicode's "substitution of
// maximal subparts", as Python's own "replace" handler does).
[[nodiscard]] Text replace_ill_formed_utf8(std::string_view bytes);

// The UTF-8 text of a `str` (borrowed). A `str` with lone surrogates has no
// UTF-8 form; it is encoded with "surrogatepass" and each surrogate then
// shows as three U+FFFD. Leaves no exception pending. Raises the fault
// "Python API call failed" when even that encoding cannot be made.
[[nodiscard]] Text str_to_utf8(PyObject* str);

}  // namespace velk
