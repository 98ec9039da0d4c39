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

// Each case as Python's "replace" decoder reads it: every maximal ill-formed
// subsequence becomes one U+FFFD, and the byte that ends one is read again.
struct Case {
  std::string_view bytes;
  std::string_view expected;
};

TEST(ReplaceIllFormedUtf8, HoldsEveryRangeEdge) {
  const Case cases[] = {
      // The first and last sequence of each range of leads and second bytes.
      {"\x7F", "\x7F"},
      {"\xC2\x80", "\xC2\x80"},
      {"\xDF\xBF", "\xDF\xBF"},
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"\xE0\xBF\xBF", "\xE0\xBF\xBF"},
      {"\xE1\x80\x80", "\xE1\x80\x80"},
      {"\xEC\xBF\xBF", "\xEC\xBF\xBF"},
      {"\xED\x80\x80", "\xED\x80\x80"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"\xEE\x80\x80", "\xEE\x80\x80"},
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"\xF0\xBF\xBF\xBF", "\xF0\xBF\xBF\xBF"},
      {"\xF1\x80\x80\x80", "\xF1\x80\x80\x80"},
      {"\xF3\xBF\xBF\xBF", "\xF3\xBF\xBF\xBF"},
      {"\xF4\x80\x80\x80", "\xF4\x80\x80\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // One step outside each of those ranges.
      {"\xC1\xBF", FFFD FFFD},
      {"\xC2\xC0", FFFD FFFD},
      {"\xDF\xC0", FFFD FFFD},
      {"\xE0\x9F\x80", FFFD FFFD FFFD},
      {"\xED\xA0\x80", FFFD FFFD FFFD},
      {"\xED\x9F\xC0", FFFD FFFD},
      {"\xE1\x80\xC0", FFFD FFFD},
      {"\xEF\xBF\xC0", FFFD FFFD},
      {"\xEE\x7F", FFFD "\x7F"},
      {"\xE2\x82\x7F", FFFD "\x7F"},
      {"\xC3\xA9\x80", "\xC3\xA9" FFFD},
      {"\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},
      {"\xF0\x90\x80\x7F", FFFD "\x7F"},
      {"\xF1\x80\x80\xC0", FFFD FFFD},
      {"\xF3\xBF\xBF\xC0", FFFD FFFD},
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"\xF5\x80", FFFD FFFD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaced(c.bytes), c.expected) << testing::PrintToString(std::string(c.bytes));
  }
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
