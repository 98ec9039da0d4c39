// The module's two attribute names: interned, so that every lookup with one
// finds the interpreter's own str by identity, and made once per process.
#include <Python.h>

#include <gtest/gtest.h>

#include <string_view>

#include "module/interned_name.h"

namespace velk {
namespace {

TEST(InternedName, IsTheInterpretersOwnStrAndMadeOnce) {
  for (InternedName* name : {&all_attribute_name, &name_attribute_name}) {
    PyObject* made = interned_name(*name);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(PyUnicode_CHECK_INTERNED(made)) << name->text;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(made, &size);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string_view(text, static_cast<std::size_t>(size)), name->text);
    PyObject* interned = PyUnicode_InternFromString(text);
    EXPECT_EQ(made, interned);
    Py_XDECREF(interned);
    EXPECT_EQ(interned_name(*name), made);
  }
}

}  // namespace
}  // namespace velk
