/*
 * Checks that bytes become two hex digits each, in lower case unless asked otherwise, for binary
 * input and text alike. The samples include 0x00, 0x7f, 0x80 and 0xff, where a missing leading
 * zero or a signed char would show.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlark {
namespace {

TEST(HexTest, EncodesEveryByteInEitherCase) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string lower;
    std::string upper;
  } cases[] = {
      {{}, "", ""},
      {{0x00}, "00", "00"},
      {{0x0f, 0xf0}, "0ff0", "0FF0"},
      {{0x7f, 0x80, 0xff}, "7f80ff", "7F80FF"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef", "0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.lower) << c.lower;
    EXPECT_EQ(HexEncode(c.bytes, HexCase::kUpper), c.upper) << c.lower;
    const std::string text(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(HexEncode(text), c.lower) << "as text: " << c.lower;
    EXPECT_EQ(HexEncode(text, HexCase::kUpper), c.upper) << "as text: " << c.lower;
  }
}

TEST(HexTest, TextKeepsNulAndHighBytes) {
  // The explicit length of 3 is needed because the string would otherwise end at the NUL. The
  // bytes 61, 00 and fe must all appear.
  EXPECT_EQ(HexEncode(std::string("a\0\xfe", 3)), "6100fe");
}

TEST(HexTest, AppendAddsTwoDigitsAfterWhatIsThere) {
  std::string out = "%";
  AppendHexByte(out, 0x2f, HexCase::kUpper);
  // No case is given, so the digits are lower, and the text already there is kept.
  AppendHexByte(out, 0xc3);
  EXPECT_EQ(out, "%2Fc3");
}

}  // namespace
}  // namespace quenlark
