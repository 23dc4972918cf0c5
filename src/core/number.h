// The one reader of integers written as text: query values, settings, path
// ids, cron fields, version parts, numbers read from /proc. The syntax is
// an optional sign (kSigned only) and then ASCII decimal digits, nothing
// else: no space, no second sign ("+-5"), no base prefix, no fraction. A
// value outside int64 is no number rather than a clamped one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlark {

enum class IntegerSyntax {
  kSigned,      // "-5", "+5", "5"
  kDigitsOnly,  // "5" only: ids, counts, byte positions
};

std::optional<int64_t> ParseInteger(std::string_view text, IntegerSyntax syntax = IntegerSyntax::kSigned);

}  // namespace quenlark
