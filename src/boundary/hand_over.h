#pragma once
#include <Python.h>

#include "boundary/error.h"

namespace velk {

// Makes `error` the interpreter's current exception, consuming it. An
// exception object is set as it is; a message or a fault becomes
// type(message) or NativeFault(text) only now. When a str or tuple for it
// cannot be made, prints the interpreter's exception and raises the fault
// "Python API call failed".
void hand_over_error(Error&& error);

// Turns an error that is still an exception type with its message into an
// exception object, so that it can be inspected; other errors come back as
// they are. Takes over `error`. The interpreter lock is given up for a moment
// first, so other Python threads may run at this point; the object is made
// once the lock is back. While the interpreter is finalizing, raises the
// fault "Cannot attach to the Python interpreter while it is finalizing.".
[[nodiscard]] Error exception_object(Error&& error);

}  // namespace velk
