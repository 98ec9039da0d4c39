#pragma once
#include <Python.h>

#include <string_view>

#include "boundary/once_cell.h"

namespace velk {

// A process-wide attribute name, made on first use and kept. velk does not
// intern it: the interpreter interns the name that PyObject_SetAttr stores,
// and a look-up compares the text where the object differs. The interning
// call itself would cost every import one more cold 64 kB window of a
// statically linked interpreter's code.
struct AttributeName {
  std::string_view text;
  OnceCell cell;
};

extern AttributeName all_attribute_name;   // "__all__"
extern AttributeName name_attribute_name;  // "__name__"

// Borrowed reference to the name's str. Raises the fault "Python
// API call failed" when the str cannot be made; the cell then stays empty.
[[nodiscard]] PyObject* attribute_name(AttributeName& name);

}  // namespace velk
