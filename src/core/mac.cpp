/*
 * Recognises and normalises MAC addresses and pulls them out of command output. Both output
 * parsers share one scanner and differ only in their line filter, and MACFromIP runs arp only when
 * ip gave no MAC. Fields found pass through NormalizeMAC, so callers get one spelling whichever
 * command answered.
 */
#include "core/mac.h"

#include <cctype>

namespace quenlark {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Exactly six hex pairs with ':' or '-' between them, nothing else.
bool MatchesMACPattern(std::string_view s) {
  // Six pairs and five separators make 17 characters; the separators sit at indices 2, 5, 8, 11
  // and 14, and may be mixed.
  if (s.size() != 17) return false;
  for (size_t i = 0; i < 17; ++i) {
    if (i % 3 == 2) {
      if (s[i] != ':' && s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  return true;
}

template <class LineFilter>
std::string FirstMACField(std::string_view output, LineFilter&& keep_line) {
  while (!output.empty()) {
    const size_t eol = output.find('\n');
    // Without a final newline eol is npos, and substr then takes all that is left.
    std::string_view line = output.substr(0, eol);
    output = eol == std::string_view::npos ? std::string_view() : output.substr(eol + 1);
    if (!keep_line(line)) continue;
    size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
      size_t end = pos;
      while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
      if (end > pos && MatchesMACPattern(line.substr(pos, end - pos))) return NormalizeMAC(line.substr(pos, end - pos));
      pos = end;
    }
  }
  return "";
}

}  // namespace

std::string NormalizeMAC(std::string_view text) {
  std::string out(Trim(text));
  for (char& c : out) {
    // For example, aa-bb-cc-dd-ee-0f becomes AA:BB:CC:DD:EE:0F. The unsigned cast matters because
    // toupper is undefined for negative values.
    c = c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool IsValidMAC(std::string_view text) { return MatchesMACPattern(Trim(text)); }

std::string ParseNeighbourOutput(std::string_view output) {
  return FirstMACField(output, [](std::string_view) { return true; });
}

std::string ParseArpOutput(std::string_view output, std::string_view ip) {
  return FirstMACField(output, [ip](std::string_view line) { return line.find(ip) != std::string_view::npos; });
}

std::string MACFromIP(CommandRunner& runner, const std::string& ip) {
  if (auto out = runner.Run("ip", {"neigh", "show", ip})) {
    // An entry listed without a MAC gives empty text here and falls through to arp, just like a
    // failed run.
    if (std::string mac = ParseNeighbourOutput(*out); !mac.empty()) return mac;
  }
  auto out = runner.Run("arp", {"-n", ip});
  if (!out) return "";
  return ParseArpOutput(*out, ip);
}

}  // namespace quenlark
