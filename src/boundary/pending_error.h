#pragma once
#include <Python.h>

#include "boundary/error.h"

namespace velk {

inline constexpr std::string_view kNoExceptionSet = "attempted to fetch exception but none was set";

// The one way a failed C API call becomes an Error: removes the interpreter's
// current exception and returns it; with none pending, a SystemError saying
// so. An exception whose exact type is the fault exception type is a fault
// of native code coming back through Python: it is printed to standard error
// with its traceback and resumed as a fault (never returned). This may
// create the fault exception type.
[[nodiscard]] Error take_pending_error();

// The same without the fault rule. Only for places that must not touch the
// fault exception type: its own creation, and discarding exceptions that can
// only be of the interpreter's own kinds.
[[nodiscard]] Error take_pending_error_without_resumption();

}  // namespace velk
