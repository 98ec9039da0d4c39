// A type's names as velk reads them are the interpreter's own, for a static
// type with and without a module in its tp_name, a heap type nested in a
// class, and a heap type whose names were set after its creation.
#include <Python.h>

#include <gtest/gtest.h>

#include <string>

#include "boundary/owned_ref.h"
#include "boundary/type_name.h"

namespace velk {
namespace {

std::string text_of(const OwnedRef& str) {
  const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  return utf8 != nullptr ? utf8 : "<none>";
}

// The types that `source` leaves in its global `types`, a tuple.
OwnedRef types_made_by(const char* source) {
  OwnedRef globals = OwnedRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    return {};
  }
  OwnedRef ran = OwnedRef::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
  PyObject* types = ran ? PyDict_GetItemString(globals.get(), "types") : nullptr;
  return types != nullptr ? OwnedRef::borrow(types) : OwnedRef();
}

TEST(TypeName, IsTheInterpretersOwn) {
  OwnedRef types = types_made_by(R"(
import collections
class Outer:
    class Inner:
        pass
class Renamed:
    pass
Renamed.__name__ = "Given"
Renamed.__qualname__ = "Some.Given"
types = (int, collections.OrderedDict, type(iter(())), Outer.Inner, Renamed)
)");
  ASSERT_TRUE(types) << "the types could not be made";
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types.get()); ++i) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(types.get(), i));
    SCOPED_TRACE(type->tp_name);
    EXPECT_EQ(text_of(type_name(type)), text_of(OwnedRef::steal(PyType_GetName(type))));
    EXPECT_EQ(text_of(type_qualified_name(type)), text_of(OwnedRef::steal(PyType_GetQualName(type))));
  }
  EXPECT_EQ(text_of(type_qualified_name(reinterpret_cast<PyTypeObject*>(
                PyTuple_GET_ITEM(types.get(), 3)))),
            "Outer.Inner");
  EXPECT_EQ(text_of(type_name(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(types.get(), 1)))),
            "OrderedDict");
}

}  // namespace
}  // namespace velk
