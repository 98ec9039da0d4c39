#pragma once
#include <Python.h>

#include "boundary/error.h"

namespace velk {

// Makes `error` the interpreter's current exception, consuming it. An
// exception object is set as it is; a message or a fault becomes
// type(message) or NativeFault(text) only now. When a str or tuple for it
// cannot be made, prints the interpreter's exception and raises the fault
// "Python API call failed".
void hand_over_error(Error error);

}  // namespace velk
