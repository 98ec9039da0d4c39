#pragma once
#include <Python.h>

#include "boundary/error.h"

namespace velk {

// The one way a failed C API call becomes an Error: removes the interpreter's
// current exception and returns it; with none pending, a SystemError saying
// so. An exception whose exact type is the fault exception type is a fault
// of native code coming back through Python: it is printed to standard error
// with its traceback and resumed as a fault (never returned). This may
// create the fault exception type.
[[nodiscard]] Error take_pending_error();

}  // namespace velk
