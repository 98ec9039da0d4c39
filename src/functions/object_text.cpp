#include "functions/object_text.h"

#include "boundary/hand_over.h"
#include "boundary/owned_ref.h"
#include "boundary/pending_error.h"
#include "boundary/utf8_text.h"

namespace velk {

Text object_text(PyObject* object) {
  if (OwnedRef str = OwnedRef::steal(PyObject_Str(object))) return str_to_utf8(str.get());

  // Made pending again only to be reported: PyErr_WriteUnraisable reports
  // and clears the current exception.
  hand_over_error(take_pending_error());
  PyErr_WriteUnraisable(object);
  OwnedRef type_name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!type_name) {
    (void)take_pending_error();
    return make_text("<unprintable object>");
  }
  Text text = make_text("<unprintable ");
  text += object_text(type_name.get());
  text += " object>";
  return text;
}

}  // namespace velk
