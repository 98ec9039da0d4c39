#pragma once
#include <Python.h>

#include <initializer_list>
#include <string_view>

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

// A new str of the `head` parts, which are ASCII, followed by object_text
// of `object`: the message str that decoding that text would give, made
// straight from the characters of str(object) where they cannot hold a
// lone surrogate. Raises the fault "Python API call failed" when the str
// cannot be made. Leaves no exception pending.
[[nodiscard]] OwnedRef message_str(std::initializer_list<std::string_view> head, PyObject* object);

}  // namespace velk
