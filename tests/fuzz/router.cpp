// One whole request through the front of the server: the cross-origin
// layer, the router built as start-up builds it (client identification, the
// admin-token check, the file routes over real files) and stand-in handlers
// that read bodies, queries and path variables as the real ones do.
//
// The input is a request as sent on the wire, with "\n" line ends: a
// request line "METHOD TARGET", header lines "Name: value", an empty line,
// then the body. A header line ":peer ADDRESS" sets the TCP peer. What the
// HTTP parser would refuse (control bytes, malformed names) is dropped.
// Each request is served by a development and a production router.
// Properties:
//  - the answer has a status from 100 to 599, headers without line breaks,
//    a body as long as its Content-Length, valid JSON when it says JSON, an
//    empty body with 405, and the requested bytes with a single range;
//  - a handler behind the token check runs only with a valid token, and a
//    customer's handler sees the client the middleware identified;
//  - a preflight is answered without routing, and the first-boot page never
//    gets cross-origin headers;
//  - a redirect of ours parses as a request target and, followed, ends
//    within a few steps;
//  - no answer holds a file from outside the file roots.
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/mac.h"
#include "core/tokens.h"
#include "fuzz/fuzz_support.h"
#include "web/middleware.h"
#include "core/json_body.h"
#include "web/routes.h"

namespace quenlark::fuzz {
namespace {

namespace fs = std::filesystem;
using namespace quenlark::web;

constexpr const char* kSecret = "fuzz-router-secret";
constexpr std::string_view kOutsideMarker = "OUTSIDE-THE-ROOTS-7f3a";
constexpr const char* kPhoneIP = "10.0.0.23";
constexpr const char* kPhoneMAC = "3C:22:FB:01:02:03";

// What the handlers saw, reset for each request.
struct Seen {
  bool admin = false;       // a handler behind the token check ran
  bool identified = false;  // a customer's handler ran
  std::string client_ip;
  std::string client_mac;
};
Seen seen;

// The neighbour table of one phone.
class NeighbourRunner final : public CommandRunner {
 public:
  Result<std::string> Run(const std::string& name, const Args& args) override {
    if (name == "ip" && args.size() == 3 && args[2] == kPhoneIP) {
      return std::string(kPhoneIP) + " dev eth1 lladdr 3c:22:fb:01:02:03 REACHABLE\n";
    }
    return Fail(name + " " + FormatArgs(args) + ": exit status 1");
  }
};

void Customer(Request& req) {
  seen.identified = true;
  seen.client_ip = GetClientIP(req);
  seen.client_mac = GetClientMAC(req);
}

void Answer(Response& res, std::string_view handler) { writeJSON(res, 200, SortedDict({{"handler", handler}})); }

// A JSON body refused as the real handlers refuse it.
bool RefusedBody(Response& res, JsonBody& body) {
  if (body.ok()) return false;
  WriteError(res, 400, kInvalidRequestBody);
  return true;
}

std::optional<int64_t> Digits(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '-') return std::nullopt;
  return v;
}

struct Setup final : SetupRoutes {
  void RegisterRoutes(Router& router) override {
    router.Get("/setup", [](Request&, Response& res) { res.Send(200, "text/html; charset=utf-8", "<p>setup</p>"); });
    router.Post("/setup", [](Request& req, Response& res) {
      if (!SameOrigin(req) || !IsJsonContentType(req.Header("Content-Type"))) {
        return WriteError(res, 403, "forbidden");
      }
      JsonBody body(req.body);
      std::string password;
      std::string machine;
      body.Text("password", password);
      body.Text("machineName", machine);
      if (RefusedBody(res, body)) return;
      Answer(res, "setup save");
    });
  }
};

struct Portal final : PortalRoutes {
  void CaptivePortalDetect(Request& req, Response& res) override {
    Customer(req);
    res.Redirect(302, "http://10.0.0.1/");
  }
  void RegisterRoutes(RouteGroup& identified) override {
    identified.Get("/", [](Request& req, Response& res) {
      Customer(req);
      res.Send(200, "text/html; charset=utf-8", "<p>landing</p>");
    });
    identified.Get("/api/portal/session", [](Request& req, Response& res) {
      Customer(req);
      writeJSON(res, 200, SortedDict({{"ip", GetClientIP(req)}, {"mac", GetClientMAC(req)}}));
    });
    identified.Post("/api/portal/voucher", [](Request& req, Response& res) {
      Customer(req);
      JsonBody body(req.body);
      std::string code;
      body.Text("code", code);
      if (RefusedBody(res, body)) return;
      if (code.empty()) return WriteError(res, 400, "voucher code is required");
      Answer(res, "voucher");
    });
  }
};

struct Hub final : EventRoutes {
  void HandlePortalWS(Request& req, Response& res) override {
    Customer(req);
    WriteError(res, 400, "websocket upgrade required");
  }
  void HandleAdminWS(Request& req, Response& res, const std::string& secret) override {
    if (!VerifyToken(req.Query("token"), secret)) return WriteError(res, 401, "invalid token");
    WriteError(res, 400, "websocket upgrade required");
  }
};

struct Admin final : AdminRoutes {
  void RegisterRoutes(Router& router, const Middleware& auth) override {
    router.Post("/api/admin/login", [](Request& req, Response& res) {
      JsonBody body(req.body);
      std::string password;
      body.Text("password", password);
      if (RefusedBody(res, body)) return;
      WriteError(res, 401, "invalid password");
    });
    RouteGroup& admin = router.Group("/api/admin", auth);
    admin.Get("/dashboard", [](Request&, Response& res) {
      seen.admin = true;
      Answer(res, "dashboard");
    });
    admin.Post("/sessions/{mac}/kick", [](Request& req, Response& res) {
      seen.admin = true;
      if (!IsValidMAC(req.PathVar("mac"))) return WriteError(res, 400, "invalid MAC address");
      writeJSON(res, 200, SortedDict({{"mac", NormalizeMAC(req.PathVar("mac"))}}));
    });
    admin.Put("/rates/{id}", [](Request& req, Response& res) {
      seen.admin = true;
      const auto id = Digits(req.PathVar("id"));
      if (!id) return WriteError(res, 400, "invalid id");
      JsonBody body(req.body);
      double amount = 0;
      int64_t minutes = 0;
      std::optional<int64_t> data_limit;
      bool promo = false;
      Time created;
      body.Number("amountPesos", amount);
      body.Int("durationMins", minutes);
      body.OptInt("dataLimitMb", data_limit);
      body.Bool("isPromo", promo);
      body.TimeText("createdAt", created);
      if (RefusedBody(res, body)) return;
      writeJSON(res, 200, SortedDict({{"id", *id}, {"amountPesos", amount}, {"durationMins", minutes}}));
    });
    admin.Get("/vouchers", [](Request& req, Response& res) {
      seen.admin = true;
      const std::string page = req.Query("page");
      if (!page.empty() && !Digits(page)) return WriteError(res, 400, "invalid page");
      writeJSON(res, 200, SortedDict({{"page", page}}));
    });
  }
};

struct System final : SystemRoutes {
  void RegisterRoutes(RouteGroup& system) override {
    system.Get("/info", [](Request&, Response& res) {
      seen.admin = true;
      Answer(res, "system info");
    });
    system.Get("/logs", [](Request& req, Response& res) {
      seen.admin = true;
      const auto lines = Digits(req.Query("lines"));
      if (!lines || *lines < 1 || *lines > 10000) return WriteError(res, 400, "lines must be 1 to 10000");
      res.Send(200, "text/plain; charset=utf-8", std::string(static_cast<size_t>(*lines % 7), 'x'));
    });
    system.Post("/reboot", [](Request&, Response& res) {
      seen.admin = true;
      Answer(res, "reboot");
    });
  }
};

void WriteFile(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  Require(out.good(), "write a site file", file.string());
}

struct Site {
  fs::path root;
  std::string big;  // the content of static/big.bin
  Setup setup;
  Portal portal;
  Hub hub;
  Admin admin;
  System system;
  NeighbourRunner runner;
  Handler dev;
  Handler production;
  std::unique_ptr<Router> dev_router;
  std::unique_ptr<Router> production_router;

  Site() : root(fs::path(ScratchDir()) / "site") {
    // Beside the roots, and named like them, files no answer may hold.
    for (const char* outside : {"secret.txt", "static-old/secret.txt", "admin-old/secret.txt"}) {
      WriteFile(root / outside, kOutsideMarker);
    }
    WriteFile(root / "static/app.css", "body { margin: 0 }\n");
    WriteFile(root / "static/img/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
    WriteFile(root / "static/dir/index.html", "<p>dir</p>\n");
    WriteFile(root / "static/notes", "plain text without an extension\n");
    big.resize(300 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    WriteFile(root / "static/big.bin", big);
    WriteFile(root / "admin/index.html", "<div id=app></div>\n");
    WriteFile(root / "admin/assets/app.js", "console.log(1)\n");
    dev_router = Build(true);
    production_router = Build(false);
    dev = WithCORS([this](Request& req, Response& res) { dev_router->Serve(req, res); });
    production = WithCORS([this](Request& req, Response& res) { production_router->Serve(req, res); });
  }

  std::unique_ptr<Router> Build(bool dev_mode) {
    return SetupRouter({.setup = &setup,
                        .portal = &portal,
                        .hub = &hub,
                        .admin = &admin,
                        .system = &system,
                        .tokenSecret = kSecret,
                        .auth = Auth(kSecret),
                        .clientIdentify = ClientIdentify(dev_mode, runner, NeighbourSource::kTools),
                        .adminDist = root / "admin",
                        .staticRoot = root / "static"});
  }
};

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}
bool IsTarget(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request the server would hand to the front, or nullopt for one its
// HTTP parser refuses.
std::optional<Request> ParseRequest(std::string_view text) {
  Request req;
  auto [line, rest] = SplitLine(text);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  req.method = std::string(line.substr(0, space));
  req.target = std::string(line.substr(space + 1));
  if (!IsToken(req.method) || !IsTarget(req.target)) return std::nullopt;
  if (!ParseTarget(req.target, req)) return std::nullopt;  // answered 400 by the server
  req.remote_addr = std::string(kPhoneIP) + ":51324";
  while (!rest.empty()) {
    std::tie(line, rest) = SplitLine(rest);
    if (line.empty()) break;
    if (line.starts_with(":peer ")) {
      req.remote_addr = std::string(line.substr(6));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return std::nullopt;
    const std::string_view value = TrimOws(line.substr(colon + 1));
    if (!IsFieldValue(value)) return std::nullopt;
    req.headers.Add(line.substr(0, colon), value);
  }
  req.body = std::string(rest);
  return req;
}

class Collector final : public BodyWriter {
 public:
  Result<void> Write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// The body as the client receives it.
std::string SentBody(const Response& res) {
  if (!res.stream()) return res.body;
  Collector collector;
  res.stream()(collector);
  return collector.out;
}

void CheckSingleRange(const Site& site, const Request& req, const Response& res, const std::string& body) {
  const std::string_view range = res.headers.Get("Content-Range");
  if (res.status != 206 || range.empty() || req.path != "/static/big.bin") return;
  uint64_t first = 0, last = 0, total = 0;
  const int n = std::sscanf(std::string(range).c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &first, &last, &total);
  Require(n == 3 && first <= last && last < total && total == site.big.size(), "a Content-Range is well-formed",
          range);
  Require(body == std::string_view(site.big).substr(first, last - first + 1), "a range answers the bytes it names",
          range);
}

// The input with its percent escapes resolved where they are well-formed.
std::string Decoded(std::string_view input) {
  std::string out;
  for (size_t i = 0; i < input.size(); ++i) {
    auto decoded = i + 2 < input.size() && input[i] == '%' ? PercentDecode(input.substr(i, 3), false)
                                                            : Result<std::string>(Fail(""));
    if (decoded) {
      out += *decoded;
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// Serves `req` and checks the answer; returns it.
Response ServeChecked(const Site& site, const Handler& front, bool dev_mode, std::string_view input, Request req) {
  const bool token = HasValidToken(req, kSecret);
  const Request sent = req;
  seen = Seen{};
  Response res;
  front(req, res);

  Require(res.status >= 100 && res.status <= 599, "the status is a valid HTTP status", std::to_string(res.status));
  for (const auto& [name, value] : res.headers.fields()) {
    Require(IsToken(name), "a response header name is a token", name);
    Require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
            "a response header value holds no line break", name + ": " + value);
  }
  const std::string body = SentBody(res);
  if (const std::string_view length = res.headers.Get("Content-Length"); !length.empty()) {
    Require(length == std::to_string(body.size()), "the body is as long as its Content-Length", length);
  }
  if (res.status == 405) Require(body.empty(), "405 has an empty body");
  if (res.headers.Get("Content-Type").starts_with("application/json") && !body.empty()) {
    Require(Json::accept(body), "a JSON answer is valid JSON", body);
  }
  // Handlers echo parts of the request; only a marker the request did not
  // bring can have come from a file.
  if (body.find(kOutsideMarker) != std::string::npos) {
    Require(input.find(kOutsideMarker) != std::string_view::npos ||
                Decoded(input).find(kOutsideMarker) != std::string::npos,
            "no answer holds a file from outside the roots", sent.target);
  }
  CheckSingleRange(site, sent, res, body);

  Require(!seen.admin || token, "a handler behind the token check runs only with a valid token", sent.target);
  if (sent.method == "OPTIONS" && !sent.Header("Access-Control-Request-Method").empty()) {
    Require(res.status == 204 && !seen.admin && !seen.identified, "a preflight is answered 204 and never routed");
  }
  if (sent.path == kSetupPath) {
    Require(!res.headers.Has("Access-Control-Allow-Origin"), "the first-boot page is never shared across origins");
  }
  if (seen.identified) {
    const std::string host = sent.RemoteHost();
    if (host != "127.0.0.1" && host != "::1" && host != sent.remote_addr) {
      Require(seen.client_ip == host, "the client IP is the peer's", seen.client_ip);
    }
    const std::string_view test_mac = sent.Header("X-Test-MAC");
    if (dev_mode && !test_mac.empty()) {
      Require(seen.client_mac == NormalizeMAC(test_mac), "development mode takes the test MAC", seen.client_mac);
    } else {
      Require(seen.client_mac.empty() || seen.client_mac == kPhoneMAC, "the MAC comes from the neighbour table",
              seen.client_mac);
    }
  }
  return res;
}

// Follows our own redirects (paths of this server) a few steps.
void FollowRedirects(const Site& site, const Handler& front, bool dev_mode, std::string_view input, const Request& first,
                     Response res) {
  Request req = first;
  for (int hop = 0; hop < 4; ++hop) {
    if (res.status != 301 && res.status != 302) return;
    const std::string location(res.headers.Get("Location"));
    if (!location.starts_with('/') || location.starts_with("//")) return;
    Require(IsTarget(location), "a redirect's location is a request target", location);
    Request next;
    next.method = req.method;
    next.headers = req.headers;
    next.remote_addr = req.remote_addr;
    next.target = location;
    Require(ParseTarget(location, next).has_value(), "a redirect's location parses as a target", location);
    if (res.status == 301) Require(CleanPath(next.path) == next.path, "a 301 leads to a clean path", location);
    req = next;
    res = ServeChecked(site, front, dev_mode, input, req);
  }
  Require(res.status != 301 && res.status != 302, "redirects end within a few steps", req.target);
}

}  // namespace
}  // namespace quenlark::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenlark::fuzz;
  static const bool ready = (QuietCheckedLogs(), true);
  (void)ready;
  static const Site site;

  const std::string_view input = AsText(data, size);
  auto req = ParseRequest(input);
  if (!req) return 0;
  for (const bool dev_mode : {true, false}) {
    const auto& front = dev_mode ? site.dev : site.production;
    quenlark::web::Response res = ServeChecked(site, front, dev_mode, input, *req);
    FollowRedirects(site, front, dev_mode, input, *req, std::move(res));
  }
  return 0;
}
