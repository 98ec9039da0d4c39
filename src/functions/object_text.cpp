#include "functions/object_text.h"

#include "boundary/call_out.h"
#include "boundary/hand_over.h"
#include "boundary/owned_ref.h"
#include "boundary/pending_error.h"
#include "boundary/utf8_text.h"

namespace velk {
namespace {

// str(object), or null after its exception has been reported as unraisable.
OwnedRef str_or_unraisable(PyObject* object) {
  OwnedRef str = OwnedRef::steal(call_out([&] { return PyObject_Str(object); }));
  if (!str) {
    // Made pending again only to be reported: PyErr_WriteUnraisable reports
    // and clears the current exception.
    hand_over_error(take_pending_error());
    report_pending_as_unraisable(object);
  }
  return str;
}

}  // namespace

Text object_text(PyObject* object) {
  if (OwnedRef str = str_or_unraisable(object)) return str_to_utf8(str.get());

  OwnedRef type_name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!type_name) {
    discard_pending_error();
    return make_text("<unprintable object>");
  }
  // The type's name is shown without a fallback of its own: it can be a str
  // subclass whose str() fails as well, and each fallback would name a type
  // again, without end.
  OwnedRef name_text = str_or_unraisable(type_name.get());
  if (!name_text) return make_text("<unprintable object>");
  Text text = make_text("<unprintable ");
  text += str_to_utf8(name_text.get());
  text += " object>";
  return text;
}

}  // namespace velk
