#include "functions/sum_as_string.h"

#include "boundary/fault.h"
#include "boundary/guarded_entry.h"
#include "functions/argument_error.h"
#include "functions/uint32_conversion.h"

namespace velk {

PyMethodDef sum_as_string_def = {
    "sum_as_string",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sum_as_string_fastcall)),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.",
};

std::string_view write_decimal(std::uint32_t value, char (&buffer)[kMaxDigits]) noexcept {
  char* const end = buffer + kMaxDigits;
  char* first = end;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return std::string_view(first, static_cast<std::size_t>(end - first));
}

Result<OwnedRef> sum_as_string(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[kSumSlotCount] = {nullptr, nullptr};
  if (Result<void> bound = bind_fastcall_arguments(sum_as_string_arguments, args, nargs,
                                                   kwnames, slots, kSumSlotCount);
      !bound.ok()) {
    return std::move(bound).error();
  }
  Result<std::uint32_t> a = object_to_uint32(slots[0]);
  if (!a.ok()) return remap_argument_error("a", std::move(a).error());
  Result<std::uint32_t> b = object_to_uint32(slots[1]);
  if (!b.ok()) return remap_argument_error("b", std::move(b).error());

  // Unsigned arithmetic drops the carry out of bit 31: the sum modulo 2**32.
  const std::uint32_t sum = a.value() + b.value();
  char buffer[kMaxDigits];
  const std::string_view digits = write_decimal(sum, buffer);
  PyObject* text =
      PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size()));
  if (text == nullptr) {
    PyErr_Print();
    raise_fault("Python API call failed");
  }
  return OwnedRef::steal(text);
}

}  // namespace velk

extern "C" PyObject* sum_as_string_fastcall(PyObject* /*self*/, PyObject* const* args,
                                            Py_ssize_t nargs, PyObject* kwnames) {
  return velk::guarded_entry([&] { return velk::sum_as_string(args, nargs, kwnames); });
}
