// The module's gettext (src/link/untranslated_messages.cpp), linked as the
// module links it: the runtime's error texts come back as given.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

// The linker's --wrap=gettext option sends calls to gettext to this symbol, so the test declares
// it by hand with C linkage.
extern "C" char* __wrap_gettext(const char* message) noexcept;

namespace {

TEST(UntranslatedMessages, ReturnsTheTextItWasGiven) {
  for (const char* text : {"", "basic_string::append", "vector::_M_realloc_insert"}) {
    // Both sides are char pointers, so this compares addresses: an equal copy of the text would
    // fail.
    EXPECT_EQ(__wrap_gettext(text), text);
  }
}

TEST(UntranslatedMessages, TheRuntimesErrorsKeepTheirTexts) {
  std::string text = "abc";
  // Position 3, the size, would still give an empty string; 4 is the first that throws.
  try {
    (void)text.substr(4);
    FAIL() << "substr past the end did not throw";
  } catch (const std::out_of_range& error) {
    EXPECT_EQ(std::string(error.what()),
              "basic_string::substr: __pos (which is 4) > this->size() (which is 3)");
  }
  try {
    throw std::logic_error("x");
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "x");
  }
  try {
    // This libstdc++ helper passes its message through gettext before throwing, unlike the direct
    // throw above.
    std::__throw_length_error("basic_string::_M_create");
  } catch (const std::length_error& error) {
    EXPECT_STREQ(error.what(), "basic_string::_M_create");
  }
}

}  // namespace
