// A type's __name__ and __qualname__, read from the type object as the
// interpreter's PyType_GetName and PyType_GetQualName read them: two
// functions fewer for the loader to bind at every import, on paths that only
// errors and fault reports take.
#pragma once
#include <Python.h>

#include "boundary/owned_ref.h"

namespace velk {

// New references; null with the interpreter's error set when the text
// cannot be made.
[[nodiscard]] OwnedRef type_name(PyTypeObject* type);
[[nodiscard]] OwnedRef type_qualified_name(PyTypeObject* type);

}  // namespace velk
