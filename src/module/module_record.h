#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "boundary/error.h"
#include "boundary/once_cell.h"
#include "boundary/owned_ref.h"

namespace velk {

inline constexpr std::int64_t kNoInterpreter = -1;
// PYTHON_API_VERSION of CPython 3.13.
inline constexpr int kPythonApiVersion = 1013;

// Everything that decides which module is made, and the process's one module
// object once it is. Lives in writable static storage (the interpreter
// writes into the module definition) and is never freed or reset.
struct ModuleRecord {
  // The interpreter that claimed the module; kNoInterpreter until one does.
  std::atomic<std::int64_t> interpreter_id;
  // Set at the end of Py_FinalizeEx once an interpreter has claimed the
  // module: everything cached here then belongs to interpreters that have
  // ended, and a later one (a restarted main interpreter has id 0 again)
  // must not get it.
  std::atomic<bool> interpreters_ended;
  // The module object, kept for the rest of the process once made.
  OnceCell module_cache;
  PyModuleDef velk_module_def;
  // Fills a freshly created module (borrowed).
  Result<void> (*body)(PyObject* module);
};

extern ModuleRecord module_record;

// What PyInit_velk does: checks that the calling interpreter owns the module
// (the first one to ask claims it for good) and returns a new reference to
// the module object, creating it at most once per process. Another
// interpreter gets ImportError, and so does every interpreter once the one
// that claimed the module has been finalized. A claim is made only once a
// Py_AtExit function that marks that end is in place; when none can be
// registered, the import fails with ImportError and nothing is claimed.
[[nodiscard]] Result<OwnedRef> get_or_create_module(ModuleRecord& record);

// Puts the module's functions into a new module (borrowed), each under its
// __name__ and listed in __all__.
[[nodiscard]] Result<void> module_body(PyObject* module);

}  // namespace velk
