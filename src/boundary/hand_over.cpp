#include "boundary/hand_over.h"

#include <string_view>

#include "boundary/call_out.h"
#include "boundary/exception_fields.h"
#include "boundary/fault.h"
#include "boundary/fault_exception.h"
#include "boundary/interpreter_lock.h"
#include "boundary/pending_error.h"

namespace velk {
namespace {

OwnedRef make_str(const Text& text) {
  OwnedRef str = OwnedRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!str) raise_api_call_fault();
  return str;
}

}  // namespace

void hand_over_error(Error&& error) {
  OwnedRef interruption;
  OwnedRef type;
  OwnedRef value;
  switch (error.kind()) {
    case Error::Kind::kObject:
      PyErr_SetRaisedException(error.release_object());
      return;
    case Error::Kind::kLazy:
      type = OwnedRef::borrow(error.type());
      value = error.object() != nullptr ? OwnedRef::steal(error.release_object())
                                        : make_str(error.text());
      break;
    case Error::Kind::kFault: {
      interruption = OwnedRef::steal(error.release_object());
      type = OwnedRef::borrow(fault_exception_type());
      OwnedRef text = make_str(error.text());
      value = OwnedRef::steal(PyTuple_New(1));
      if (!value) raise_api_call_fault();
      PyTuple_SET_ITEM(value.get(), 0, text.release());
      break;
    }
  }
  if (PyExceptionClass_Check(type.get())) {
    // Makes the exception by calling its type, whose __init__ a program can
    // replace on the fault exception type.
    call_out([&] { PyErr_SetObject(type.get(), value.get()); });
  } else {
    // What PyErr_SetString does, with functions that are bound anyway.
    constexpr std::string_view kNotAnException = "exceptions must derive from BaseException";
    if (OwnedRef message = OwnedRef::steal(PyUnicode_FromStringAndSize(
            kNotAnException.data(), static_cast<Py_ssize_t>(kNotAnException.size())))) {
      PyErr_SetObject(PyExc_TypeError, message.get());
    }
  }
  if (interruption) {
    // As if the handler had raised it while the fault exception was handled.
    set_exception_context(interruption.get(), PyErr_GetRaisedException());
    PyErr_SetRaisedException(interruption.release());
  }
}

Error exception_object(Error&& error) {
  if (error.kind() == Error::Kind::kObject) return std::move(error);
  bool finalizing = false;
  {
    // Other Python threads may run here. The lock comes back on this
    // thread's own state, before anything can fault, so that every fault
    // below unwinds with the lock held, as the caller expects.
    LockGivenUp given_up;
    finalizing = Py_IsInitialized() && Py_IsFinalizing();
  }
  if (finalizing) raise_fault("Cannot attach to the Python interpreter while it is finalizing.");
  hand_over_error(std::move(error));
  return take_pending_error();
}

}  // namespace velk
