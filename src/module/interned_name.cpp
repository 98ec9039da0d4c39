// Making and interning the module's two attribute names, once per process.

#include "module/interned_name.h"

#include "boundary/fault.h"
#include "boundary/import_path.h"

namespace velk {
namespace {

VELK_IMPORT_DATA constexpr char kAllText[] = "__all__";
VELK_IMPORT_DATA constexpr char kNameText[] = "__name__";

}  // namespace

constinit InternedName all_attribute_name{kAllText, {}};
constinit InternedName name_attribute_name{kNameText, {}};

VELK_IMPORT_PATH PyObject* interned_name(InternedName& name) {
  if (PyObject* made = name.cell.get()) return made;
  return name.cell
      .get_or_create([&]() -> Result<OwnedRef> {
        PyObject* str =
            PyUnicode_FromStringAndSize(name.text.data(), static_cast<Py_ssize_t>(name.text.size()));
        if (str == nullptr) raise_api_call_fault();
        // Every lookup with the name then finds the interpreter's own str by
        // identity. Interning cannot fail: where the interpreter has no room
        // to record it, the str stays as made.
        PyUnicode_InternInPlace(&str);
        return OwnedRef::steal(str);
      })
      .value();
}

}  // namespace velk
