// The checks of outside text: MAC addresses (and the neighbour-table output
// they are read from), interface names, IP addresses, SSIDs and the quoting
// of values in error texts. The whole input is the value; for the ARP
// output, its first line is the IP looked for and the rest the output.
// Properties:
//  - a MAC the validator accepts normalises to a valid, canonical MAC, and
//    normalising never changes whether a text is valid;
//  - a MAC read from command output is valid and canonical;
//  - an accepted IPv4 address is exactly its canonical form; an accepted
//    IPv6 address's canonical form is accepted and names the same address;
//    an accepted address holds no zone, prefix or white space;
//  - interface names and SSIDs are accepted exactly as their rules say;
//  - a quoted value is printable valid UTF-8 and unquotes to the value.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/mac.h"
#include "core/network_validation.h"
#include "core/utf8.h"
#include "fuzz/fuzz_support.h"

namespace {

using quenlark::fuzz::Require;

bool IsCanonicalMAC(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    const char c = mac[i];
    const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

void CheckMAC(std::string_view text) {
  const std::string normal = quenlark::NormalizeMAC(text);
  Require(quenlark::IsValidMAC(normal) == quenlark::IsValidMAC(text), "normalising keeps a MAC's validity", text);
  Require(quenlark::NormalizeMAC(normal) == normal, "normalising twice changes nothing", text);
  if (quenlark::IsValidMAC(text)) Require(IsCanonicalMAC(normal), "a valid MAC normalises to canonical form", normal);
}

void CheckReadMAC(std::string_view mac) {
  if (mac.empty()) return;
  Require(quenlark::IsValidMAC(mac) && IsCanonicalMAC(mac), "a MAC read from output is valid and canonical", mac);
}

// A MAC read from ARP output comes from a line that names the IP.
void CheckArp(std::string_view ip, std::string_view output) {
  const std::string mac = quenlark::ParseArpOutput(output, ip);
  CheckReadMAC(mac);
  if (mac.empty()) return;
  bool named = false;
  for (std::string_view rest = output; !named && !rest.empty();) {
    const auto [line, next] = quenlark::fuzz::SplitLine(rest);
    named = line.find(ip) != std::string_view::npos && quenlark::NormalizeMAC(line).find(mac) != std::string::npos;
    rest = next;
  }
  Require(named, "a MAC read from ARP output is on a line naming the IP", output);
}

void CheckIP(std::string_view text) {
  const bool ok = quenlark::validateIP(text, "ip").has_value();
  const bool ok4 = quenlark::validateIPv4(text, "ip").has_value();
  if (text.empty()) {
    Require(ok && ok4, "an empty address is not set, not wrong");
    return;
  }
  Require(!ok4 || ok, "an accepted IPv4 address is an accepted address", text);
  Require(ok4 == (ok && text.find(':') == std::string_view::npos), "IPv4 is an address without ':'", text);
  if (!ok) return;
  Require(text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos,
          "an accepted address holds only digits, hex letters, ':' and '.'", text);
  const std::string s(text);
  if (ok4) {
    unsigned char addr[4];
    char back[INET_ADDRSTRLEN];
    Require(::inet_pton(AF_INET, s.c_str(), addr) == 1 && ::inet_ntop(AF_INET, addr, back, sizeof back) != nullptr &&
                s == back,
            "an accepted IPv4 address is its canonical form", text);
    return;
  }
  unsigned char addr[16];
  unsigned char again[16];
  char back[INET6_ADDRSTRLEN];
  Require(::inet_pton(AF_INET6, s.c_str(), addr) == 1 && ::inet_ntop(AF_INET6, addr, back, sizeof back) != nullptr,
          "an accepted IPv6 address has a canonical form", text);
  Require(quenlark::validateIP(back, "ip").has_value() && ::inet_pton(AF_INET6, back, again) == 1 &&
              std::memcmp(addr, again, sizeof addr) == 0,
          "an IPv6 address's canonical form is accepted and the same", back);
}

void CheckInterface(std::string_view text) {
  bool want = text.size() <= 15;
  for (char c : text) {
    want = want && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  const auto got = quenlark::validateNetworkInterface(text, "lan");
  Require(got.has_value() == want, "an interface name is accepted as its rule says", text);
  if (!got) Require(got.error().message().starts_with("lan: invalid interface name \""), "the error names the field");
}

void CheckSSID(std::string_view text) {
  bool want = text.size() <= 32;
  for (char c : text) want = want && c >= 0x20 && c <= 0x7E;
  Require(quenlark::validateSSID(text).has_value() == want, "an SSID is accepted as its rule says", text);
}

// The value a quoted text stands for; nullopt when it is not one.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    const auto u = static_cast<unsigned char>(q[i]);
    if (u >= 0x80) {
      const size_t n = quenlark::Utf8SequenceLength(q, i);
      if (n == 0) return std::nullopt;
      out.append(q.substr(i, n));
      i += n - 1;
      continue;
    }
    if (u < 0x20 || u == 0x7F || q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    switch (q[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        if (q.size() - i < 3) return std::nullopt;
        const std::string hex(q.substr(i + 1, 2));
        if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

void CheckQuote(std::string_view text) {
  const std::string quoted = quenlark::QuoteText(text);
  const auto back = Unquote(quoted);
  Require(back.has_value(), "a quoted value is printable valid UTF-8 in quotes", quoted);
  Require(*back == text, "a quoted value unquotes to the value", quoted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlark::fuzz;
  const std::string_view text = AsText(data, size);
  CheckMAC(text);
  CheckReadMAC(quenlark::ParseNeighbourOutput(text));
  const auto [ip, output] = SplitLine(text);
  CheckArp(ip, output);
  CheckIP(text);
  CheckInterface(text);
  CheckSSID(text);
  CheckQuote(text);
  return 0;
}
