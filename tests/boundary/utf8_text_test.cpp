#include <Python.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "boundary/utf8_text.h"

namespace velk {
namespace {

std::string replaced(std::string_view bytes) {
  Text text = replace_ill_formed_utf8(bytes);
  return std::string(text.data(), text.size());
}

#define FFFD "\xEF\xBF\xBD"

TEST(ReplaceIllFormedUtf8, KeepsWellFormedText) {
  EXPECT_EQ(replaced("abc"), "abc");
  EXPECT_EQ(replaced("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(ReplaceIllFormedUtf8, ReplacesEachMaximalSubpart) {
  // A surrogate as "surrogatepass" encodes it: ED is a valid lead, A0 is not a
  // valid second byte after it, so each of the three bytes is its own subpart.
  EXPECT_EQ(replaced("\xED\xB3\xBF"), FFFD FFFD FFFD);
  // A truncated sequence is one subpart.
  EXPECT_EQ(replaced("a\xE2\x82z"), "a" FFFD "z");
  EXPECT_EQ(replaced("\xF0\x9F\x98"), FFFD);
  // Bytes that can never start a sequence.
  EXPECT_EQ(replaced("\xC0\xAF"), FFFD FFFD);
  EXPECT_EQ(replaced("\xFF"), FFFD);
  EXPECT_EQ(replaced("\xF4\x90\x80\x80"), FFFD FFFD FFFD FFFD);
}

TEST(StrToUtf8, ReplacesLoneSurrogatesAndLeavesNothingPending) {
  PyObject* with_surrogate = PyUnicode_DecodeUTF8("x\xED\xB3\xBFy", 5, "surrogatepass");
  ASSERT_NE(with_surrogate, nullptr);
  Text text = str_to_utf8(with_surrogate);
  EXPECT_EQ(std::string(text.data(), text.size()),
            "x" FFFD FFFD FFFD "y");
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  Py_DECREF(with_surrogate);
}

}  // namespace
}  // namespace velk
