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
  EXPECT_TRUE(validateIPv4("10.0.0.1", "LAN IP"));
  EXPECT_TRUE(validateIPv4("", "LAN IP"));
  EXPECT_EQ(validateIPv4("fd00::1", "LAN IP").error().message(), R"(LAN IP: must be an IPv4 address "fd00::1")");
  EXPECT_EQ(validateIPv4("::ffff:10.0.0.1", "LAN IP").error().message(),
            R"(LAN IP: must be an IPv4 address "::ffff:10.0.0.1")");
  EXPECT_EQ(validateIPv4("10.0.0.256", "LAN IP").error().message(), R"(LAN IP: invalid IP address "10.0.0.256")");
}

}  // namespace
}  // namespace quenlark
