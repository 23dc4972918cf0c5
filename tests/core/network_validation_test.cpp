/*
 * Pins which addresses, interface names, SSIDs, domain names and web URLs the validators accept,
 * and the exact message for many of the refused ones. A validator's result holds either success or
 * an error, so the tests read it as a bool and look at error() only for refusals. The longer tests
 * walk a table of inputs with the expected verdict, and print the input on failure.
 */
#include "core/network_validation.h"

#include <gtest/gtest.h>

#include <string>

#include "support/wan_address_forms.h"

namespace quenlark {
namespace {

TEST(NetworkValidation, QuotesOutsideTextSafely) {
  // Control bytes become \x escapes, a valid UTF-8 letter stays as it is, and a lone 0xff is
  // escaped because it is no valid UTF-8.
  EXPECT_EQ(QuoteText("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")");
  EXPECT_EQ(QuoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(QuoteText("bad\xff"), R"("bad\xff")");
  // An empty value passes the IP, interface, SSID and WAN address checks, so a caller that needs a
  // value has to test for that itself. Domain names and web URLs refuse it.
  EXPECT_TRUE(validateIP("", "X"));
  EXPECT_TRUE(validateNetworkInterface("", "X"));
  EXPECT_TRUE(validateSSID(""));
  // 32 bytes is the longest SSID 802.11 allows.
  EXPECT_TRUE(validateSSID(std::string(32, '~')));
  EXPECT_FALSE(validateIP("010.0.0.1", "X")) << "leading zeros are ambiguous";
  EXPECT_FALSE(validateIP("fe80::1%eth0", "X"));
  EXPECT_TRUE(validateIPv4("10.0.0.1", "LAN IP"));
  EXPECT_TRUE(validateIPv4("", "LAN IP"));
  // An address of the wrong family gets another message than text that is no address, such as
  // 10.0.0.256. The IPv4-mapped form counts as IPv6 here.
  EXPECT_EQ(validateIPv4("fd00::1", "LAN IP").error().message(), R"(LAN IP: must be an IPv4 address "fd00::1")");
  EXPECT_EQ(validateIPv4("::ffff:10.0.0.1", "LAN IP").error().message(),
            R"(LAN IP: must be an IPv4 address "::ffff:10.0.0.1")");
  EXPECT_EQ(validateIPv4("10.0.0.256", "LAN IP").error().message(), R"(LAN IP: invalid IP address "10.0.0.256")");
}

TEST(NetworkValidation, StaticWanAddressFormsOfTheSetUpScript) {
  NetworkConfig net;
  // Everything but WAN.IP stays fixed and valid, so a refusal in the loop comes from the form
  // under test, alone or against this gateway.
  net.WAN = {.Interface = "eth0", .Type = "static", .IP = "", .Gateway = "192.0.2.1", .DNS = "192.0.2.53"};
  net.LAN = {.Interface = "eth1", .IP = "10.0.0.1", .Netmask = "255.255.255.0", .DHCPStart = "10.0.0.10",
             .DHCPEnd = "10.0.0.250"};
  // Says yes to any interface name, so the result does not depend on the interfaces of the machine
  // running the test.
  const auto every_interface = [](const std::string&) { return true; };
  for (const auto& form : testing::WanAddressForms()) {
    SCOPED_TRACE(form.value);
    net.WAN.IP = form.value;
    const auto checked = ValidateNetworkSettings(net, every_interface);
    if (form.accepted) {
      EXPECT_TRUE(checked) << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::kInvalid);
    // The message is compared with the shared table, so a change of wording must be made there as
    // well.
    EXPECT_EQ(checked.error().message(), form.server_error);
  }
  // The bare forms other than IPv4 stay as they were: an IPv6 address, no prefix.
  EXPECT_TRUE(validateWANAddress("2001:db8::5", "WAN IP"));
  EXPECT_TRUE(validateWANAddress("", "WAN IP"));
  // The ends of the prefix range (the table's lines must also work with its gateway).
  EXPECT_TRUE(validateWANAddress("192.0.2.10/1", "WAN IP"));
  EXPECT_TRUE(validateWANAddress("192.0.2.10/32", "WAN IP"));
  EXPECT_EQ(validateWANAddress("example.com", "WAN IP").error().message(), R"(WAN IP: invalid IP address "example.com")");
}

TEST(NetworkValidation, DomainNamesOnly) {
  struct Case {
    std::string name;
    bool ok;
  };
  // 63 characters is the longest label, so 64 must fail. The three-label case below adds up to 3 *
  // 63 + 62 + 3 dots = 254, one over the limit of 253, though each label is short enough by
  // itself.
  const std::string label63(63, 'a');
  for (const Case& c : {
           Case{"gcash.com", true},
           Case{"m.Facebook.COM.", true},
           Case{"xn--bcher-kva.example", true},
           Case{"a-b.c1.ph", true},
           Case{label63 + ".ph", true},
           Case{std::string(64, 'a') + ".ph", false},
           Case{label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a'), false},
           Case{"localhost", false},
           Case{"", false},
           Case{".", false},
           Case{"a..b", false},
           Case{"-a.com", false},
           Case{"a-.com", false},
           Case{"10.0.0.1", false},
           Case{"shop.com/pay", false},
           Case{"shop.com:443", false},
           Case{"shop com", false},
           Case{"*.shop.com", false},
           Case{"caf\xc3\xa9.ph", false},
           Case{"a.com\n", false},
       }) {
    auto r = validateDomainName(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << QuoteText(c.name);
    // error() may be read only when there is one; a name accepted by mistake already failed the
    // line above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "not a domain name: \"" + c.name + "\"");
    }
  }
}

// The venue page phones are offered: web addresses only, nothing a page
// could be made to run or break out of.
TEST(NetworkValidationTest, WebURLs) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The last case is 22 + 2000 = 2022 characters, all of them allowed, so only its length can
  // refuse it; the exact limit is not pinned here. A port may not be empty or have six digits.
  for (const auto& c : {
           Case{"https://kanto-wifi.ph", true},
           Case{"http://kanto-wifi.ph/about?lang=fil#hours", true},
           Case{"https://shop.example.com:8443/info", true},
           Case{"http://10.0.0.1/venue", true},
           Case{"", false},
           Case{"kanto-wifi.ph", false},
           Case{"ftp://kanto-wifi.ph", false},
           Case{"javascript:alert(1)", false},
           Case{"https://", false},
           Case{"https://kanto wifi.ph", false},
           Case{"https://kanto-wifi.ph/a b", false},
           Case{"https://kanto-wifi.ph/\"onload=\"x", false},
           Case{"https://kanto-wifi.ph/<script>", false},
           Case{"https://kanto-wifi.ph:/x", false},
           Case{"https://kanto-wifi.ph:123456/", false},
           Case{"https://user@kanto-wifi.ph/", false},
           Case{"https://kanto-wifi.ph/caf\xc3\xa9", false},
           Case{"https://kanto-wifi.ph/\n", false},
           Case{"https://kanto-wifi.ph/" + std::string(2000, 'a'), false},
       }) {
    auto r = validateWebURL(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << QuoteText(c.url);
    if (!c.ok && !r) {
      // The message shows the URL through QuoteText, so a quote or newline in it appears escaped.
      EXPECT_EQ(r.error().message(), "not a web address (http:// or https://): " + QuoteText(c.url));
    }
  }
}

}  // namespace
}  // namespace quenlark
