#pragma once
#include <Python.h>

#include <string_view>

#include "boundary/once_cell.h"

namespace velk {

// A process-wide interned attribute name, made on first use and kept.
struct InternedName {
  std::string_view text;
  OnceCell cell;
};

extern InternedName all_attribute_name;   // "__all__"
extern InternedName name_attribute_name;  // "__name__"

// Borrowed reference to the name's interned str. Raises the fault "Python
// API call failed" when the str cannot be made; the cell then stays empty.
[[nodiscard]] PyObject* interned_name(InternedName& name);

}  // namespace velk
