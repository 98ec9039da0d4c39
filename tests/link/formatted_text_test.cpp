// The module's sprintf and snprintf (src/link/formatted_text.cpp), called by
// their defined names and checked against the C library's on the formats
// that the demangler and libbacktrace use and the directives it understands:
// the text, the result and where the text is cut and ended.
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
// The result is the length of the whole text without its end marker, even where `room` cuts it:
// INT_MIN by "%d" in a room of 5 leaves "-214" and returns 11.
int __wrap_snprintf(char* buffer, std::size_t room, const char* format, ...) noexcept;
// With no room to stop at, the caller's buffer must hold the text and its end marker. The macro
// below gives 64 bytes, so a format tested through it may make at most 63 characters.
int __wrap_sprintf(char* buffer, const char* format, ...) noexcept;
}

namespace {

// Both formatters into buffers of each room, as bytes up to the room (the
// bytes past the end marker stay as they were filled).
#define EXPECT_FORMATTED_AS_THE_C_LIBRARY(format, ...)                                      \
  do {                                                                                      \
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{5},          \
                                   std::size_t{64}}) {                                      \
      char ours[64];                                                                        \
      char theirs[64];                                                                      \
      std::memset(ours, '#', sizeof ours);                                                  \
      std::memset(theirs, '#', sizeof theirs);                                              \
      const int our_length = __wrap_snprintf(ours, room, format, __VA_ARGS__);              \
      const int their_length = std::snprintf(theirs, room, format, __VA_ARGS__);            \
      EXPECT_EQ(our_length, their_length) << format << " in " << room;                      \
      EXPECT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs))         \
          << format << " in " << room;                                                      \
    }                                                                                       \
    char ours[64];                                                                          \
    char theirs[64];                                                                        \
    std::memset(ours, 'o', sizeof ours);                                                    \
    std::memset(theirs, 't', sizeof theirs);                                                \
    EXPECT_EQ(__wrap_sprintf(ours, format, __VA_ARGS__), std::sprintf(theirs, format, __VA_ARGS__)); \
    EXPECT_STREQ(ours, theirs) << format;                                                   \
  } while (false)

// The sprintf buffers start with different fills, 'o' and 't', so a missing end marker shows up as
// a difference instead of matching by chance.
TEST(FormattedText, TheCallersFormatsAsTheCLibrarys) {
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%d", 0);
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%d", 42);
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%d", -7);
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%d", INT_MAX);
  // The magnitude of INT_MIN does not fit in an int, so negating the value before taking its
  // digits would overflow.
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%d", INT_MIN);
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%s in %s at %d", "invalid abbreviation code", ".debug_info", 1234);
  // Empty strings add nothing, but the text around them stays: " in  at -1", 10 characters.
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%s in %s at %d", "", "", -1);
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("/proc/%ld/object/a.out", 123456L);
}

TEST(FormattedText, EachUnderstoodDirectiveAsTheCLibrarys) {
  // 4000000000 is above INT_MAX; read as signed it would print as -294967296.
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%i|%u", -3, 4000000000U);
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%ld|%lu", LONG_MIN, ULONG_MAX);
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%lld|%llu", LLONG_MIN, ULLONG_MAX);
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("%zu", static_cast<std::size_t>(-1));
  // "%%" takes no argument, so "it" must still go to the "%s" after it: "100% of it".
  EXPECT_FORMATTED_AS_THE_C_LIBRARY("100%% of %s", "it");
}

// The expected texts are written out because the C library would format "%x" and "%5d", and a
// format that ends inside a directive is undefined for it.
TEST(FormattedText, CopiesADirectiveItDoesNotUnderstand) {
  char text[32];
  // The arguments 1 and 2 leave no trace: all 8 characters of the format come out as they are.
  EXPECT_EQ(__wrap_snprintf(text, sizeof text, "a%xb%5d%", 1, 2), 8);
  EXPECT_STREQ(text, "a%xb%5d%");
  // The format ends after the length modifier, so reading must stop at the end marker.
  EXPECT_EQ(__wrap_snprintf(text, sizeof text, "%l"), 2);
  EXPECT_STREQ(text, "%l");
}

TEST(FormattedText, MeasuresWithoutABuffer) {
  // A room of 0 allows a null buffer, as nothing is written; the result is still the full length,
  // 3 + 4 + 2 + 4 + 5 = 18.
  EXPECT_EQ(__wrap_snprintf(nullptr, 0, "%s in %s at %d", "abc", "de", 12345), 18);
}

}  // namespace
