// Runs the unit tests inside an embedded interpreter, holding its lock, as
// the module's code always runs.
#include <Python.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  const int status = RUN_ALL_TESTS();
  Py_FinalizeEx();
  return status;
}
