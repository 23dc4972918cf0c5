// Hexadecimal text of bytes: two digits per byte, high nibble first, no
// separators. Digests, MACs, UUIDs, percent-escapes and byte escapes all
// write their digits through here; the letter case is the caller's choice
// because the formats differ (percent-escapes are upper-case, the rest lower).
//
// Thread-safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quenlark {

enum class HexCase { kLower, kUpper };

// Appends the two digits of `byte` to `out`.
void AppendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower);

// The digits of every byte, in order; empty for no bytes.
std::string HexEncode(std::span<const unsigned char> bytes, HexCase letters = HexCase::kLower);
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

}  // namespace quenlark
