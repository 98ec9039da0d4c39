#include "functions/uint32_conversion.h"

#include "boundary/pending_error.h"

namespace velk {

Result<std::uint32_t> int_to_uint32_in_general(PyObject* value) {
  const unsigned long long wide = PyLong_AsUnsignedLongLong(value);
  // All ones is both the failure marker and a real value; only a pending
  // exception tells them apart.
  if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return take_pending_error();
  }
  if (wide >> 32 != 0) return Error::lazy(PyExc_OverflowError, kOutOfRange);
  return static_cast<std::uint32_t>(wide);
}

}  // namespace velk
