// The decimal writer: the number of digits that a value takes, and the
// digits written just before a given end, at every change of length and at
// the largest value of each width.
#include <Python.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "boundary/decimal.h"

namespace velk {
namespace {

template <class T>
void expect_digits(T value) {
  const std::string expected = std::to_string(value);
  EXPECT_EQ(decimal_size(value), expected.size()) << expected;
  unsigned char out[kMaxDigits<T> + 1] = {};
  unsigned char* const end = out + expected.size();
  EXPECT_EQ(write_decimal_before(value, end), out) << expected;
  EXPECT_EQ(std::string(out, end), expected);
  char buffer[kMaxDigits<T>];
  EXPECT_EQ(write_decimal(value, buffer), expected);
}

TEST(Decimal, EveryChangeOfLengthOf32Bits) {
  for (std::uint64_t power = 1; power <= std::numeric_limits<std::uint32_t>::max(); power *= 10) {
    expect_digits(static_cast<std::uint32_t>(power));
    expect_digits(static_cast<std::uint32_t>(power - 1));
  }
  expect_digits(std::numeric_limits<std::uint32_t>::max());
}

TEST(Decimal, TheLargestValueOfEachWidth) {
  expect_digits(std::numeric_limits<std::uint8_t>::max());
  expect_digits(std::numeric_limits<std::uint16_t>::max());
  expect_digits(std::numeric_limits<std::uint64_t>::max());
  expect_digits(std::uint64_t{10'000'000'000'000'000'000u});
  expect_digits(std::uint64_t{9'999'999'999'999'999'999u});
  expect_digits(std::uint8_t{100});
}

}  // namespace
}  // namespace velk
