/*
 * Reads a whole text as one int64 with std::from_chars, after checking by hand the signs that
 * function treats differently.
 */
#include "core/number.h"

#include <charconv>

namespace quenlark {

std::optional<int64_t> ParseInteger(std::string_view text, IntegerSyntax syntax) {
  const bool sign = !text.empty() && (text.front() == '+' || text.front() == '-');
  if (sign && syntax == IntegerSyntax::kDigitsOnly) return std::nullopt;
  // from_chars takes '-' but not '+'; after the sign only a digit may follow.
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  // For "+-5", `digits` is "-5", which from_chars would accept; the sign stays in `magnitude`, so
  // the check below refuses it.
  const std::string_view magnitude = text.starts_with('-') ? digits.substr(1) : digits;
  if (magnitude.empty() || magnitude.front() < '0' || magnitude.front() > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches overflow and trailing text, such as the "x" in "5x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace quenlark
