/*
 * Makes the str of each of two attribute names on first use and keeps it in that name's cell, so
 * that later calls return the same object without creating it again.
 */
#include "module/attribute_name.h"

#include "boundary/fault.h"
#include "boundary/import_path.h"

namespace velk {
namespace {

VELK_IMPORT_DATA constexpr char kAllText[] = "__all__";
VELK_IMPORT_DATA constexpr char kNameText[] = "__name__";

}  // namespace

constinit AttributeName all_attribute_name{kAllText, {}};
constinit AttributeName name_attribute_name{kNameText, {}};

VELK_IMPORT_PATH PyObject* attribute_name(AttributeName& name) {
  // Once the cell is filled, the creating path is skipped.
  if (PyObject* made = name.cell.get()) return made;
  return name.cell
      .get_or_create([&]() -> Result<OwnedRef> {
        PyObject* str =
            PyUnicode_FromStringAndSize(name.text.data(), static_cast<Py_ssize_t>(name.text.size()));
        if (str == nullptr) raise_api_call_fault();
        return OwnedRef::steal(str);
      })
      .value();
}

}  // namespace velk
