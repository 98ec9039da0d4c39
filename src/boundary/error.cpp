/*
 * Takes the pending exception off the thread as an Error, or makes a lazy SystemError.
 */
#include "boundary/error.h"

namespace velk {

Error take_pending_error_without_resumption() {
  OwnedRef exception = OwnedRef::steal(PyErr_GetRaisedException());
  if (!exception) return Error::lazy(PyExc_SystemError, kNoExceptionSet);
  return Error::object(std::move(exception));
}

}  // namespace velk
