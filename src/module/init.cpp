#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "velk builds against CPython 3.13 only"
#endif
#ifdef Py_GIL_DISABLED
#error "velk needs the global interpreter lock: it does not build against a free-threaded CPython (3.13t)"
#endif
#ifdef Py_LIMITED_API
#error "velk uses the full, version-specific C API"
#endif

#include "boundary/guarded_entry.h"
#include "boundary/import_path.h"
#include "module/module_record.h"

// The one symbol the shared library exports. Not noexcept, like every entry
// point: a thread that the interpreter ends at shutdown is unwound
// (abi::__forced_unwind), and noexcept would make that std::terminate.
// Flattened, so that guarded_entry's instantiation for it, which the
// optimiser may otherwise keep out of line among the other code, shares its
// import mark (tests/module/test_import_footprint.py fails without it in a
// RelWithDebInfo build).
PyMODINIT_FUNC VELK_IMPORT_PATH __attribute__((flatten)) PyInit_velk() {
  return velk::guarded_entry([] { return velk::get_or_create_module(velk::module_record); });
}
