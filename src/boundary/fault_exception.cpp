#include "boundary/fault_exception.h"

#include "boundary/describe_error.h"
#include "boundary/fault.h"
#include "boundary/once_cell.h"
#include "boundary/error.h"

namespace velk {
namespace {

// The module part names no importable module on purpose: the type is
// reachable only through its instances.
constexpr char kName[] = "_velk_boundary.NativeFault";
constexpr char kDoc[] =
    "\n"
    "The exception raised when native code called from Python faults.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

constinit OnceCell fault_type_cell;

Result<OwnedRef> create_fault_exception_type() {
  OwnedRef base = OwnedRef::borrow(PyExc_BaseException);
  OwnedRef type = OwnedRef::steal(PyErr_NewExceptionWithDoc(kName, kDoc, base.get(), nullptr));
  base.reset();
  if (!type) {
    // The fault rule of the ordinary take would wait on this very cell.
    Error error = take_pending_error_without_resumption();
    Text text = make_text("Failed to initialize new exception type.: ");
    text += describe_error(error);
    raise_fault(text);
  }
  return type;
}

}  // namespace

PyObject* existing_fault_exception_type() noexcept { return fault_type_cell.get(); }

PyObject* fault_exception_type() {
  if (PyObject* type = fault_type_cell.get()) return type;
  return fault_type_cell.get_or_create(create_fault_exception_type).value();
}

}  // namespace velk
