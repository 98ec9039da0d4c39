// The module's own string and memory functions (src/link/string_functions.cpp),
// called by their defined names and checked against the C library's on the
// same inputs: the sign of a comparison, lengths within and beyond a limit,
// the last match and the terminator, and copies that overlap either way.
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
std::size_t __wrap_strlen(const char* text);
std::size_t __wrap_strnlen(const char* text, std::size_t limit);
int __wrap_strcmp(const char* left, const char* right);
int __wrap_strncmp(const char* left, const char* right, std::size_t limit);
char* __wrap_strrchr(const char* text, int wanted);
int __wrap_memcmp(const void* left, const void* right, std::size_t size);
void* __wrap_memset(void* target, int value, std::size_t size);
void* __wrap_memmove(void* target, const void* source, std::size_t size);
}

namespace {

int sign(int value) { return (value > 0) - (value < 0); }

// Texts whose comparisons differ in the first, a middle and the last place,
// by length only, and by a byte above 0x7f, which compares as unsigned.
const char* const texts[] = {"", "a", "ab", "abc", "abd", "b", "\xff", "a\xff", "ab\x01", "abc\0x"};

TEST(StringFunctions, LengthsAsTheCLibrarys) {
  for (const char* text : texts) {
    EXPECT_EQ(__wrap_strlen(text), std::strlen(text)) << text;
    for (std::size_t limit = 0; limit < 5; ++limit) {
      EXPECT_EQ(__wrap_strnlen(text, limit), ::strnlen(text, limit)) << text << ' ' << limit;
    }
  }
}

TEST(StringFunctions, ComparisonsAsTheCLibrarys) {
  for (const char* left : texts) {
    for (const char* right : texts) {
      EXPECT_EQ(sign(__wrap_strcmp(left, right)), sign(std::strcmp(left, right))) << left << '|' << right;
      for (std::size_t limit = 0; limit < 5; ++limit) {
        EXPECT_EQ(sign(__wrap_strncmp(left, right, limit)), sign(std::strncmp(left, right, limit)))
            << left << '|' << right << ' ' << limit;
        EXPECT_EQ(sign(__wrap_memcmp(left, right, limit)), sign(std::memcmp(left, right, limit)))
            << left << '|' << right << ' ' << limit;
      }
    }
  }
}

TEST(StringFunctions, LastMatchIncludingTheTerminator) {
  const char* path = "/usr/lib/debug/x.debug";
  EXPECT_EQ(__wrap_strrchr(path, '/'), path + 14);
  EXPECT_EQ(__wrap_strrchr(path, '.'), path + 16);
  EXPECT_EQ(__wrap_strrchr(path, 'q'), nullptr);
  EXPECT_EQ(__wrap_strrchr(path, '\0'), path + std::strlen(path));
  EXPECT_EQ(__wrap_strrchr("", '/'), nullptr);
  const char high[] = "a\xff" "b\xff";
  EXPECT_EQ(__wrap_strrchr(high, 0xff), high + 3);
}

TEST(StringFunctions, SetAndMoveEitherWay) {
  char buffer[16] = "0123456789";
  EXPECT_EQ(__wrap_memset(buffer + 2, 0x178, 3), buffer + 2);  // as unsigned char: 'x'
  EXPECT_EQ(std::string(buffer), "01xxx56789");
  EXPECT_EQ(__wrap_memset(buffer, 'q', 0), buffer);
  EXPECT_EQ(std::string(buffer), "01xxx56789");

  char forward[16] = "0123456789";
  EXPECT_EQ(__wrap_memmove(forward + 2, forward, 6), forward + 2);
  EXPECT_EQ(std::string(forward), "0101234589");
  char backward[16] = "0123456789";
  EXPECT_EQ(__wrap_memmove(backward, backward + 2, 6), backward);
  EXPECT_EQ(std::string(backward), "2345676789");
  char apart[16] = "abcdef";
  __wrap_memmove(apart, apart, 6);
  __wrap_memmove(apart + 8, apart, 0);
  EXPECT_EQ(std::string(apart), "abcdef");
}

}  // namespace
