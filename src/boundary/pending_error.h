#pragma once
#include <Python.h>

#include "boundary/error.h"

namespace velk {

// The one way a failed C API call becomes an Error: removes the interpreter's
// current exception and returns it; with none pending, a SystemError saying
// so. An exception whose exact type is the fault exception type is a fault
// of native code coming back through Python: it is printed to standard error
// with its traceback and resumed as a fault (never returned), unless a
// signal's Python handler raises while velk waits to print it (Ctrl-C on a
// full pipe): that exception is returned then, with the fault exception as
// its __context__. Never creates the fault exception type.
[[nodiscard]] Error take_pending_error();

}  // namespace velk
