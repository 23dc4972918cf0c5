/*
 * Checks signed tokens, voucher codes and UUIDs by their exact format and by what verification
 * accepts. The token tests build their own tokens with OpenSSL's HMAC, independently of the code
 * under test: Forge encodes header and claims, Sign adds the signature, and VerifyToken judges the
 * result. That makes it possible to produce tokens the generator would not, such as expired ones
 * or ones signed with another hash. The generators of random values are sampled many times and
 * each result is checked for its shape.
 */
#include "core/tokens.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <set>

namespace quenlark {
namespace {

// Whole seconds since the Unix epoch, the unit of the exp, iat and nbf claims.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Sign(const EVP_MD* md, const std::string& secret, const std::string& input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  // The length is passed explicitly because the MAC is binary and may contain zero bytes: 32 bytes
  // for SHA-256, 64 for SHA-512.
  return Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

std::string Forge(const std::string& header, const std::string& claims, const EVP_MD* md, const std::string& secret) {
  // The signature covers the encoded text with its dot, not the raw JSON.
  const std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  return input + "." + Sign(md, secret, input);
}

TEST(TokenTest, FormatAndRoundTrip) {
  auto token = GenerateTokenAt("admin", "s3cret", 1700000000);
  ASSERT_TRUE(token);
  const auto dot = token->find('.');
  EXPECT_EQ(*Base64UrlDecode(token->substr(0, dot)), R"({"alg":"HS256","typ":"JWT"})");
  const auto dot2 = token->find('.', dot + 1);
  // exp is iat plus 86,400 seconds, one day. The comparison is of the exact text, so key order and
  // spacing count too.
  EXPECT_EQ(*Base64UrlDecode(token->substr(dot + 1, dot2 - dot - 1)),
            R"({"exp":1700086400,"iat":1700000000,"sub":"admin"})");

  // The token above has a fixed issue time and expired long ago, so verification needs one issued
  // now.
  auto fresh = GenerateToken("admin", "s3cret");
  ASSERT_TRUE(fresh);
  auto claims = VerifyToken(*fresh, "s3cret");
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ((*claims)["sub"], "admin");
  EXPECT_FALSE(VerifyToken(*fresh, "other"));
}

TEST(TokenTest, RefusesForgedExpiredAndMalformed) {
  const std::string secret = "s3cret";
  // Read once so that all claims share one clock; the 60-second margin keeps the valid token from
  // expiring while the test runs.
  const int64_t now = Now();
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string valid_claims = R"({"exp":)" + std::to_string(now + 60) + R"(,"sub":"admin"})";
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"valid", Forge(hs256, valid_claims, EVP_sha256(), secret), true},
      {"no exp is refused: it would never expire", Forge(hs256, R"({"sub":"admin"})", EVP_sha256(), secret), false},
      {"expired one second ago",
       Forge(hs256, R"({"exp":)" + std::to_string(now - 1) + "}", EVP_sha256(), secret), false},
      {"nbf in the future",
       Forge(hs256, R"({"exp":)" + std::to_string(now + 60) + R"(,"nbf":)" + std::to_string(now + 30) + "}",
             EVP_sha256(), secret),
       false},
      {"HS512 with the right secret", Forge(R"({"alg":"HS512","typ":"JWT"})", valid_claims, EVP_sha512(), secret),
       false},
      {"alg none", Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode(valid_claims) + ".", false},
      {"two parts", "abc.def", false},
      {"garbage", "a.b.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyToken(c.token, secret).has_value(), c.ok) << c.name;

  // An altered claims part with the old signature.
  std::string token = Forge(hs256, valid_claims, EVP_sha256(), secret);
  const auto dot = token.find('.');
  const auto dot2 = token.find('.', dot + 1);
  // Keeps the header with its dot and, from dot2 on, the second dot with the old signature. Only
  // sub changes and exp is still ahead, so the signature is the sole ground for refusal.
  const std::string tampered = token.substr(0, dot + 1) +
                               Base64UrlEncode(R"({"exp":)" + std::to_string(now + 60) + R"(,"sub":"root"})") +
                               token.substr(dot2);
  EXPECT_FALSE(VerifyToken(tampered, secret));
}

TEST(VoucherCodeTest, UsesOnlyTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 10000; ++i) {
    auto code = GenerateVoucherCode(8);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 8u);
    for (char c : *code) {
      ASSERT_NE(kVoucherAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  // With even draws, the chance that a given character is missing after 80,000 of them is
  // (30/31)^80000, which is practically zero.
  EXPECT_EQ(seen.size(), kVoucherAlphabet.size());  // 80,000 draws reach all 31
  for (char banned : std::string("ILO01")) EXPECT_FALSE(seen.contains(banned));
}

TEST(UuidTest, Version4Format) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = GenerateUUID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t pos : {8, 13, 18, 23}) EXPECT_EQ(id[pos], '-');
    EXPECT_EQ(id[14], '4');
    // The top two bits of this digit are the variant, 10 in binary, which leaves 1000 to 1011: 8,
    // 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE(c == '-' || (std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quenlark
