#include "core/password.h"

#include <gtest/gtest.h>

#include <string>

namespace quenlark {
namespace {

TEST(PasswordHash, RoundTripAndRefusals) {
  auto hash = HashPassword("s3cret");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(CheckPassword("s3cret", *hash));
  EXPECT_FALSE(CheckPassword("s3cret ", *hash));
  EXPECT_NE(*HashPassword("s3cret"), *hash) << "salted";
  EXPECT_FALSE(CheckPassword("s3cret", "not a hash"));
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)));
  // A NUL would otherwise end the password early: "ab" must not match.
  auto ab = HashPassword("ab");
  ASSERT_TRUE(ab);
  EXPECT_FALSE(CheckPassword(std::string("ab\0cd", 5), *ab));
}

}  // namespace
}  // namespace quenlark
