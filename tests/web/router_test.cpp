// The whole route table as start-up builds it, with stand-in handlers that
// report which of them answered and what the middleware attached.
#include <gtest/gtest.h>

#include "core/tokens.h"
#include "support/recording_runner.h"
#include "web/middleware.h"
#include "web/routes.h"
#include "web_test_util.h"

namespace quenlark::web {
namespace {

using quenlark::testing::MakeRequest;
using quenlark::testing::RecordingRunner;

constexpr const char* kSecret = "router-test-secret";
// The neighbour table scripted in the fixture has this address in lower case, so comparing with
// the upper-case form also checks that the middleware normalises it.
constexpr const char* kPhoneMAC = "3C:22:FB:01:02:03";

// A stand-in handler: answers 200 with its name, the client context and the
// path variable "mac".
Handler Named(std::string name) {
  // The name is moved into the closure, so the handler owns it and stays usable after Named has
  // returned and for any number of requests.
  return [name = std::move(name)](Request& req, Response& res) {
    // What the middleware did is read back from this JSON: "ip" and "mac" are empty strings on
    // routes where client identification did not run, and "admin" is true only once claims were
    // attached to the request context.
    writeJSON(res, 200,
              SortedDict({{"handler", name},
                          {"ip", GetClientIP(req)},
                          {"mac", GetClientMAC(req)},
                          {"var", std::string(req.PathVar("mac"))},
                          {"admin", req.context.admin_claims.has_value()}}));
  };
}

struct StandInSetup : SetupRoutes {
  void RegisterRoutes(Router& router) override {
    router.Get("/setup", Named("setup page"));
    router.Post("/setup", Named("setup save"));
  }
};

struct StandInPortal : PortalRoutes {
  void CaptivePortalDetect(Request& req, Response& res) override { Named("probe")(req, res); }
  void RegisterRoutes(RouteGroup& identified) override {
    identified.Get("/", Named("landing"));
    identified.Get("/api/portal/session", Named("portal session"));
    identified.Post("/api/portal/voucher", Named("portal voucher"));
  }
};

struct StandInHub : EventRoutes {
  void HandlePortalWS(Request& req, Response& res) override { Named("portal ws")(req, res); }
  // The secret becomes part of the reported name, so a test that expects "admin ws
  // router-test-secret" fails if the router passes on anything else.
  void HandleAdminWS(Request& req, Response& res, const std::string& secret) override {
    Named("admin ws " + secret)(req, res);
  }
};

struct StandInAdmin : AdminRoutes {
  // Login goes on the router itself while the other routes go in the group that carries auth. They
  // share the /api/admin prefix, but only the group's routes ask for a token.
  void RegisterRoutes(Router& router, const Middleware& auth) override {
    router.Post("/api/admin/login", Named("login"));
    RouteGroup& admin = router.Group("/api/admin", auth);
    admin.Get("/dashboard", Named("dashboard"));
    admin.Post("/sessions/{mac}/kick", Named("kick"));
  }
};

struct StandInSystem : SystemRoutes {
  // Paths are relative to the group handed in: "/info" is reached as /api/admin/system/info, and
  // the group brings its own middleware.
  void RegisterRoutes(RouteGroup& system) override {
    system.Get("/info", Named("system info"));
    system.Post("/reboot", Named("reboot"));
  }
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    runner_.OnPrefix("ip neigh show 10.0.0.23", "10.0.0.23 dev eth1 lladdr 3c:22:fb:01:02:03 REACHABLE\n");
    runner_.OnPrefix("ip neigh show 10.0.0.5", "10.0.0.5 dev eth1 lladdr aa:bb:cc:00:00:05 REACHABLE\n");
    // The two directories do not exist, so no test can lean on files from disk. The cases for
    // /static and /admin pages only ask how a route is classed and never fetch a file.
    router_ = SetupRouter({.setup = &setup_,
                           .portal = &portal_,
                           .hub = &hub_,
                           .admin = &admin_,
                           .system = &system_,
                           .tokenSecret = kSecret,
                           .auth = Auth(kSecret),
                           .clientIdentify = ClientIdentify(false, runner_, NeighbourSource::kTools),
                           .adminDist = "/nonexistent/admin/dist",
                           .staticRoot = "/nonexistent/web/static"});
  }

  // The request is taken by value because handlers and middleware get it as a mutable reference;
  // what they attach stays in this copy.
  Response Serve(Request req) {
    Response res;
    router_->Serve(req, res);
    return res;
  }
  Response Serve(std::string method, std::string target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Serve(MakeRequest(std::move(method), std::move(target), headers));
  }
  static Json Body(const Response& res) { return Json::parse(res.body); }
  std::string Bearer() { return "Bearer " + GenerateToken("admin", kSecret).value(); }

  RecordingRunner runner_;
  StandInSetup setup_;
  StandInPortal portal_;
  StandInHub hub_;
  StandInAdmin admin_;
  StandInSystem system_;
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, EachRouteReachesItsHandler) {
  // One valid token is sent with every case, so the protected routes answer 200 and the public
  // ones are shown to put up with the header.
  const std::string token = Bearer();
  struct Case {
    std::string method, target, handler;
    bool identified;  // client identification ran
  };
  const Case cases[] = {
      {"GET", "/setup", "setup page", false},
      {"POST", "/setup", "setup save", false},
      {"GET", "/generate_204", "probe", true},
      {"GET", "/hotspot-detect.html", "probe", true},
      {"GET", "/library/test/success.html", "probe", true},
      {"GET", "/", "landing", true},
      {"GET", "/api/portal/session", "portal session", true},
      {"POST", "/api/portal/voucher", "portal voucher", true},
      {"GET", "/ws/portal", "portal ws", true},
      {"POST", "/api/admin/login", "login", false},
      {"GET", "/api/admin/dashboard", "dashboard", false},
      {"GET", "/api/admin/system/info", "system info", false},
      {"GET", "/ws/admin?token=x", std::string("admin ws ") + kSecret, false},
      {"GET", "/api/health", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Forgets the commands of the case before, so the check on Commands() below speaks for this
    // request alone. The scripted answers have to survive it, since later cases still expect the
    // MAC.
    runner_.Clear();
    const Response res = Serve(c.method, c.target, {{"Authorization", token}});
    ASSERT_EQ(res.status, 200) << res.body;
    if (c.handler.empty()) continue;
    const Json body = Body(res);
    EXPECT_EQ(body["handler"], c.handler);
    EXPECT_EQ(body["mac"], c.identified ? kPhoneMAC : "");
    EXPECT_EQ(body["ip"], c.identified ? "10.0.0.23" : "");
    // The neighbour lookup is paid only by the identified routes.
    EXPECT_EQ(runner_.Commands().empty(), !c.identified);
  }
}

TEST_F(RouterTest, RouterAnswersOfItsOwn) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // for redirects
    std::string body;      // exact, when not empty
  };
  // No case sends a token. "/portals-and-more" shows that the portal redirect goes by plain
  // prefix, not by whole path segment. The 301 cases show that cleaning keeps the query ("?x=1")
  // and a trailing slash ("/admin/a/../b/" becomes "/admin/b/").
  const Case cases[] = {
      {"GET", "/portal/x", 302, "/", ""},
      {"POST", "/portal", 302, "/", ""},
      {"GET", "/portals-and-more", 302, "/", ""},
      {"GET", "/admin", 404, "", "404 page not found\n"},
      {"GET", "/favicon.ico", 404, "", "404 page not found\n"},
      {"GET", "/api/admin/nothing-here", 404, "", "404 page not found\n"},
      // A GET-only route asked with POST: 405 before any token check.
      {"POST", "/api/admin/dashboard", 405, "", ""},
      {"DELETE", "/api/health", 405, "", ""},
      {"GET", "/api/admin/sessions/AA:BB:CC:DD:EE:FF/kick", 405, "", ""},
      {"GET", "//api//health", 301, "/api/health", ""},
      {"GET", "/api/./health?x=1", 301, "/api/health?x=1", ""},
      {"GET", "/static/../api/health", 301, "/api/health", ""},
      {"GET", "/admin/a/../b/", 301, "/admin/b/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response res = Serve(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    // An empty location in the table also asserts something: the 404 and 405 answers must carry no
    // Location.
    EXPECT_EQ(std::string(res.headers.Get("Location")), c.location);
    // An empty body in the table means "not checked" for a redirect, but for a 405 it means the
    // body really has to be empty.
    if (!c.body.empty() || c.status == 405) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_FALSE(res.headers.Has("Access-Control-Allow-Origin"));
  }
}

TEST_F(RouterTest, SystemRouteFallsThroughAdminGroupToItsOwnTokenCheck) {
  // A 401 here, where the unknown /api/admin/nothing-here gets a 404 without a token, shows that
  // the route was found first and its token check ran afterwards.
  const Response missing = Serve("GET", "/api/admin/system/info");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, R"({"error":"missing authorization header"})");
  EXPECT_EQ(missing.headers.Get("Content-Type"), "application/json");

  const Response bad = Serve("POST", "/api/admin/system/reboot", {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"error":"invalid or expired token"})");

  const Response ok = Serve("POST", "/api/admin/system/reboot", {{"Authorization", Bearer()}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok)["handler"], "reboot");
  // The handler sees admin claims only because the token check stored them in the request context
  // before calling it.
  EXPECT_EQ(Body(ok)["admin"], true);
}

TEST_F(RouterTest, PathVariablesReachTheHandlerDecoded) {
  // %46 is the letter F, so "f%46" has to arrive as "fF". Dashes and mixed case come through as
  // sent: the router decodes the variable but does not normalise it as a MAC.
  const Response res = Serve("POST", "/api/admin/sessions/aa-bb-cc-dd-ee-f%46/kick", {{"Authorization", Bearer()}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Body(res)["handler"], "kick");
  EXPECT_EQ(Body(res)["var"], "aa-bb-cc-dd-ee-fF");
}

TEST_F(RouterTest, LoginNeedsNoTokenButItsNeighboursDo) {
  EXPECT_EQ(Serve("POST", "/api/admin/login").status, 200);
  const Response res = Serve("GET", "/api/admin/dashboard");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"missing authorization header"})");
}

TEST_F(RouterTest, HealthAnswersOkWithNewline) {
  const Response res = Serve("GET", "/api/health");
  EXPECT_EQ(res.status, 200);
  // The newline is part of this answer, whereas the token errors are compared without one.
  EXPECT_EQ(res.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
}

TEST_F(RouterTest, ForwardedForIsTrustedOnlyFromLoopback) {
  struct Case {
    std::string remote;
    std::string ip;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "10.0.0.5"},
      {"[::1]:5000", "10.0.0.5"},
      {"10.0.0.23:5000", "10.0.0.23"},
      {"127.0.0.2:5000", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    const Response res =
        Serve(MakeRequest("GET", "/generate_204", {{"X-Forwarded-For", " 10.0.0.5 , 10.0.0.1"}}, c.remote));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(Body(res)["ip"], c.ip);
  }
  // The forwarded address is the one looked up in the neighbour table.
  const Response res =
      Serve(MakeRequest("GET", "/generate_204", {{"X-Forwarded-For", "10.0.0.5, 10.0.0.1"}}, "127.0.0.1:5000"));
  EXPECT_EQ(Body(res)["mac"], "AA:BB:CC:00:00:05");
}

TEST_F(RouterTest, HandlersThatDoNotExistYetLeaveTheirRoutesOut) {
  RecordingRunner runner;
  // No handler objects are passed at all. The portal redirect and the health answer remain because
  // the router gives them itself, and the dashboard is a 404 rather than a 401 since no admin
  // group is there to ask for a token.
  auto bare = SetupRouter({.tokenSecret = kSecret, .auth = Auth(kSecret), .clientIdentify = ClientIdentify(false, runner, NeighbourSource::kTools)});
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : {Case{"/setup", 404}, Case{"/generate_204", 404}, Case{"/portal/x", 302},
                        Case{"/api/admin/dashboard", 404}, Case{"/ws/admin", 404}, Case{"/api/health", 200}}) {
    SCOPED_TRACE(c.target);
    // The fixture's Serve always uses router_, so the bare router is driven by hand, with a named
    // request it can modify.
    Request req = MakeRequest("GET", c.target);
    Response res;
    bare->Serve(req, res);
    EXPECT_EQ(res.status, c.status);
  }
}

// Only routes registered as never blocking and the router's own answers
// may run on an I/O thread; a route behind group middleware that may block
// never does, whatever it says.
TEST_F(RouterTest, OnlyRoutesThatNeverBlockAndTheRoutersOwnAnswersNeverBlock) {
  // Middleware that only calls on: the groups below differ in what they declare about blocking,
  // not in what they do.
  const Middleware pass = [](Request& req, Response& res, const Handler& next) { next(req, res); };
  // The group is made without a Blocking argument and so counts as one that may block, which
  // overrides the route's own kNever.
  router_->Group("/extra", pass).Handle({"GET"}, "/memory", Named("memory"), Blocking::kNever);
  RouteGroup& quick = router_->Group("/quick", pass, Blocking::kNever);
  quick.Handle({"GET"}, "/memory", Named("quick memory"), Blocking::kNever);
  // Get states nothing about blocking, so this route counts as blocking even in a group that never
  // does.
  quick.Get("/disk", Named("quick disk"));
  // Every group on the way down has to be declared kNever. The inner one is not, so its route is
  // classed as blocking although /quick and the route itself both say kNever.
  quick.Group("/inner", pass).Handle({"GET"}, "/memory", Named("inner memory"), Blocking::kNever);
  struct Case {
    std::string method;
    std::string target;
    bool never_blocks;
  };
  const Case cases[] = {
      {"GET", "/static/app.js", true},
      {"HEAD", "/static/app.js", true},
      {"GET", "/admin/sessions", true},
      {"POST", "/static/app.js", true},     // 405
      {"GET", "/nowhere", true},            // 404
      {"GET", "/static//app.js", true},     // 301 to the clean path
      {"GET", "/", false},                  // landing page, client identified
      {"GET", "/generate_204", true},       // probes: identified and answered from memory
      {"GET", "/setup", false},
      {"GET", "/api/health", true},         // a constant answer
      {"POST", "/api/admin/login", false},
      {"GET", "/api/admin/dashboard", false},
      {"GET", "/ws/admin", false},
      {"GET", "/extra/memory", false},
      {"GET", "/quick/memory", true},
      {"GET", "/quick/disk", false},
      {"GET", "/quick/inner/memory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Only the classification is asked for and no handler runs, so the answer must come from the
    // method and path alone.
    EXPECT_EQ(router_->NeverBlocks(MakeRequest(c.method, c.target)), c.never_blocks);
  }
}

}  // namespace
}  // namespace quenlark::web
