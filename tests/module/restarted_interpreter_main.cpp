// An embedding application that restarts the interpreter: runs argv[1] in a
// first main interpreter, finalizes it, then runs argv[2] in a second one
// that Py_Initialize starts afresh in the same process.
#include <Python.h>

namespace {

// 0 when `code` ran without an uncaught exception and the interpreter was
// finalized cleanly.
int run_in_new_interpreter(const char* code) {
  Py_InitializeEx(0);
  const int ran = PyRun_SimpleString(code);
  const int finalized = Py_FinalizeEx();
  if (ran != 0) return 1;
  return finalized != 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  for (int round = 1; round < argc; ++round) {
    if (int status = run_in_new_interpreter(argv[round]); status != 0) return status;
  }
  return 0;
}
