#include "functions/uint32_conversion.h"

#include <Python.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "boundary/owned_ref.h"

namespace velk {
namespace {

OwnedRef int_of(const char* decimal) {
  return OwnedRef::steal(PyLong_FromString(decimal, nullptr, 10));
}

struct InLineCase {
  const char* decimal;
  bool in_line;
  std::uint32_t value;
};

// What the in-line read takes without the general path: every int of one
// digit or none (below 2**30), and two-digit ints below 2**32. The results
// of the general path are the same, so only this read tells the two apart.
class InLineIntRead : public testing::TestWithParam<InLineCase> {};

TEST_P(InLineIntRead, TakesSmallNonNegativeIntsAndLeavesTheRest) {
  const InLineCase& one = GetParam();
  OwnedRef number = int_of(one.decimal);
  ASSERT_NE(number.get(), nullptr);
  std::uint32_t out = 12345;
  EXPECT_EQ(int_to_uint32_in_line(number.get(), out), one.in_line);
  EXPECT_EQ(out, one.in_line ? one.value : 12345U) << "a refused int leaves `out` untouched";
}

INSTANTIATE_TEST_SUITE_P(
    Ints, InLineIntRead,
    testing::Values(InLineCase{"0", true, 0}, InLineCase{"1", true, 1},
                    InLineCase{"1073741823", true, (1U << 30) - 1},  // the largest one-digit int
                    InLineCase{"1073741824", true, 1U << 30}, InLineCase{"4294967295", true, 0xffffffffU},
                    InLineCase{"4294967296", false, 0}, InLineCase{"-1", false, 0},
                    InLineCase{"-1073741823", false, 0}, InLineCase{"18446744073709551616", false, 0}),
    [](const testing::TestParamInfo<InLineCase>& info) {
      // Never a bare number: CTest would show the case's bytes for one.
      std::string name = info.param.decimal;
      if (name.front() == '-') name.replace(0, 1, "minus");
      return "Int_" + name;
    });

TEST(InLineIntRead, TakesBoolsAndRefusesWhatIsNotAnInt) {
  std::uint32_t out = 7;
  EXPECT_TRUE(int_to_uint32_in_line(Py_True, out));
  EXPECT_EQ(out, 1U);
  EXPECT_TRUE(int_to_uint32_in_line(Py_False, out));
  EXPECT_EQ(out, 0U);
  OwnedRef real = OwnedRef::steal(PyFloat_FromDouble(1.0));
  out = 7;
  EXPECT_FALSE(int_to_uint32_in_line(real.get(), out));
  EXPECT_EQ(out, 7U);
}

}  // namespace
}  // namespace velk
