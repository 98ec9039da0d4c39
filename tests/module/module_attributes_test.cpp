// The module's __all__ and attributes as the init function fills them: the
// list found or made, what another kind of __all__ gives, and a name that
// stays listed when its attribute cannot be set.
#include <Python.h>

#include <gtest/gtest.h>

#include "module/module_attributes.h"

namespace velk {
namespace {

OwnedRef new_module() { return OwnedRef::steal(PyModule_New("velk_test_module")); }

// Borrowed; null where the module has no __all__.
PyObject* all_of(PyObject* module) { return PyDict_GetItemString(PyModule_GetDict(module), "__all__"); }

TEST(ModuleAllList, IsMadeEmptyAndSetWhereTheModuleHasNone) {
  OwnedRef module = new_module();
  Result<OwnedRef> list = module_all_list(module.get());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(PyList_CheckExact(list.value().get()));
  EXPECT_EQ(PyList_GET_SIZE(list.value().get()), 0);
  EXPECT_EQ(all_of(module.get()), list.value().get());
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(ModuleAllList, IsTheModulesOwnWhereItHasOne) {
  OwnedRef module = new_module();
  OwnedRef existing = OwnedRef::steal(PyList_New(0));
  ASSERT_EQ(PyObject_SetAttrString(module.get(), "__all__", existing.get()), 0);
  Result<OwnedRef> list = module_all_list(module.get());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().get(), existing.get());
  EXPECT_EQ(all_of(module.get()), existing.get());
}

TEST(ModuleAllList, OfAnotherTypeIsATypeError) {
  OwnedRef module = new_module();
  OwnedRef tuple = OwnedRef::steal(PyTuple_New(0));
  ASSERT_EQ(PyObject_SetAttrString(module.get(), "__all__", tuple.get()), 0);
  Result<OwnedRef> list = module_all_list(module.get());
  ASSERT_FALSE(list.ok());
  const Error& error = list.error();
  EXPECT_EQ(error.kind(), Error::Kind::kLazy);
  EXPECT_EQ(error.type(), PyExc_TypeError);
  EXPECT_EQ(error.text(), make_text("'tuple' object cannot be cast as 'list'"));
  EXPECT_EQ(all_of(module.get()), tuple.get());
}

TEST(AddToModule, ListsTheNameAndSetsTheAttribute) {
  OwnedRef module = new_module();
  OwnedRef name = OwnedRef::steal(PyUnicode_FromString("answer"));
  OwnedRef value = OwnedRef::steal(PyLong_FromLong(42));
  ASSERT_TRUE(add_to_module(module.get(), name.get(), value.get()).ok());
  PyObject* all = all_of(module.get());
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(PyList_GET_SIZE(all), 1);
  EXPECT_EQ(PyList_GET_ITEM(all, 0), name.get());
  EXPECT_EQ(PyDict_GetItemString(PyModule_GetDict(module.get()), "answer"), value.get());
}

TEST(AddToModule, KeepsTheNameListedWhenTheAttributeCannotBeSet) {
  // An attribute name that is not a str cannot be set.
  OwnedRef module = new_module();
  OwnedRef name = OwnedRef::steal(PyLong_FromLong(7));
  Result<void> added = add_to_module(module.get(), name.get(), Py_None);
  ASSERT_FALSE(added.ok());
  ASSERT_TRUE(added.error().is_object());
  EXPECT_EQ(Py_TYPE(added.error().object()), reinterpret_cast<PyTypeObject*>(PyExc_TypeError));
  EXPECT_FALSE(PyErr_Occurred());
  PyObject* all = all_of(module.get());
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(PyList_GET_SIZE(all), 1);
  EXPECT_EQ(PyList_GET_ITEM(all, 0), name.get());
}

}  // namespace
}  // namespace velk
