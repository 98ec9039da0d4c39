#include "functions/argument_error.h"

#include "boundary/hand_over.h"
#include "functions/object_text.h"

namespace velk {

Error remap_argument_error(std::string_view name, Error error) {
  Error original = exception_object(std::move(error));
  if (!original.is_object() ||
      Py_TYPE(original.object()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    return original;
  }
  // The original's text is a temporary, gone before the new exception is
  // made: a huge text is held twice at most.
  Error message = Error::lazy(PyExc_TypeError,
                              join_text({"argument '", name, "': ", object_text(original.object())}));
  Error remapped = exception_object(std::move(message));
  if (remapped.is_object()) {
    // Steals the cause reference; a null cause still sets __suppress_context__.
    PyException_SetCause(remapped.object(), PyException_GetCause(original.object()));
  }
  return remapped;
}

}  // namespace velk
