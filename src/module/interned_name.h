#pragma once
#include <Python.h>

#include <string_view>

#include "boundary/once_cell.h"

namespace velk {

// A process-wide attribute name, made and interned on first use and kept.
// On a statically linked interpreter the interning call lies in a page that
// nothing else of an import touches, one more 64 kB window of its code at the
// first import (the benchmark names it).
struct InternedName {
  std::string_view text;
  OnceCell cell;
};

extern InternedName all_attribute_name;   // "__all__"
extern InternedName name_attribute_name;  // "__name__"

// Borrowed reference to the name's str. Raises the fault "Python
// API call failed" when the str cannot be made; the cell then stays empty.
[[nodiscard]] PyObject* interned_name(InternedName& name);

}  // namespace velk
