/*
 * Answers a request bearing a foreign Host with a 302 to the portal, and vets the URL that such a
 * redirect carries. RedirectForeignHosts passes exempt and Host-less requests on first, then
 * compares the Host with the current address, and only then rebuilds and encodes the original URL.
 * ContinueURL judges a URL in its decoded form and shares IsOwnHost with the redirect, so both
 * agree on what counts as the portal itself.
 */
#include "web/captive_redirect.h"

#include <algorithm>
#include <cctype>

#include "core/hex.h"
#include "web/routes.h"

namespace quenlark::web {

namespace {

constexpr std::string_view kHttp = "http://";

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool Exempt(std::string_view path) {
  if (path == kCaptiveAPIPath) return true;
  // The equality test above failed, so the path is longer than the prefix and the index is in
  // range. "/api/captive/x" is exempt, "/api/captives" is not.
  if (path.starts_with(kCaptiveAPIPath) && path[kCaptiveAPIPath.size()] == '/') return true;
  return std::ranges::any_of(kProbePaths, [path](const char* probe) { return path == probe; });
}

// What the browser asked for. A proxy-style absolute target is already the URL.
std::string OriginalURL(const Request& req, std::string_view host) {
  if (req.target.starts_with(kHttp)) return req.target;
  return std::string(kHttp) + std::string(host) + req.target;
}

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
}

}  // namespace

bool IsOwnHost(std::string_view host, std::string_view address) {
  if (address.empty()) return false;
  if (host.size() > address.size() && host[address.size()] == ':') host = host.substr(0, address.size());
  return EqualFold(host, address);
}

std::string EncodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Escaping '&' as %26 and '#' as %23 keeps the original URL one parameter value.
      out += '%';
      AppendHexByte(out, byte, HexCase::kUpper);
    }
  }
  return out;
}

std::string_view ContinueHost(std::string_view url) {
  if (!url.starts_with(kHttp)) return {};
  url.remove_prefix(kHttp.size());
  return url.substr(0, url.find_first_of("/?#"));
}

std::string ContinueURL(std::string_view url, std::string_view address) {
  if (url.size() > kMaxOriginalURL || !url.starts_with(kHttp)) return {};
  const bool printable = std::ranges::all_of(url, [](char c) {
    // Bytes above 0x7F fail whether char is signed (negative) or unsigned.
    return c > 0x20 && c < 0x7F && c != '"' && c != '\'' && c != '<' && c != '>' && c != '\\' && c != '`';
  });
  const std::string_view host = ContinueHost(url);
  if (!printable || host.empty() || !std::ranges::all_of(host, HostChar) || IsOwnHost(host, address)) return {};
  return std::string(url);
}

Handler RedirectForeignHosts(std::function<std::string()> lan_address, Handler next) {
  return [lan_address = std::move(lan_address), next = std::move(next)](Request& req, Response& res) {
    const std::string_view host = req.Header("Host");
    if (host.empty() || Exempt(req.path)) return next(req, res);
    // Read once, so the comparison and the Location use the same address.
    const std::string address = lan_address();
    if (IsOwnHost(host, address)) return next(req, res);

    std::string location = "http://" + address + "/";
    const std::string original = OriginalURL(req, host);
    // The limit counts unencoded bytes; 1024 of them can become 3072 once escaped.
    if (original.size() <= kMaxOriginalURL) {
      location += "?" + std::string(kOriginalURLParam) + "=" + EncodeQueryComponent(original);
    }
    res.Redirect(302, location);
    res.headers.Set("Cache-Control", "no-cache, no-store, must-revalidate");
    res.headers.Set("Pragma", "no-cache");
    res.headers.Set("Expires", "0");
    res.headers.Set("Connection", "close");
  };
}

}  // namespace quenlark::web
