// The cross-origin layer, client identification and the admin-token check,
// each around a handler that records whether it was reached.
#include <gtest/gtest.h>

#include "core/tokens.h"
#include "support/recording_runner.h"
#include "web/middleware.h"
#include "web_test_util.h"

namespace quenlark::web {
namespace {

using quenlark::testing::MakeRequest;
using quenlark::testing::RecordingRunner;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Puts a recording handler behind each layer and checks what the layer lets through, what it adds
// to the request and what it answers by itself. Status 299 comes from the recording handler, so it
// shows that the request passed. WithCORS and JsonBodiesOnly wrap a handler and return a new one,
// while ClientIdentify and Auth yield a middleware that is given the next handler at each call.
// The flag is never reset, so each request needs an object of its own.
struct Reached {
  bool reached = false;
  Request seen;
  // The returned handler points back to this object, which must therefore outlive it. The request
  // is copied as it arrives, so that what the layer stored in it can be examined after the call.
  Handler handler() {
    return [this](Request& req, Response& res) {
      reached = true;
      seen = req;
      res.status = 299;
    };
  }
};

// Sends one request through a newly wrapped handler. The default path belongs to the customer's
// side, where cross-origin use is granted.
Response RunCORS(Reached& target, std::string method, HeaderList headers, std::string path = "/api/portal/session") {
  Handler front = WithCORS(target.handler());
  Request req = MakeRequest(std::move(method), std::move(path), headers);
  Response res;
  front(req, res);
  return res;
}

TEST(CorsTest, PreflightIsAnsweredWithoutRouting) {
  struct Case {
    std::string name;
    HeaderList headers;
    bool allowed;
    std::string allow_methods;
    std::string allow_headers;
  };
  // The answer repeats the one method asked for and the header list as it was sent, letter case
  // included, instead of listing all that is allowed. A refusal is still 204, but without any
  // grant, which is what makes the browser stop. One header outside the allowed set refuses the
  // whole request, method included.
  const Case cases[] = {
      {"put with authorization",
       {{"Origin", "http://10.0.0.1"}, {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "Authorization"}},
       true, "PUT", "Authorization"},
      {"headers in any case",
       {{"Origin", "x"}, {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, AUTHORIZATION"}},
       true, "POST", "content-type, AUTHORIZATION"},
      {"no headers requested", {{"Origin", "x"}, {"Access-Control-Request-Method", "DELETE"}}, true, "DELETE", ""},
      {"options always allowed", {{"Origin", "x"}, {"Access-Control-Request-Method", "OPTIONS"}}, true, "OPTIONS", ""},
      {"method not allowed", {{"Origin", "x"}, {"Access-Control-Request-Method", "PROPFIND"}}, false, "", ""},
      {"header not allowed",
       {{"Origin", "x"}, {"Access-Control-Request-Method", "GET"}, {"Access-Control-Request-Headers", "X-Token"}},
       false, "", ""},
      {"no origin", {{"Access-Control-Request-Method", "GET"}}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reached target;
    const Response res = RunCORS(target, "OPTIONS", c.headers);
    EXPECT_FALSE(target.reached);
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    // Sent on refusals too, since the answer depends on these three headers either way.
    EXPECT_EQ(res.headers.Get("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    // An absent header reads as an empty string, so the empty expectations mean that nothing was
    // granted.
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.allowed ? "*" : "");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), c.allow_methods);
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), c.allow_headers);
    // Browsers reject a wildcard origin combined with credentials, so the two must not appear
    // together.
    EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(res.headers.Has("Access-Control-Max-Age"));
  }
}

TEST(CorsTest, OtherRequestsAreRoutedWithOriginAnswered) {
  struct Case {
    std::string method;
    HeaderList headers;
    std::string allow_origin;
  };
  // The grant needs both an Origin and an accepted method: HEAD is routed like the others but gets
  // none.
  const Case cases[] = {
      {"GET", {{"Origin", "http://x"}}, "*"},
      {"PATCH", {{"Origin", "http://x"}}, "*"},
      {"GET", {}, ""},
      {"HEAD", {{"Origin", "http://x"}}, ""},
      // OPTIONS without a requested method is not a preflight.
      {"OPTIONS", {{"Origin", "http://x"}}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Reached target;
    const Response res = RunCORS(target, c.method, c.headers);
    EXPECT_TRUE(target.reached);
    EXPECT_EQ(res.status, 299);
    // Present even when no Origin was sent, so that a cache does not reuse that answer for a page
    // that needs the grant.
    EXPECT_EQ(res.headers.Get("Vary"), "Origin");
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.allow_origin);
  }
}

// The owner's side is same-origin: another site's page gets no CORS grant for
// it, neither on a preflight nor on a plain request. The customer's side
// keeps its grant.
TEST(CorsTest, TheOwnersSideIsNeverSharedWithOtherOrigins) {
  struct Case {
    std::string path;
    bool shared;
  };
  // The owner's paths are matched by whole segments: /api/admin and what lies below it are closed,
  // while /api/administrator merely starts with the same letters and stays shared.
  const Case cases[] = {
      {"/api/admin/login", false}, {"/api/admin/system/backup", false}, {"/api/admin", false},
      {"/ws/admin", false},        {"/admin/", false},                  {"/admin/assets/app.js", false},
      {"/setup", false},           {"/api/captive", true},              {"/api/portal/rates", true},
      {"/api/health", true},       {"/api/administrator", true},        {"/administration", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reached preflighted;
    // The method and both headers are acceptable in themselves, so only the path can decide the
    // outcome.
    const Response preflight = RunCORS(preflighted, "OPTIONS",
                                       {{"Origin", "http://evil.example"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "Authorization, Content-Type"}},
                                       c.path);
    EXPECT_FALSE(preflighted.reached);
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Origin"), c.shared ? "*" : "");
    EXPECT_EQ(preflight.headers.Has("Access-Control-Allow-Headers"), c.shared);
    Reached posted;
    const Response plain = RunCORS(posted, "POST", {{"Origin", "http://evil.example"}}, c.path);
    // Withholding the grant does not stop a plain request: the handler still runs, and only the
    // browser keeps the answer from the other page. What may be done is therefore left to the
    // checks behind this layer.
    EXPECT_TRUE(posted.reached);
    EXPECT_EQ(plain.headers.Get("Access-Control-Allow-Origin"), c.shared ? "*" : "");
  }
}

TEST(JsonBodiesOnlyTest, AdminBodiesMustBeJSON) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string body;
    bool routed;
  };
  // The media type is compared without letter case and without its parameters, but as a whole, so
  // application/jsonx fails. A body with no type is refused, while a request without a body needs
  // none. Plain text, URL-encoded and multipart are the types a form on another site can send
  // without a preflight; requiring JSON makes the browser ask first.
  const Case cases[] = {
      {"/api/admin/login", "application/json", R"({"password":"x"})", true},
      {"/api/admin/login", "Application/JSON; charset=utf-8", R"({"password":"x"})", true},
      {"/api/admin/login", "text/plain", R"({"password":"x"})", false},
      {"/api/admin/login", "application/x-www-form-urlencoded", R"({"password":"x"})", false},
      {"/api/admin/login", "multipart/form-data; boundary=b", "--b--", false},
      {"/api/admin/login", "", R"({"password":"x"})", false},
      {"/api/admin/login", "application/jsonx", R"({"password":"x"})", false},
      {"/api/admin/sessions/aa/kick", "", "", true},  // no body, nothing to type
      {"/api/admin/system/restore", "multipart/form-data; boundary=b", "--b--", true},
      {"/api/admin/system/restore", "application/gzip", "\x1f\x8b", true},
      {"/api/portal/voucher", "text/plain", R"({"code":"x"})", true},  // the portal is not the owner's side
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.content_type);
    Reached target;
    // The listed path is exempt from the rule, because a restore takes an uploaded file instead of
    // JSON.
    Handler front = JsonBodiesOnly(target.handler(), {"/api/admin/system/restore"});
    HeaderList headers;
    // An empty type means that the header is left out, not sent empty.
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    Request req = MakeRequest("POST", c.path, headers);
    req.body = c.body;
    Response res;
    front(req, res);
    EXPECT_EQ(target.reached, c.routed);
    EXPECT_EQ(res.status, c.routed ? 299 : 415);
    if (!c.routed) {
      // Only the message is looked for, so the form of the body around it is left open.
      EXPECT_NE(res.body.find("request body must be JSON"), std::string::npos) << res.body;
    }
  }
}

// One client as the server sees it and what should be found out about it. remote is the peer's
// address, normally with a port; an empty ip or mac means that it stays unknown.
struct IdentifyCase {
  std::string name;
  bool dev_mode;
  std::string remote;
  HeaderList headers;
  std::string ip;
  std::string mac;
};

TEST(ClientIdentifyTest, FindsAddressAndMAC) {
  const IdentifyCase cases[] = {
      {"neighbour table", false, "10.0.0.23:4000", {}, "10.0.0.23", "3C:22:FB:01:02:03"},
      {"test MAC ignored outside dev mode", false, "10.0.0.23:4000", {{"X-Test-MAC", "aa-bb-cc-dd-ee-ff"}},
       "10.0.0.23", "3C:22:FB:01:02:03"},
      {"test MAC in dev mode, normalised", true, "10.0.0.23:4000", {{"X-Test-MAC", " aa-bb-cc-dd-ee-ff "}},
       "10.0.0.23", "AA:BB:CC:DD:EE:FF"},
      {"empty test MAC falls back", true, "10.0.0.23:4000", {{"X-Test-MAC", ""}}, "10.0.0.23", "3C:22:FB:01:02:03"},
      {"unknown client", false, "10.0.0.99:4000", {}, "10.0.0.99", ""},
      {"peer without port", false, "10.0.0.23", {}, "", ""},
      {"forwarded from loopback", false, "127.0.0.1:4000", {{"X-Forwarded-For", "10.0.0.23,10.0.0.1"}},
       "10.0.0.23", "3C:22:FB:01:02:03"},
      {"forwarded from elsewhere ignored", false, "10.0.0.99:4000", {{"X-Forwarded-For", "10.0.0.23"}},
       "10.0.0.99", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    runner.OnPrefix("ip neigh show 10.0.0.23", "10.0.0.23 dev eth1 lladdr 3c:22:fb:01:02:03 REACHABLE\n");
    runner.OnPrefix("ip neigh show", "", "exit status 1");
    runner.OnPrefix("arp", "", "exit status 1");
    Reached target;
    std::vector<std::string> heard;
    // With kTools the neighbours are looked up through commands, which the runner answers, so the
    // machine's own table is not consulted.
    const Middleware identify = ClientIdentify(c.dev_mode, runner, NeighbourSource::kTools,
                                               [&](const std::string& mac, const std::string& ip) {
                                                 // The flag must still be false here, which fixes the
                                                 // order: the client is announced first and handled
                                                 // afterwards.
                                                 EXPECT_FALSE(target.reached) << "heard before the handler";
                                                 heard.push_back(mac + " " + ip);
                                               });
    Request req = MakeRequest("GET", "/generate_204", c.headers, c.remote);
    Response res;
    identify(req, res, target.handler());
    ASSERT_TRUE(target.reached);  // identification never refuses
    EXPECT_EQ(GetClientIP(target.seen), c.ip);
    EXPECT_EQ(GetClientMAC(target.seen), c.mac);
    // Only a client with both a MAC and an address is announced.
    const std::vector<std::string> want =
        c.mac.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.mac + " " + c.ip};
    // Comparing the whole list also catches a client that is announced twice.
    EXPECT_EQ(heard, want);
  }
}

TEST(AuthTest, RefusesWithExactBodiesAndPassesValidTokens) {
  const std::string secret = "auth-test-secret";
  const std::string token = GenerateToken("admin", secret).value();
  // Signed with the right secret, so its age is the only ground for refusing it.
  const std::string expired = GenerateTokenAt("admin", secret, 1000).value();
  // Names the same user as the valid token, so only the signature can give it away.
  const std::string foreign = GenerateToken("admin", "another secret").value();
  struct Case {
    std::string name;
    HeaderList headers;
    std::string refusal;  // empty: passes
  };
  // A missing header and an empty one are the same case. The scheme is matched in any letter case
  // and ends at the first space; a second space stays at the front of the token and spoils it.
  // Garbage, an old token and a foreign signature share one sentence, so the answer does not tell
  // which check failed.
  const Case cases[] = {
      {"no header", {}, R"({"error":"missing authorization header"})"},
      {"empty header", {{"Authorization", ""}}, R"({"error":"missing authorization header"})"},
      {"scheme alone", {{"Authorization", "Bearer"}}, R"({"error":"invalid authorization format"})"},
      {"other scheme", {{"Authorization", "Basic " + token}}, R"({"error":"invalid authorization format"})"},
      {"garbage token", {{"Authorization", "Bearer abc.def.ghi"}}, R"({"error":"invalid or expired token"})"},
      {"expired", {{"Authorization", "Bearer " + expired}}, R"({"error":"invalid or expired token"})"},
      {"other secret", {{"Authorization", "Bearer " + foreign}}, R"({"error":"invalid or expired token"})"},
      {"second space kept in the token", {{"Authorization", "Bearer  " + token}},
       R"({"error":"invalid or expired token"})"},
      {"valid", {{"Authorization", "Bearer " + token}}, ""},
      {"scheme in capitals", {{"Authorization", "BEARER " + token}}, ""},
  };
  // One instance serves all the rows, so a refusal must leave nothing behind that affects the next
  // request.
  const Middleware auth = Auth(secret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reached target;
    Request req = MakeRequest("GET", "/api/admin/dashboard", c.headers);
    Response res;
    auth(req, res, target.handler());
    if (c.refusal.empty()) {
      ASSERT_TRUE(target.reached);
      // Stops the test before the claims are read below, as reading an empty optional is
      // undefined.
      ASSERT_TRUE(target.seen.context.admin_claims.has_value());
      EXPECT_EQ((*target.seen.context.admin_claims)["sub"], "admin");
      continue;
    }
    EXPECT_FALSE(target.reached);
    EXPECT_EQ(res.status, 401);
    // The comparison is exact and the expected bodies have no newline at the end, unlike those of
    // writeJSON.
    EXPECT_EQ(res.body, c.refusal);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace quenlark::web
