#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlark {
namespace {

TEST(Utf8Test, LengthOfTheSequenceAtTheStart) {
  struct Case {
    std::string text;
    size_t length;
  } cases[] = {
      {"a", 0},                      // ASCII is not a multi-byte sequence
      {"\x80", 0},                   // stray continuation byte
      {"\xc3\xa9", 2},               // é
      {"\xe2\x82\xac", 3},           // €
      {"\xf0\x9f\x98\x80", 4},       // U+1F600
      {"\xf4\x8f\xbf\xbf", 4},       // U+10FFFF, the last code point
      {"\xc3", 0},                   // cut short
      {"\xe2\x82", 0},               // cut short
      {"\xe2\x82" "a", 0},           // not a continuation byte
      {"\xc0\x80", 0},               // overlong NUL
      {"\xc1\xbf", 0},               // overlong
      {"\xe0\x9f\xbf", 0},           // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0},       // overlong four-byte form
      {"\xed\xa0\x80", 0},           // surrogate U+D800
      {"\xf4\x90\x80\x80", 0},       // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},       // lead byte never used
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length) << ::testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, LooksOnlyFromTheGivenPosition) {
  const std::string text = "x\xc3\xa9\xc3";
  EXPECT_EQ(Utf8SequenceLength(text, 1), 2u);
  EXPECT_EQ(Utf8SequenceLength(text, 3), 0u) << "the last byte's sequence runs past the end";
}

}  // namespace
}  // namespace quenlark
