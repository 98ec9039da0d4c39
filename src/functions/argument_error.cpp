#include "functions/argument_error.h"

#include "boundary/exception_fields.h"
#include "boundary/hand_over.h"
#include "functions/object_text.h"

namespace velk {

Error remap_argument_error(std::string_view name, Error&& error) {
  // Most conversion errors are objects already (what __index__ raised):
  // those are looked at where they are.
  if (!error.is_object()) error = exception_object(std::move(error));
  if (!error.is_object() ||
      Py_TYPE(error.object()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    return std::move(error);
  }
  Error remapped = exception_object(
      Error::lazy(PyExc_TypeError, message_str(error.object(), "argument '", name, "': ")));
  if (remapped.is_object()) {
    // Steals the cause reference; a null cause still sets __suppress_context__.
    set_exception_cause(remapped.object(), exception_cause(error.object()));
  }
  return remapped;
}

}  // namespace velk
