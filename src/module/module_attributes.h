#pragma once
#include <Python.h>

#include "boundary/error.h"
#include "boundary/owned_ref.h"

namespace velk {

// A new built-in function object made from `method_record` (static, kept by
// the function) with the module (borrowed) as its self and the module's
// current __name__ as its __module__.
[[nodiscard]] Result<OwnedRef> make_module_function(PyMethodDef* method_record, PyObject* module);

// Adds `function` (taken over) to the module under its own __name__.
[[nodiscard]] Result<void> add_function_to_module(PyObject* module, OwnedRef function);

// Lists `name` in the module's __all__, then sets the attribute. The name
// stays listed when setting the attribute fails. All arguments borrowed.
[[nodiscard]] Result<void> add_to_module(PyObject* module, PyObject* name, PyObject* value);

// A new reference to the module's __all__ list; an empty one is created and
// set when the module has none.
[[nodiscard]] Result<OwnedRef> module_all_list(PyObject* module);

}  // namespace velk
