// The description of an error inside a fault's text, for the kinds of
// error and the traceback lines that the interpreter's own failures never
// produce: a lazy error, a fault, and lines that are 0 or unknown.
#include <Python.h>

#include <gtest/gtest.h>

#include <string>

#include "boundary/describe_error.h"
#include "boundary/owned_ref.h"

namespace velk {
namespace {

std::string described(const Error& error) {
  const Text text = describe_error(error);
  return std::string(text.data(), text.size());
}

// Runs `source` as a module named by the file "<velk test>" and returns a
// new reference to its global `result`, or null.
OwnedRef result_of(const char* source) {
  OwnedRef code = OwnedRef::steal(Py_CompileString(source, "<velk test>", Py_file_input));
  if (!code) return {};
  OwnedRef globals = OwnedRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
    return {};
  }
  OwnedRef ran = OwnedRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return {};
  PyObject* result = PyDict_GetItemString(globals.get(), "result");
  return result != nullptr ? OwnedRef::borrow(result) : OwnedRef();
}

TEST(DescribeError, LazyErrorShowsItsTypeAndText) {
  EXPECT_EQ(described(Error::lazy(PyExc_SystemError, "error return without exception set")),
            "SystemError: error return without exception set");
}

TEST(DescribeError, FaultShowsItsTextAlone) {
  EXPECT_EQ(described(Error::fault(make_text("it broke"))), "it broke");
}

TEST(DescribeError, TracebackLinesThatAreZeroOrUnknownAreShownAsSuch) {
  // The outer entry states line 0 itself, at an instruction of a later
  // line; the inner one leaves its line to the code, which has no line
  // table.
  OwnedRef exception = result_of(R"(
import sys, types

def lineless():
    return sys._getframe()

lineless.__code__ = lineless.__code__.replace(co_linetable=b"")
inner = types.TracebackType(None, lineless(), 0, -1)
result = ValueError("bad")
here = sys._getframe()
result.__traceback__ = types.TracebackType(inner, here, here.f_lasti, 0)
)");
  if (!exception) PyErr_Print();
  ASSERT_TRUE(exception);
  EXPECT_EQ(described(Error::object(std::move(exception))),
            "ValueError: bad (traceback: File \"<velk test>\", line 0, in <module>; "
            "File \"<velk test>\", line ?, in lineless)");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace velk
