/*
 * Runs one table of texts through both syntaxes of ParseInteger, the default one and kDigitsOnly.
 * The whole text must be a number: spaces, trailing characters, fractions and exponents give
 * nullopt, and so does a value outside int64_t, which is never clamped.
 */
#include "core/number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenlark {
namespace {

TEST(ParseIntegerTest, OneSyntaxForEveryCaller) {
  struct Case {
    std::string text;
    // The default syntax takes one leading sign. INT64_MIN must parse although its magnitude is
    // one more than INT64_MAX, so reading the digits first and negating afterwards would overflow.
    std::optional<int64_t> signed_value;
    // Digits only refuses either sign, so "+5" is 5 in the column before and nullopt here.
    std::optional<int64_t> digits_value;
  } cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"007", 7, 7},
      {"-5", -5, std::nullopt},
      {"+5", 5, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"-+5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"5\n", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt},  // an Arabic-Indic three is not a digit here
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {std::string("5\0", 2), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInteger(c.text), c.signed_value) << '"' << c.text << '"';
    EXPECT_EQ(ParseInteger(c.text, IntegerSyntax::kDigitsOnly), c.digits_value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quenlark
