#include "core/network_validation.h"

#include <arpa/inet.h>

#include "core/hex.h"
#include "core/utf8.h"

namespace quenlark {
namespace {

bool IsInterfaceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      if (const size_t n = Utf8SequenceLength(text, i); n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (u < 0x20 || u >= 0x7F) {
          out += "\\x";
          AppendHexByte(out, u);
        } else {
          out += c;
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

Result<void> validateNetworkInterface(std::string_view value, std::string_view label) {
  if (value.empty()) return {};
  bool ok = value.size() <= 15;
  for (char c : value) ok = ok && IsInterfaceChar(c);
  if (ok) return {};
  return Fail(std::string(label) + ": invalid interface name " + QuoteText(value) +
              " (must be alphanumeric/dash/underscore, max 15 chars)");
}

Result<void> validateIP(std::string_view value, std::string_view label) {
  if (value.empty()) return {};
  const std::string text(value);
  unsigned char buf[16];
  // An embedded NUL would end the text early for inet_pton.
  const bool ok = text.find('\0') == std::string::npos &&
                  (::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1);
  if (ok) return {};
  return Fail(std::string(label) + ": invalid IP address " + QuoteText(value));
}

Result<void> validateIPv4(std::string_view value, std::string_view label) {
  QL_CHECK(validateIP(value, label));
  if (value.find(':') != std::string_view::npos) {
    return Fail(std::string(label) + ": must be an IPv4 address " + QuoteText(value), ErrorKind::kInvalid);
  }
  return {};
}

Result<void> validateSSID(std::string_view value) {
  if (value.size() > 32) return Fail("SSID must be at most 32 characters");
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return Fail("SSID contains non-printable or non-ASCII character");
  }
  return {};
}

}  // namespace quenlark
