#pragma once
#include <Python.h>

#include "boundary/text.h"
#include "boundary/error.h"

namespace velk {

// A one-paragraph description of an error for the text of a fault: the
// exception's qualified type name, its value and, when it has one, its
// traceback, most recent call last:
//   MemoryError: out of memory (traceback: File "x.py", line 3, in f)
// Borrows `error`. Leaves no exception pending and never touches the fault
// exception type (it describes failures of that type's own creation).
[[nodiscard]] Text describe_error(const Error& error);

}  // namespace velk
