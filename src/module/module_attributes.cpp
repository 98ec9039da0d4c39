/*
 * Attaches functions to a module. A function made here gets its __module__ from the module; adding
 * it reads its __name__, appends that to __all__, found or created on demand, and then sets the
 * attribute. Most Python errors come back in the Result, but a failed append or list allocation
 * raises a fault.
 */
#include "module/module_attributes.h"

#include "boundary/call_out.h"
#include "boundary/describe_error.h"
#include "boundary/fault.h"
#include "boundary/import_path.h"
#include "boundary/pending_error.h"
#include "boundary/type_name.h"
#include "boundary/utf8_text.h"
#include "module/interned_name.h"

namespace velk {
namespace {

// TypeError "'{qualified type name}' object cannot be cast as '{target}'".
Error cannot_cast(PyObject* object, std::string_view target) {
  Text message = make_text("'");
  if (OwnedRef name = type_qualified_name(Py_TYPE(object))) {
    message += str_to_utf8(name.get());
  } else {
    // The failed look-up's exception is dropped, so that the TypeError built here is the one
    // reported.
    discard_pending_error();
    message += "<failed to extract type name>";
  }
  message += "' object cannot be cast as '";
  message += target;
  message += '\'';
  return Error::lazy(PyExc_TypeError, std::move(message));
}

}  // namespace

VELK_IMPORT_PATH Result<OwnedRef> make_module_function(PyMethodDef* method_record, PyObject* module) {
  OwnedRef name = OwnedRef::steal(PyModule_GetNameObject(module));
  if (!name) return take_pending_error();
  OwnedRef function = OwnedRef::steal(PyCMethod_New(method_record, module, name.get(), nullptr));
  // The function holds its own reference to the name, as its __module__.
  name.reset();
  if (!function) return take_pending_error();
  return function;
}

VELK_IMPORT_PATH Result<void> add_function_to_module(PyObject* module, OwnedRef function) {
  OwnedRef name =
      OwnedRef::steal(PyObject_GetAttr(function.get(), interned_name(name_attribute_name)));
  if (!name) return take_pending_error();
  if (!PyUnicode_Check(name.get())) return cannot_cast(name.get(), "str");
  return add_to_module(module, name.get(), function.get());
}

VELK_IMPORT_PATH Result<void> add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  Result<OwnedRef> list = module_all_list(module);
  if (!list.ok()) return std::move(list).error();
  if (PyList_Append(list.value().get(), name) == -1) {
    // Takes the exception out of the interpreter first, so that its description can go into the
    // fault's text.
    Error error = take_pending_error();
    Text text = make_text("could not append __name__ to __all__: ");
    text += describe_error(error);
    raise_fault(text);
  }
  list.value().reset();
  if (PyObject_SetAttr(module, name, value) == -1) return take_pending_error();
  return {};
}

VELK_IMPORT_PATH Result<OwnedRef> module_all_list(PyObject* module) {
  PyObject* all_name = interned_name(all_attribute_name);
  PyObject* found = nullptr;
  // The optional look finds a missing __all__ without raising and dropping
  // an AttributeError, as a plain look at a new module would.
  const int present = PyObject_GetOptionalAttr(module, all_name, &found);
  // -1 is an error, 1 puts a new reference in found, and 0 means no such attribute; only 0 goes on
  // to make a list.
  if (present < 0) return take_pending_error();
  if (present > 0) {
    OwnedRef all = OwnedRef::steal(found);
    if (PyList_Check(all.get())) return all;
    return cannot_cast(all.get(), "list");
  }
  OwnedRef list = OwnedRef::steal(PyList_New(0));
  if (!list) raise_api_call_fault();
  // The module refers to this same list, so a name appended through the returned reference shows
  // in __all__.
  if (PyObject_SetAttr(module, all_name, list.get()) == -1) return take_pending_error();
  return list;
}

}  // namespace velk
