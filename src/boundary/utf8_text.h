#pragma once
#include <Python.h>

#include "boundary/text.h"

namespace velk {

// The UTF-8 text of a `str` (borrowed). A `str` with lone surrogates has no
// UTF-8 form; each surrogate then shows as three U+FFFD, one for each
// ill-formed byte of its "surrogatepass" encoding (Unicode's substitution of
// maximal subparts, as Python's own "replace" handler does). Leaves no
// exception pending.
[[nodiscard]] Text str_to_utf8(PyObject* str);

}  // namespace velk
