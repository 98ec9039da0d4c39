#include "functions/object_text.h"

#include <cstring>

#include "boundary/call_out.h"
#include "boundary/fault.h"
#include "boundary/hand_over.h"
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

// object_text, once str(object) has been tried: `str` is its result, or
// null when it failed and has been reported.
Text shown_text(const OwnedRef& str, PyObject* object) {
  if (str) return str_to_utf8(str.get());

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

}  // namespace

Text object_text(PyObject* object) { return shown_text(str_or_unraisable(object), object); }

OwnedRef message_str(std::initializer_list<std::string_view> head, PyObject* object) {
  OwnedRef str = str_or_unraisable(object);
  if (str && PyUnicode_KIND(str.get()) == PyUnicode_1BYTE_KIND) {
    // One byte per character (ASCII or Latin-1) leaves no room for a lone
    // surrogate, so these characters are the ones that the text's UTF-8
    // would decode to: the message is made at once, in one allocation, as
    // the interpreter's own messages (all of them ASCII) always are, without
    // a copy as UTF-8 and the decoding of it.
    std::size_t head_size = 0;
    for (const std::string_view part : head) head_size += part.size();
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str.get()));
    OwnedRef message = OwnedRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(head_size + length),
                                                     PyUnicode_MAX_CHAR_VALUE(str.get())));
    if (!message) raise_api_call_fault();
    Py_UCS1* out = PyUnicode_1BYTE_DATA(message.get());
    for (const std::string_view part : head) {
      std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
    std::memcpy(out, PyUnicode_1BYTE_DATA(str.get()), length);
    return message;
  }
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
