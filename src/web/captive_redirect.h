// Keeps the captive portal on its own origin. A captured phone's HTTP
// reaches the portal listener with the Host of whatever site it asked for;
// answering there would put the portal's page, scripts and sockets under
// that site's origin. Instead the listener answers such a request
//
//   302 Location: http://<LAN address>/?url=<the original URL, percent-encoded>
//   Cache-Control: no-cache, no-store, must-revalidate / Pragma / Expires
//   Connection: close
//
// so that the browser moves to the portal's address and drops the captured
// connection. Requests whose Host is the LAN address (with any port, or
// none), or that carry no Host at all, go to `next`; so do the connectivity
// probes (kProbePaths), which keep their own answers, and kCaptiveAPIPath.
//
// The original URL is only carried when it is short (kMaxOriginalURL) and
// is encoded so that no byte of a hostile Host or path reaches the Location
// header unescaped.
//
// Thread-safety: keeps no state; `lan_address` is called once per request
// (the owner may change the address while the process runs) and must be
// safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "web/router.h"

namespace quenlark::web {

// The query parameter of the portal's address that holds the original URL.
inline constexpr std::string_view kOriginalURLParam = "url";
// The captive-portal API (an address phones ask on their own): never redirected.
inline constexpr std::string_view kCaptiveAPIPath = "/api/captive";
// Longer original URLs are left out of the redirect.
inline constexpr size_t kMaxOriginalURL = 1024;

Handler RedirectForeignHosts(std::function<std::string()> lan_address, Handler next);

// True when the Host header value `host` names `address`: the same text
// (letter case ignored) with or without a ":port".
bool IsOwnHost(std::string_view host, std::string_view address);

// Every byte except RFC 3986's unreserved ones as %XX.
std::string EncodeQueryComponent(std::string_view text);

// The original URL as "http://..." when `url` is one a page may offer as a
// link back: plain http, at most kMaxOriginalURL bytes, printable ASCII
// without quotes, angle brackets, backslashes or spaces, a non-empty host
// made of letters, digits, '.', '-', '_' and an optional ":port", and not
// the portal's own `address`. Empty otherwise.
std::string ContinueURL(std::string_view url, std::string_view address);
// The host part (with port) of a URL ContinueURL accepted.
std::string_view ContinueHost(std::string_view url);

}  // namespace quenlark::web
