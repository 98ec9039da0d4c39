#include "functions/object_text.h"

#include "boundary/call_out.h"
#include "boundary/hand_over.h"
#include "boundary/pending_error.h"
#include "boundary/type_name.h"
#include "boundary/utf8_text.h"

namespace velk {
namespace {

// object_text, once str(object) has been tried: `str` is its result, or
// null when it failed and has been reported.
Text shown_text(const OwnedRef& str, PyObject* object) {
  if (str) return str_to_utf8(str.get());

  OwnedRef name = type_name(Py_TYPE(object));
  if (!name) {
    discard_pending_error();
    return make_text("<unprintable object>");
  }
  // The type's name is shown without a fallback of its own: it can be a str
  // subclass whose str() fails as well, and each fallback would name a type
  // again, without end.
  OwnedRef name_text = str_or_unraisable(name.get());
  if (!name_text) return make_text("<unprintable object>");
  Text text = make_text("<unprintable ");
  text += str_to_utf8(name_text.get());
  text += " object>";
  return text;
}

}  // namespace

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

Text object_text(PyObject* object) { return shown_text(str_or_unraisable(object), object); }

OwnedRef message_str_through_utf8(std::initializer_list<std::string_view> head, OwnedRef str,
                                  PyObject* object) {
  Text text;
  {
    // The shown text is a temporary, gone before the str is made: a huge
    // text is held twice at most.
    const Text shown = shown_text(str, object);
    str.reset();
    std::size_t size = shown.size();
    for (const std::string_view part : head) size += part.size();
    text.reserve(size);
    for (const std::string_view part : head) text += part;
    text += shown;
  }
  OwnedRef message = OwnedRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) raise_api_call_fault();
  return message;
}

}  // namespace velk
