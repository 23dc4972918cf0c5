// The portal listener's redirect of captured requests, around a handler
// that records whether it was reached, and the check of the URL the portal
// later offers as a way back.
#include "web/captive_redirect.h"

#include <gtest/gtest.h>

#include "web_test_util.h"

namespace quenlark::web {
namespace {

using quenlark::testing::MakeRequest;

// Runs the redirect and the URL check as plain calls, without sockets. Serve wraps a recording
// handler with RedirectForeignHosts, passes one request through it and returns the response with
// the reached flag, so a test can tell a request let through (299) from one captured (302). The
// last test gives addresses to ContinueURL and hands the result straight to ContinueHost, as the
// two must agree on what was refused. The tables share one portal address; only the address test
// changes it between two requests of the same handler.
constexpr const char* kPortal = "10.0.0.1";

struct Answer {
  bool reached = false;
  Response res;
};

Answer Serve(const std::string& target, const std::string& host, std::string address = kPortal) {
  Answer out;
  // The recording handler holds a reference to out, so this wrapper must not outlive the call.
  Handler front = RedirectForeignHosts([address] { return address; },
                                       [&out](Request&, Response& res) {
                                         out.reached = true;
                                         // A status the redirect does not produce, so seeing it
                                         // later proves that the handler's own answer came through
                                         // unchanged.
                                         res.status = 299;
                                       });
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty host sends no Host header at all, which is the HTTP/1.0 case, not a header with an
  // empty value.
  if (!host.empty()) headers.emplace_back("Host", host);
  Request req = MakeRequest("GET", target, headers);
  front(req, out.res);
  return out;
}

TEST(CaptiveRedirectTest, OwnAddressProbesAndCaptiveApiAreServed) {
  struct Case {
    std::string name;
    std::string target;
    std::string host;
  };
  const Case cases[] = {
      {"own address", "/", "10.0.0.1"},
      {"own address with port", "/api/portal/session", "10.0.0.1:80"},
      {"own address, admin port", "/", "10.0.0.1:3000"},
      {"no host (HTTP/1.0)", "/", ""},
      {"android probe, foreign host", "/generate_204", "connectivitycheck.gstatic.com"},
      {"apple probe, foreign host", "/hotspot-detect.html", "captive.apple.com"},
      {"windows probe, foreign host", "/connecttest.txt", "www.msftconnecttest.com"},
      {"captive api, foreign host", "/api/captive", "example.com"},
      {"captive api below, foreign host", "/api/captive/x", "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Serve(c.target, c.host);
    EXPECT_TRUE(a.reached);
    EXPECT_EQ(a.res.status, 299);
    EXPECT_FALSE(a.res.headers.Has("Location"));
  }
}

TEST(CaptiveRedirectTest, ForeignHostsAreSentToThePortalWithTheirUrl) {
  struct Case {
    std::string name;
    std::string target;
    std::string host;
    std::string location;
  };
  const Case cases[] = {
      {"plain site", "/", "198.18.0.2", "http://10.0.0.1/?url=http%3A%2F%2F198.18.0.2%2F"},
      {"path and query", "/a/b?x=1&y=%20z", "example.com:8080",
       "http://10.0.0.1/?url=http%3A%2F%2Fexample.com%3A8080%2Fa%2Fb%3Fx%3D1%26y%3D%2520z"},
      {"a neighbour of the portal's address", "/", "10.0.0.10", "http://10.0.0.1/?url=http%3A%2F%2F10.0.0.10%2F"},
      {"absolute target", "http://example.com/p", "example.com", "http://10.0.0.1/?url=http%3A%2F%2Fexample.com%2Fp"},
      {"probe-like path elsewhere", "/generate_204/x", "example.com",
       "http://10.0.0.1/?url=http%3A%2F%2Fexample.com%2Fgenerate_204%2Fx"},
      {"captive api look-alike", "/api/captivex", "example.com",
       "http://10.0.0.1/?url=http%3A%2F%2Fexample.com%2Fapi%2Fcaptivex"},
      {"markup in host", "/", "\"><script>alert(1)</script>",
       "http://10.0.0.1/?url=http%3A%2F%2F%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%2F"},
      {"header break in host", "/", "evil\r\nSet-Cookie: a=b",
       "http://10.0.0.1/?url=http%3A%2F%2Fevil%0D%0ASet-Cookie%3A%20a%3Db%2F"},
      {"non-ascii host", "/", "\xc3\xa9.example", "http://10.0.0.1/?url=http%3A%2F%2F%C3%A9.example%2F"},
      {"too long to carry", "/" + std::string(kMaxOriginalURL, 'a'), "example.com", "http://10.0.0.1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Serve(c.target, c.host);
    EXPECT_FALSE(a.reached);
    EXPECT_EQ(a.res.status, 302);
    EXPECT_EQ(a.res.headers.Get("Location"), c.location);
    // The client must open a new connection for its next request instead of reusing the captured
    // one.
    EXPECT_EQ(a.res.headers.Get("Connection"), "close");
    // A stored redirect would keep sending the site's visitors to the portal after they are let
    // through.
    EXPECT_EQ(a.res.headers.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(a.res.headers.Get("Pragma"), "no-cache");
    EXPECT_EQ(a.res.headers.Get("Expires"), "0");
    EXPECT_EQ(a.res.body, "");
  }
}

TEST(CaptiveRedirectTest, TheAddressIsReadAtEachRequest) {
  std::string address = "10.0.0.1";
  Handler front =
      RedirectForeignHosts([&address] { return address; }, [](Request&, Response& res) { res.status = 299; });
  auto serve = [&front](const std::string& host) {
    Request req = MakeRequest("GET", "/", {{"Host", host}});
    Response res;
    front(req, res);
    return res;
  };
  EXPECT_EQ(serve("10.0.0.1").status, 299);
  address = "192.168.8.1";
  // The former address is now a foreign host like any other, and is itself carried as the URL to
  // return to.
  const Response moved = serve("10.0.0.1");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers.Get("Location"), "http://192.168.8.1/?url=http%3A%2F%2F10.0.0.1%2F");
  EXPECT_EQ(serve("192.168.8.1:80").status, 299);
}

TEST(CaptiveRedirectTest, OnlyPlainHttpSitesAreOfferedBack) {
  struct Case {
    std::string name;
    std::string url;
    std::string accepted;  // empty: refused
    std::string host;
  };
  // An accepted URL comes back byte for byte: a missing path gets no slash added. The scheme is
  // compared with its letter case, and the portal's own address is refused with or without a port,
  // since going back there would lead nowhere new.
  const Case cases[] = {
      {"plain site", "http://198.18.0.2/", "http://198.18.0.2/", "198.18.0.2"},
      {"port, path and query", "http://example.com:8080/a?b=1&c=2", "http://example.com:8080/a?b=1&c=2",
       "example.com:8080"},
      {"no path", "http://example.com", "http://example.com", "example.com"},
      {"https", "https://example.com/", "", ""},
      {"script", "javascript:alert(1)", "", ""},
      {"scheme in capitals", "HTTP://example.com/", "", ""},
      {"no host", "http:///x", "", ""},
      {"user part", "http://a@example.com/", "", ""},
      {"quote", "http://example.com/\"onmouseover=x", "", ""},
      {"angle bracket", "http://example.com/<script>", "", ""},
      {"space", "http://example.com/a b", "", ""},
      {"control", "http://example.com/\n", "", ""},
      {"the portal itself", "http://10.0.0.1/", "", ""},
      {"the portal itself with port", "http://10.0.0.1:80/x", "", ""},
      {"too long", "http://example.com/" + std::string(kMaxOriginalURL, 'a'), "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ContinueURL(c.url, kPortal);
    EXPECT_EQ(got, c.accepted);
    // Refused rows pass an empty string here, so this also checks that no URL gives no host.
    EXPECT_EQ(ContinueHost(got), c.host);
  }
}

}  // namespace
}  // namespace quenlark::web
