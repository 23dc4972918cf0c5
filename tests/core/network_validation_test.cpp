#include "core/network_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlark {
namespace {

TEST(NetworkValidation, QuotesOutsideTextSafely) {
  EXPECT_EQ(QuoteText("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")");
  EXPECT_EQ(QuoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(QuoteText("bad\xff"), R"("bad\xff")");
  EXPECT_TRUE(validateIP("", "X"));
  EXPECT_TRUE(validateNetworkInterface("", "X"));
  EXPECT_TRUE(validateSSID(""));
  EXPECT_TRUE(validateSSID(std::string(32, '~')));
  EXPECT_FALSE(validateIP("010.0.0.1", "X")) << "leading zeros are ambiguous";
  EXPECT_FALSE(validateIP("fe80::1%eth0", "X"));
}

}  // namespace
}  // namespace quenlark
