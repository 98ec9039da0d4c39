// The module's text type: a message joined from parts is allocated once, at
// its exact size, so that a huge part is never held in twice the room.
#include <Python.h>

#include <gtest/gtest.h>

#include <string>

#include "boundary/text.h"

namespace velk {
namespace {

TEST(JoinText, HoldsThePartsInOrderInExactlyTheirSize) {
  const std::string long_part(1000, 'x');
  const Text joined = join_text({"got '", long_part, "'"});
  EXPECT_EQ(std::string_view(joined), "got '" + long_part + "'");
  EXPECT_EQ(joined.capacity(), joined.size());
}

TEST(JoinText, OfNoPartsIsEmpty) { EXPECT_EQ(join_text({}), Text()); }

}  // namespace
}  // namespace velk
