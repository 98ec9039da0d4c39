#include <Python.h>

// #error cannot name the headers' version; the message pragma beside it can.
#define VELK_FOUND_HEADERS "found the headers of CPython " PY_VERSION
#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x03100000
#pragma message(VELK_FOUND_HEADERS)
#error "velk builds against CPython 3.13, 3.14 and 3.15 only"
#endif
#ifdef Py_GIL_DISABLED
#pragma message(VELK_FOUND_HEADERS ", free-threaded")
#error "velk needs the global interpreter lock: it does not build against a free-threaded CPython (3.13t to 3.15t)"
#endif
#undef VELK_FOUND_HEADERS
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
