// Turns the interpreter's pending exception into an Error, and a fault
// exception that comes back through Python code into a resumed fault.
#include "boundary/pending_error.h"

#include <cerrno>
#include <cstring>

#include "boundary/call_out.h"
#include "boundary/exception_fields.h"
#include "boundary/fault.h"
#include "boundary/fault_exception.h"
#include "boundary/standard_error.h"
#include "boundary/utf8_text.h"

namespace velk {
namespace {

constexpr std::string_view kResumptionBanner =
    "--- velk: resuming a native fault after fetching a fault exception from Python ---\n"
    "Python stack trace below:\n";

// Returns false when a signal's Python handler raised while the line waited
// for room, with the rest of the line dropped and that exception pending.
// A handler that returns lets the line go on, as the interpreter's own
// writes do.
bool write_banner_line(std::string_view line) {
  StandardErrorLock lock;
  int failure;
  while ((failure = write_standard_error(line, lock)) == EINTR) {
    lock.take_back();
    if (!run_signal_handlers()) return false;
  }
  lock.take_back();
  if (failure != 0) {
    Text text = make_text("failed printing to stderr: ");
    text += std::strerror(failure);
    raise_fault(text);
  }
  return true;
}

Error resume_fault_exception(OwnedRef exception) {
  Text text;
  if (OwnedRef str = OwnedRef::steal(call_out([&] { return PyObject_Str(exception.get()); }))) {
    text = str_to_utf8(str.get());
  } else {
    // Dropped without the fault rule: a __str__ that raises a fault
    // exception whose own __str__ raises one again would otherwise resume
    // without end.
    discard_pending_error();
    text = make_text("Unwrapped panic from Python code");
  }
  const std::size_t first_line = kResumptionBanner.find('\n') + 1;
  if (!write_banner_line(kResumptionBanner.substr(0, first_line)) ||
      !write_banner_line(kResumptionBanner.substr(first_line))) {
    // Like an os.write that Ctrl-C interrupts: the handler's exception is
    // the outcome, raised while the fault exception was being handled.
    OwnedRef interruption = OwnedRef::steal(PyErr_GetRaisedException());
    set_exception_context(interruption.get(), exception.release());
    return Error::object(std::move(interruption));
  }
  PyErr_SetRaisedException(exception.release());
  print_pending_exception_without_last_exc();
  resume_fault(std::move(text));
}

}  // namespace

Error take_pending_error() {
  Error error = take_pending_error_without_resumption();
  PyObject* const fault_type = existing_fault_exception_type();
  if (fault_type != nullptr && error.is_object() &&
      Py_TYPE(error.object()) == reinterpret_cast<PyTypeObject*>(fault_type)) {
    return resume_fault_exception(OwnedRef::steal(error.release_object()));
  }
  return error;
}

}  // namespace velk
