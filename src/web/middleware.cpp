/*
 * Builds the checks that run before a handler: CORS, body type, client identification and the
 * admin token. Each wrapper either answers the request itself and returns, or passes it on by
 * calling `next`. State travels in `req.context`: ClientIdentify writes the address and MAC, Auth
 * the claims, so the getters at the end give empty text until ClientIdentify has run. CheckToken
 * is the token test shared by Auth, HasValidToken and, through the latter, the body policy.
 */
#include "web/middleware.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/mac.h"
#include "core/neighbour.h"
#include "core/tokens.h"

namespace quenlark::web {
namespace {

// Upper case here and lower case below, because MethodAllowed and HeadersAllowed convert the
// request's text that way before they compare. HEAD is not listed, so its answers carry no
// Access-Control-Allow-Origin.
constexpr std::array<std::string_view, 6> kAllowedMethods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
constexpr std::array<std::string_view, 2> kAllowedHeaders = {"authorization", "content-type"};

// The result is a view into `s` and lives no longer than that text. The casts matter: std::isspace
// is undefined for a negative char.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool MethodAllowed(std::string_view method) {
  return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), Upper(method)) != kAllowedMethods.end();
}

// Every comma-separated name of an Access-Control-Request-Headers value is
// one of the allowed headers.
bool HeadersAllowed(std::string_view requested) {
  // Without a comma, substr takes the whole rest and `requested` becomes empty, which ends the
  // loop. Blank names are skipped, so an empty value is allowed; "Content-Type, , X-Foo" passes
  // its first name, skips the blank and fails on "x-foo".
  while (!requested.empty()) {
    const size_t comma = requested.find(',');
    const std::string name = Lower(Trim(requested.substr(0, comma)));
    requested = comma == std::string_view::npos ? std::string_view() : requested.substr(comma + 1);
    if (name.empty()) continue;
    if (std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), name) == kAllowedHeaders.end()) return false;
  }
  return true;
}

void Refuse(Response& res, std::string_view body) { res.Send(401, "application/json", std::string(body)); }

// `root` is given without a trailing slash. "/api/admin" and "/api/admin/x" are under
// "/api/admin"; "/api/administer" is not, since the next character must be a slash.
bool UnderPath(std::string_view path, std::string_view root) {
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

bool SameOriginOnly(std::string_view path) {
  // The wizard's save hands the machine to whoever sends it first; the
  // admin side holds the password and the owner's token.
  return path == kSetupPath || UnderPath(path, "/api/admin") || UnderPath(path, "/ws/admin") ||
         UnderPath(path, "/admin");
}

Handler WithCORS(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    // On a same-origin path the Origin counts as absent, so neither branch below grants access.
    // Other than a preflight, the request still reaches `next`.
    const std::string_view origin = SameOriginOnly(req.path) ? std::string_view() : req.Header("Origin");
    const std::string_view requested_method = req.Header("Access-Control-Request-Method");
    // OPTIONS without Access-Control-Request-Method is no preflight and goes on to the handler
    // like any other request.
    if (req.method == "OPTIONS" && !requested_method.empty()) {
      res.status = 204;
      res.body.clear();
      res.headers.Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      const std::string_view requested_headers = req.Header("Access-Control-Request-Headers");
      // A refused preflight is still a 204; the browser blocks the call because the Allow headers
      // are absent.
      if (origin.empty() || !MethodAllowed(requested_method) || !HeadersAllowed(requested_headers)) return;
      res.headers.Set("Access-Control-Allow-Origin", "*");
      res.headers.Set("Access-Control-Allow-Methods", Upper(requested_method));
      if (!Trim(requested_headers).empty()) res.headers.Set("Access-Control-Allow-Headers", Trim(requested_headers));
      return;
    }
    res.headers.Add("Vary", "Origin");
    if (!origin.empty() && MethodAllowed(req.method)) res.headers.Set("Access-Control-Allow-Origin", "*");
    next(req, res);
  };
}

Handler JsonBodiesOnly(Handler next, std::vector<std::string> upload_paths) {
  return [next = std::move(next), upload_paths = std::move(upload_paths)](Request& req, Response& res) {
    // A body streamed to a file leaves `body` empty, so both must be looked at.
    const bool has_body = !req.body.empty() || !req.body_file.empty();
    if (has_body && UnderPath(req.path, "/api/admin") &&
        std::find(upload_paths.begin(), upload_paths.end(), req.path) == upload_paths.end()) {
      const std::string_view type = req.Header("Content-Type");
      // Parameters and letter case are ignored: "Application/JSON; charset=utf-8" compares as
      // "application/json". A missing header compares as empty text and gets the 415.
      if (Lower(Trim(type.substr(0, type.find(';')))) != "application/json") {
        return WriteError(res, 415, "request body must be JSON (Content-Type: application/json)");
      }
    }
    next(req, res);
  };
}

bool SameOrigin(const Request& req) {
  const std::string_view origin = req.Header("Origin");
  if (origin.empty()) return true;  // not sent by a browser on another page's behalf
  std::string_view authority;
  if (origin.starts_with("http://")) {
    authority = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    authority = origin.substr(8);
  } else {
    return false;  // "null" (a sandboxed frame, a local file) and the like
  }
  const std::string_view host = req.Header("Host");
  return !host.empty() && Lower(authority) == Lower(host);
}

Middleware ClientIdentify(bool dev_mode, CommandRunner& runner, NeighbourSource source, ClientSeen identified,
                          ClientSettled settled) {
  // Shared, so that every copy of the returned function uses the same cache. `runner` is captured
  // by reference and must outlive the middleware.
  auto neighbours = source == NeighbourSource::kKernel ? std::make_shared<NeighbourCache>() : nullptr;
  return [dev_mode, &runner, neighbours, identified, settled](Request& req, Response& res, const Handler& next) {
    std::string ip = req.RemoteHost();
    if (ip == req.remote_addr) ip.clear();  // no port: not a host:port pair
    if (ip == "127.0.0.1" || ip == "::1") {
      const std::string_view forwarded = req.Header("X-Forwarded-For");
      if (!forwarded.empty()) ip = std::string(Trim(forwarded.substr(0, forwarded.find(','))));
    }
    std::string mac;
    bool known = false;
    if (dev_mode) {
      const std::string_view test_mac = req.Header("X-Test-MAC");
      if (!test_mac.empty()) mac = NormalizeMAC(test_mac);
      known = !mac.empty();
    }
    if (!known && neighbours) {
      if (auto found = neighbours->MACOf(ip)) {
        mac = std::move(*found);
        known = true;
      }
    }
    // The tools are processes: started from a worker only.
    if (!known && req.on_io_thread) return res.RunOnWorker();
    if (!known) mac = MACFromIP(runner, ip);
    if (identified && !mac.empty() && !ip.empty()) {
      // `identified` runs on the I/O thread only when `settled` returns true for this pair.
      // Leaving before the call means the rerun on a worker does not report the client twice.
      if (req.on_io_thread && !(settled && settled(mac, ip))) return res.RunOnWorker();
      identified(mac, ip);
    }
    // An empty MAC does not stop the request; handlers that need one must test for it, as
    // HandlePortalWS does.
    req.context.client_ip = std::move(ip);
    req.context.client_mac = std::move(mac);
    next(req, res);
  };
}

namespace {

enum class TokenCheck { kMissing, kMalformed, kInvalid, kValid };

TokenCheck CheckToken(const Request& req, const TokenSecret& secret, Json* claims_out) {
  const std::string_view header = req.Header("Authorization");
  if (header.empty()) return TokenCheck::kMissing;
  // "Bearer abc" splits at index 6 into the scheme, compared without regard to case, and the token
  // "abc".
  const size_t space = header.find(' ');
  if (space == std::string_view::npos || Lower(header.substr(0, space)) != "bearer") return TokenCheck::kMalformed;
  auto claims = VerifyToken(header.substr(space + 1), secret.Current());
  if (!claims) return TokenCheck::kInvalid;
  if (claims_out != nullptr) *claims_out = std::move(*claims);
  return TokenCheck::kValid;
}

}  // namespace

bool HasValidToken(const Request& req, const TokenSecret& secret) {
  return CheckToken(req, secret, nullptr) == TokenCheck::kValid;
}

Middleware Auth(TokenSecret secret) {
  return [secret = std::move(secret)](Request& req, Response& res, const Handler& next) {
    Json claims;
    // Every refusal returns here, so `next` runs only with verified claims in the context.
    switch (CheckToken(req, secret, &claims)) {
      case TokenCheck::kMissing: return Refuse(res, R"({"error":"missing authorization header"})");
      case TokenCheck::kMalformed: return Refuse(res, R"({"error":"invalid authorization format"})");
      case TokenCheck::kInvalid: return Refuse(res, R"({"error":"invalid or expired token"})");
      case TokenCheck::kValid: break;
    }
    req.context.admin_claims = std::move(claims);
    next(req, res);
  };
}

BodyPolicy BodyAllowances(TokenSecret secret, std::vector<std::string> upload_paths, size_t upload_limit) {
  return [secret = std::move(secret), upload_paths = std::move(upload_paths), upload_limit](const Request& req) {
    if (req.method == "GET" || req.method == "HEAD") return BodyAllowance{};
    const bool upload = req.method == "POST" &&
                        std::find(upload_paths.begin(), upload_paths.end(), req.path) != upload_paths.end();
    // Decided before the body arrives, so the token is tested here as well as in Auth. An upload
    // without a valid token falls through to the small in-memory limit.
    if (upload && HasValidToken(req, secret)) return BodyAllowance{.limit = upload_limit, .to_file = true};
    return BodyAllowance{.limit = kSmallBodyLimit};
  };
}

std::string GetClientIP(const Request& req) { return req.context.client_ip; }
std::string GetClientMAC(const Request& req) { return req.context.client_mac; }

}  // namespace quenlark::web
