#pragma once
#include <Python.h>

namespace velk {

// Borrowed reference to the fault exception type, a direct subclass of
// BaseException created once per process on first need and never released.
// A failed creation raises the fault "Failed to initialize new exception
// type.: ..." and leaves the type to be created at the next need.
[[nodiscard]] PyObject* fault_exception_type();

// Borrowed reference to the fault exception type if it has been created, or
// null: for a look that must not create it (no exception can be of a type
// that does not exist yet).
[[nodiscard]] PyObject* existing_fault_exception_type() noexcept;

}  // namespace velk
