/*
 * Turns bytes into digit pairs by table lookup, with both HexEncode overloads going through
 * AppendHexByte.
 */
#include "core/hex.h"

namespace quenlark {

void AppendHexByte(std::string& out, unsigned char byte, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  // For 0x3C the shift gives 3 and the mask below gives 12, so "3c" is appended.
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

std::string HexEncode(std::span<const unsigned char> bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) AppendHexByte(out, byte, letters);
  return out;
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  return HexEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), letters);
}

}  // namespace quenlark
