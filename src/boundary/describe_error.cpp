/*
 * Turns an Error into text, choosing the form by its kind; only an existing exception object can
 * add a traceback. Each string asked of the interpreter has a fixed fallback, and the failure
 * behind it is discarded, so one unreadable part does not cost the rest of the description.
 */
#include "boundary/describe_error.h"

#include "boundary/call_out.h"
#include "boundary/exception_fields.h"
#include "boundary/owned_ref.h"
#include "boundary/type_name.h"
#include "boundary/utf8_text.h"

namespace velk {
namespace {

// str(object), or `fallback` when that fails.
void append_str(Text& text, PyObject* object, std::string_view fallback) {
  if (OwnedRef str = OwnedRef::steal(call_out([&] { return PyObject_Str(object); }))) {
    text += str_to_utf8(str.get());
  } else {
    discard_pending_error();
    text += fallback;
  }
}

void append_type_name(Text& text, PyTypeObject* type) {
  if (OwnedRef name = type_qualified_name(type)) {
    text += str_to_utf8(name.get());
  } else {
    discard_pending_error();
    text += "<unknown type>";
  }
}

void append_traceback(Text& text, PyObject* traceback) {
  text += " (traceback:";
  // A space leads the first entry and "; " each later one: "(traceback: File ..., in f; File ...,
  // in g)".
  const char* separator = " ";
  for (auto* entry = reinterpret_cast<PyTracebackObject*>(traceback); entry != nullptr;
       entry = entry->tb_next) {
    text += separator;
    separator = "; ";
    // Owns the code object for this iteration; code_object and the names read from it are borrowed
    // through it.
    OwnedRef code = OwnedRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(entry->tb_frame)));
    auto* code_object = reinterpret_cast<PyCodeObject*>(code.get());
    int line = entry->tb_lineno;
    // A negative tb_lineno means the line was not worked out yet, so it is derived from the
    // instruction offset.
    if (line < 0) line = PyCode_Addr2Line(code_object, entry->tb_lasti);
    text += "File \"";
    append_str(text, code_object->co_filename, "?");
    text += "\", line ";
    // Still negative when no line is known; the cast below would turn -1 into a huge number.
    if (line < 0) {
      text += '?';
    } else {
      append_decimal(text, static_cast<std::size_t>(line));
    }
    text += ", in ";
    append_str(text, code_object->co_name, "?");
  }
  text += ')';
}

}  // namespace

Text describe_error(const Error& error) {
  Text text;
  switch (error.kind()) {
    case Error::Kind::kObject: {
      PyObject* exception = error.object();
      append_type_name(text, Py_TYPE(exception));
      text += ": ";
      append_str(text, exception, "<unprintable value>");
      OwnedRef traceback = OwnedRef::steal(exception_traceback(exception));
      if (traceback && PyTraceBack_Check(traceback.get())) append_traceback(text, traceback.get());
      break;
    }
    case Error::Kind::kLazy:
      append_type_name(text, reinterpret_cast<PyTypeObject*>(error.type()));
      text += ": ";
      text += error.text();
      break;
    case Error::Kind::kFault:
      text += error.text();
      break;
  }
  return text;
}

}  // namespace velk
