#pragma once
#include <Python.h>

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "boundary/fault.h"
#include "boundary/owned_ref.h"
#include "boundary/text.h"

namespace velk {

// How `object` (borrowed) is shown inside a message: its str() as UTF-8,
// lone surrogates shown as U+FFFD. When str() fails, that exception is
// reported as unraisable and the text is "<unprintable {type} object>", or
// "<unprintable object>" when not even the type's name can be had or shown
// (its str() failing is reported as unraisable too). Leaves no exception
// pending.
[[nodiscard]] Text object_text(PyObject* object);

// str(object), or null after its exception has been reported as unraisable:
// the first step of object_text.
[[nodiscard]] OwnedRef str_or_unraisable(PyObject* object);

// message_str for a `str` (from str_or_unraisable(object)) of more than one
// byte per character, or null: through the text's UTF-8.
[[nodiscard]] OwnedRef message_str_through_utf8(std::initializer_list<std::string_view> head,
                                                OwnedRef str, PyObject* object);

// A new str of the `head` parts (each a std::string_view or a literal),
// which are ASCII, followed by object_text of `object`: the message str that
// decoding that text would give. Raises the fault "Python API call failed"
// when the str cannot be made. Leaves no exception pending. In line, and
// with the parts as a pack, so that the sizes of literal parts are
// constants and their copies need no loop.
template <class... Head>
[[gnu::always_inline]] inline OwnedRef message_str(PyObject* object, const Head&... head) {
  OwnedRef str = str_or_unraisable(object);
  if (!str || PyUnicode_KIND(str.get()) != PyUnicode_1BYTE_KIND) [[unlikely]] {
    return message_str_through_utf8({std::string_view(head)...}, std::move(str), object);
  }
  // One byte per character (ASCII or Latin-1) leaves no room for a lone
  // surrogate, so these characters are the ones that the text's UTF-8 would
  // decode to: the message is made at once, in one allocation, as the
  // interpreter's own messages (all of them ASCII) always are, without a
  // copy as UTF-8 and the decoding of it.
  const std::size_t head_size = (std::string_view(head).size() + ...);
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str.get()));
  OwnedRef message = OwnedRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(head_size + length),
                                                   PyUnicode_MAX_CHAR_VALUE(str.get())));
  if (!message) raise_api_call_fault();
  Py_UCS1* out = PyUnicode_1BYTE_DATA(message.get());
  const auto append = [&out](std::string_view part) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  };
  (append(std::string_view(head)), ...);
  std::memcpy(out, PyUnicode_1BYTE_DATA(str.get()), length);
  return message;
}

}  // namespace velk
