#pragma once
#include <Python.h>

#include "boundary/text.h"

namespace velk {

// How `object` (borrowed) is shown inside a message: its str() as UTF-8,
// lone surrogates shown as U+FFFD. When str() fails, that exception is
// reported as unraisable and the text is "<unprintable {type} object>", or
// "<unprintable object>" when not even the type's name can be had or shown
// (its str() failing is reported as unraisable too). Leaves no exception
// pending.
[[nodiscard]] Text object_text(PyObject* object);

}  // namespace velk
