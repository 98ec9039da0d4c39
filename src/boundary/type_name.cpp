#include "boundary/type_name.h"

#include <cstring>

namespace velk {
namespace {

// A heap type keeps both names as str objects; a static type has only its
// tp_name, "module.name" or "name", and both names are its last part.
OwnedRef last_part_of_tp_name(PyTypeObject* type) {
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  return OwnedRef::steal(
      PyUnicode_FromStringAndSize(name, static_cast<Py_ssize_t>(std::strlen(name))));
}

bool is_heap_type(PyTypeObject* type) { return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0; }

}  // namespace

OwnedRef type_name(PyTypeObject* type) {
  if (is_heap_type(type)) return OwnedRef::borrow(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
  return last_part_of_tp_name(type);
}

OwnedRef type_qualified_name(PyTypeObject* type) {
  if (is_heap_type(type)) {
    return OwnedRef::borrow(reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname);
  }
  return last_part_of_tp_name(type);
}

}  // namespace velk
