// The portal pages, probes and API against a real database, the real session
// manager, billing engine and voucher service, and the page templates of the
// source tree.
#include <gtest/gtest.h>

#include <functional>

#include <fstream>
#include <regex>

#include "core/network_validation.h"
#include "core/record_store.h"
#include "portal/portal_fixture.h"
#include "portal/portal_texts.h"
#include "support/param_name.h"

namespace quenlark::testing {
namespace {

using P = PortalHandler;

// The result owns its text, so it stays valid after a temporary response is gone. That lets a test
// pass the result of Call straight in.
std::string Header(const web::Response& res, std::string_view name) { return std::string(res.headers.Get(name)); }

// Meant for bodies that must be JSON. Where the exact bytes matter, such as key order or the final
// newline, the tests compare res.body itself instead.
Json Body(const web::Response& res) { return Json::parse(res.body); }

// What the page carries in its status card.
std::string RemainingAttr(const std::string& html) {
  // The match holds iterators into html, not copies of its text, so the group is turned into a
  // string before the function returns.
  std::smatch m;
  // The backslash before the closing quote is needed: a bare parenthesis followed by a quote would
  // end the raw string early. The regex reads the pair as a plain quote. A page without the
  // attribute gives an empty string, which no expected number of seconds can equal.
  return std::regex_search(html, m, std::regex(R"(data-remaining="([^"]*)\")")) ? m[1].str() : "";
}

// The phone has a running session before the request, so the redirect must win over the status
// page as well as over the landing page. CompleteSetup is left out on purpose: without that
// setting the portal counts as not set up.
TEST_F(PortalTest, LandingRedirectsToSetupBeforeFirstBoot) {
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  auto res = Call(&P::LandingPage, PortalRequest("GET", "/"));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(Header(res, "Location"), "/setup");
}

TEST_F(PortalTest, UnidentifiedClientGetsTheLandingPage) {
  CompleteSetup();
  // Free time is switched on so that its absence from the page can only come from the empty MAC,
  // not from the setting.
  Set("free_time_enabled", "true");
  auto res = Call(&P::LandingPage, PortalRequest("GET", "/", ""));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Header(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("data-page=\"landing\""), std::string::npos);
  EXPECT_NE(res.body.find("<h1>Kanto Wi-Fi</h1>"), std::string::npos);
  // The seeded rates, in sort order, when the owner shows them.
  const size_t one = res.body.find("&#8369;1<"), twenty = res.body.find("&#8369;20<");
  // The search texts end in "<" so that 1 peso does not match 10 pesos. A text that is not found
  // gives npos, the largest size_t, and a missing 20 would then pass the order check, so both are
  // checked for presence first.
  EXPECT_NE(one, std::string::npos);
  EXPECT_NE(twenty, std::string::npos);
  EXPECT_LT(one, twenty);
  EXPECT_EQ(res.body.find("Free "), std::string::npos) << "free time offered to an unknown device";
  EXPECT_EQ(res.body.find("Device "), std::string::npos);
}

TEST_F(PortalTest, LandingShowsOnlyWhatTheOwnerEnabled) {
  CompleteSetup();
  // The portal was built in the fixture with both switches on. The edit comes afterwards, so the
  // handler has to look at the configuration for the request and not keep what it saw when it was
  // built.
  config.EditInMemory([](ConfigData& c) {
    c.Portal.ShowRates = false;
    c.Portal.ShowVoucher = false;
  });
  auto res = Call(&P::LandingPage, PortalRequest("GET", "/"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find("&#8369;"), std::string::npos);
  EXPECT_EQ(res.body.find("data-form=\"voucher\""), std::string::npos);
  // The coin button does not depend on either switch and has to remain when both are off.
  EXPECT_NE(res.body.find("data-action=\"claim-coinslot\""), std::string::npos);
}

TEST_F(PortalTest, InsertedValuesAreEscaped) {
  CompleteSetup();
  // The title lands in element text and the logo inside a quoted attribute. The quote in the logo
  // value would close src and add an attribute of its own, so quotes need escaping as well as
  // angle brackets.
  config.EditInMemory([](ConfigData& c) {
    c.Portal.Title = "<script>alert(1)</script>";
    c.Portal.Logo = "x\" onerror=\"alert(2)";
  });
  // The promo label reaches the page from a database row rather than from the configuration, so it
  // covers a second source of inserted text.
  TimerRate promo{};
  promo.amountPesos = 3;
  promo.durationMins = 45;
  promo.isPromo = true;
  promo.promoLabel = "<b>Sale</b>";
  promo.sortOrder = 9;
  ASSERT_TRUE(InsertRecord(*db, promo));
  auto res = Call(&P::LandingPage, PortalRequest("GET", "/"));
  ASSERT_EQ(res.status, 200);
  // The raw form must be gone, and the checks below require the escaped form. Together they tell
  // escaping apart from merely dropping the value.
  EXPECT_EQ(res.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(res.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(res.body.find("src=\"x&quot; onerror=&quot;alert(2)\""), std::string::npos);
  EXPECT_NE(res.body.find("<span class=\"promo\">&lt;b&gt;Sale&lt;/b&gt;</span>"), std::string::npos);
}

// Reads the template sources directly and needs no portal. The escaping test covers only the
// values it sets; this one covers every tag in the three files.
TEST(PortalTemplates, InsertEveryValueEscaped) {
  // {{{x}}} and {{&x}} would insert raw text.
  for (const char* name : {"base.html", "landing.html", "status.html"}) {
    std::ifstream in(SourceDir() / "web/templates/portal" / name);
    // A file that cannot be opened would read as empty text, and both searches below would then
    // pass without having looked at anything.
    ASSERT_TRUE(in) << name;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("{{{"), std::string::npos) << name;
    // The pattern allows spaces between the braces and the ampersand, so a tag written with
    // padding is caught too.
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\{\{\s*&)"))) << name;
  }
}

TEST_F(PortalTest, PausedLiveSessionShowsStatusWithLiveSeconds) {
  CompleteSetup();
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  // Each Tick takes one second from the live counter without moving the test clock: 600 - 7 = 593.
  // The pause comes after the ticks, so it has to keep 593.
  for (int i = 0; i < 7; ++i) sessions.Tick();
  ASSERT_TRUE(sessions.PauseSession(kPhoneA));
  // The row lags behind the live counter.
  ASSERT_TRUE(db->Exec("UPDATE sessions SET remaining_secs = 1 WHERE mac = ?", {ToSql(kPhoneA)}));

  auto res = Call(&P::LandingPage, PortalRequest("GET", "/"));
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("data-page=\"status\""), std::string::npos);
  // A 1 here would mean that the page had read the row, and 600 that the ticks were lost.
  EXPECT_EQ(RemainingAttr(res.body), "593");
  EXPECT_NE(res.body.find("data-paused=\"true\""), std::string::npos);
  EXPECT_NE(res.body.find("Device AA:BB:CC:00:00:0A"), std::string::npos);
}

// A time paused because the phone left says so in the phone's language;
// any other pause reads as a plain pause.
TEST_F(PortalTest, StatusPageSaysWhenTheTimeWasPausedBecauseThePhoneLeft) {
  CompleteSetup();
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  const std::string away_en = "Your time was paused because your phone left.";
  const std::string away_fil = "Naka-pause ang oras mo kasi umalis ang phone mo.";
  const std::string plain_en = "Paused: your time is saved.";
  struct Case {
    PauseReason reason;
    const char* accept;
    // Text that must be on the page for this reason and language. The absent list names the
    // sentence that would show if the reason or the language were ignored.
    std::string shown;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {PauseReason::kAway, "", away_en, {plain_en}},
      {PauseReason::kAway, "fil-PH", away_fil, {away_en}},
      {PauseReason::kCustomer, "", plain_en, {away_en}},
      {PauseReason::kOwner, "", plain_en, {away_en}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(PauseReasonName(c.reason)) + " " + c.accept);
    // The loop keeps using one session, so each turn has to end with a resume. Without it the next
    // pause would be refused because the session is already paused.
    ASSERT_TRUE(sessions.PauseSession(kPhoneA, c.reason));
    auto req = PortalRequest("GET", "/");
    // An empty value stands for a phone that states no language, and the page is then expected in
    // English.
    req.headers.Set("Accept-Language", c.accept);
    auto res = Call(&P::LandingPage, std::move(req));
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(c.shown), std::string::npos);
    for (const std::string& text : c.absent) EXPECT_EQ(res.body.find(text), std::string::npos) << text;
    // The reason is also on the page as an attribute under its internal name, whatever sentence
    // the customer reads. Customer and owner pauses share one sentence, so only this check tells
    // them apart.
    EXPECT_NE(res.body.find("data-pause-reason=\"" + std::string(PauseReasonName(c.reason)) + "\""),
              std::string::npos);
    ASSERT_TRUE(sessions.ResumeSession(kPhoneA));
  }
}

TEST_F(PortalTest, StatusPageReadsWellBeforeItsScriptInThePhonesLanguage) {
  CompleteSetup();
  // 11986 s is 3 h 19 min 46 s. From 14:07:09 that ends at 17:26:55, so the page says 5:26 PM:
  // spare seconds are cut off, not rounded up. The limit of 104,857,600 bytes is 100 MB of
  // 1,048,576 bytes.
  ASSERT_TRUE(sessions.StartSessionSecs(
      {.mac = kPhoneA, .ip = "10.0.0.23", .secs = 11986, .type = SessionType::kVoucher, .dataLimitBytes = 104'857'600}));
  struct Case {
    // A language cookie outranks Accept-Language. The last case sends lang=en with a Filipino
    // header and expects English.
    const char* cookie;
    const char* accept;
    std::vector<std::string> shown;
  };
  // 14:07:09 and 3 h 19 min 46 s later.
  const Case cases[] = {
      {"", "", {"lang=\"en\"", "3 hrs 19 min", "ends 5:26 PM", "0.0 MB used · 100 MB left", "Data left"}},
      {"", "fil-PH,fil;q=0.9,en;q=0.8", {"lang=\"fil\"", "3 oras 19 min", "hanggang 5:26 PM", "0.0 MB nagamit · 100 MB natitira", "Natitirang data"}},
      {"lang=en", "fil-PH", {"lang=\"en\"", "3 hrs 19 min"}},
  };
  for (const Case& c : cases) {
    auto req = PortalRequest("GET", "/");
    req.headers.Set("Cookie", c.cookie);
    req.headers.Set("Accept-Language", c.accept);
    auto res = Call(&P::LandingPage, std::move(req));
    ASSERT_EQ(res.status, 200);
    for (const std::string& text : c.shown) EXPECT_NE(res.body.find(text), std::string::npos) << c.accept << ": " << text;
    // The server must already write readable time into the page, not a bare count of seconds left
    // for the script to format.
    EXPECT_EQ(res.body.find("11986 sec"), std::string::npos);
  }
}

TEST_F(PortalTest, StatusOffersThePlainHttpSiteThePhoneAskedFor) {
  CompleteSetup();
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  struct Case {
    std::string name;
    std::string query;
    std::string link;  // empty: no link
  };
  const Case cases[] = {
      {"plain site", "url=http%3A%2F%2F198.18.0.2%2Fnews%3Fa%3D1%26b%3D2",
       "<a class=\"btn big go\" id=\"continue\" href=\"http://198.18.0.2/news?a=1&amp;b=2\">Continue to "
       "198.18.0.2</a>"},
      {"https", "url=https%3A%2F%2Fbank.example%2F", ""},
      {"script", "url=javascript%3Aalert(1)", ""},
      {"markup", "url=http%3A%2F%2Fa.example%2F%22%3E%3Cscript%3E", ""},
      {"none", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Request req = PortalRequest("GET", "/");
    // PortalRequest fills only the path, and Call goes round the router, so the query string has
    // to be set by hand.
    req.raw_query = c.query;
    // Call takes the request by value, so passing it without a move hands over a copy.
    auto res = Call(&P::LandingPage, req);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body.find("<script>"), std::string::npos);
    if (c.link.empty()) {
      EXPECT_EQ(res.body.find("id=\"continue\""), std::string::npos);
    } else {
      EXPECT_NE(res.body.find(c.link), std::string::npos) << res.body;
    }
    // Phones whose system opened a sign-in sheet are told it goes by itself.
    EXPECT_NE(res.body.find("&quot;Sign in to network&quot; window, it closes by itself"), std::string::npos);
  }
}

// One pair of stored settings and the answer they must lead to. The status also picks the branch
// of the test: 403 means that nothing is offered, and anything else goes on to check the minutes
// given.
struct FreeTimeCase {
  const char* enabled;
  const char* minutes;  // nullptr: never stored
  int status;
  int64_t minutes_given;
  // GoogleTest finds this friend by argument-dependent lookup and uses it to name the failing
  // case. Streaming a null const char* is undefined, hence the replacement text for minutes that
  // were never stored.
  friend void PrintTo(const FreeTimeCase& c, std::ostream* os) {
    *os << "enabled " << c.enabled << " minutes " << (c.minutes != nullptr ? c.minutes : "unset");
  }
};

// Joins the portal fixture to the parameter source, so every case gets a new database, clock and
// portal, and no claim carries over to the next.
class FreeTimeSettings : public PortalTest, public ::testing::WithParamInterface<FreeTimeCase> {};

TEST_P(FreeTimeSettings, DecideTheOfferAndItsLength) {
  const FreeTimeCase c = GetParam();
  CompleteSetup();
  Set("free_time_enabled", c.enabled);
  // A null pointer leaves the setting out of the database altogether, which is a different case
  // from storing an empty string.
  if (c.minutes) Set("free_time_minutes", c.minutes);

  // The landing page is fetched before the claim. Afterwards the phone has a running session, and
  // the same request would give the status page, which has no offer to check.
  auto page = Call(&P::LandingPage, PortalRequest("GET", "/"));
  auto res = Call(&P::ClaimFreeTime, PortalRequest("POST", "/api/portal/free-time"));
  ASSERT_EQ(res.status, c.status) << res.body;
  if (c.status == 403) {
    // When it is refused, the page and the API have to agree: no button on the landing page, and
    // no session left behind by the attempt.
    EXPECT_EQ(Body(res), Json::parse(R"({"error":"free time is not enabled"})"));
    EXPECT_EQ(page.body.find("id=\"free\""), std::string::npos);
    EXPECT_FALSE(sessions.GetActiveByMAC(kPhoneA));
    return;
  }
  EXPECT_EQ(res.body, "{\"durationMins\":" + std::to_string(c.minutes_given) + ",\"success\":true}\n");
  EXPECT_NE(page.body.find("Free " + std::to_string(c.minutes_given) + " minutes"), std::string::npos);
  auto live = sessions.GetActiveByMAC(kPhoneA);
  ASSERT_TRUE(live);
  // The session counts in seconds while the setting and the answer are in minutes: 30 minutes must
  // give 1800.
  EXPECT_EQ(live->RemainingSecs, c.minutes_given * 60);
  EXPECT_TRUE(logs.Contains("portal: free time claimed mac=AA:BB:CC:00:00:0A minutes=" +
                            std::to_string(c.minutes_given)));
}

// Only the exact text "true" switches the offer on; other spellings and "1" leave it off. Minutes
// that are zero, negative, empty, unset or not wholly a number all fall back to 10. "7x" gives 10
// and not 7, so a leading number is not enough.
INSTANTIATE_TEST_SUITE_P(Settings, FreeTimeSettings,
                         ::testing::Values(FreeTimeCase{"TRUE", "30", 403, 0}, FreeTimeCase{"1", "30", 403, 0},
                                           FreeTimeCase{"True", "30", 403, 0}, FreeTimeCase{"", "30", 403, 0},
                                           FreeTimeCase{"true", "30", 200, 30}, FreeTimeCase{"true", "0", 200, 10},
                                           FreeTimeCase{"true", "-5", 200, 10}, FreeTimeCase{"true", "abc", 200, 10},
                                           FreeTimeCase{"true", "", 200, 10}, FreeTimeCase{"true", nullptr, 200, 10},
                                           FreeTimeCase{"true", "7x", 200, 10}),
                         NumberedName());

TEST_F(PortalTest, FreeTimeOncePerLocalDayCountingEarlyMorning) {
  CompleteSetup();
  Set("free_time_enabled", "true");
  // A free session that started at 00:30 local time (16:30 UTC the day
  // before) and has ended.
  clock.Set(Time::At(Time::Parse("2024-03-05 00:30:00+08:00")->UnixNanos(), 8 * 3600));
  ASSERT_EQ(Call(&P::ClaimFreeTime, PortalRequest("POST", "/api/portal/free-time")).status, 200);
  // Ending the session first makes the daily rule the only reason left for a refusal. Otherwise
  // the 409 could come from the running session.
  ASSERT_TRUE(sessions.KickSession(kPhoneA));

  // 10:00 at +08:00 is 02:00 UTC on 5 March, while the claim at 00:30 was still 4 March in UTC.
  // Counting by UTC days would allow a second claim; by local days both fall on 5 March.
  clock.Set(Time::At(Time::Parse("2024-03-05 10:00:00+08:00")->UnixNanos(), 8 * 3600));
  auto again = Call(&P::ClaimFreeTime, PortalRequest("POST", "/api/portal/free-time"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Body(again), Json::parse(R"({"error":"free time already claimed today"})"));
  auto page = Call(&P::LandingPage, PortalRequest("GET", "/"));
  EXPECT_EQ(page.body.find("id=\"free\""), std::string::npos);

  // The next local day brings back both the button and the claim. The page is checked first,
  // because the claim starts a session and changes what the page shows.
  clock.Set(Time::At(Time::Parse("2024-03-06 09:00:00+08:00")->UnixNanos(), 8 * 3600));
  EXPECT_NE(Call(&P::LandingPage, PortalRequest("GET", "/")).body.find("id=\"free\""), std::string::npos);
  EXPECT_EQ(Call(&P::ClaimFreeTime, PortalRequest("POST", "/api/portal/free-time")).status, 200);
}

// The running time was bought with coins, so no free claim exists for today. The 409 must
// therefore come from the session itself, as its message shows. Setup was not completed either:
// the redirect to setup is the landing page's rule, not this call's.
TEST_F(PortalTest, FreeTimeRefusedWhileASessionRuns) {
  Set("free_time_enabled", "true");
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  auto res = Call(&P::ClaimFreeTime, PortalRequest("POST", "/api/portal/free-time"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(Body(res), Json::parse(R"({"error":"you already have an active session"})"));
}

// Each system's check compares the answer with fixed text, so status, type and body must match
// exactly. The running session is what makes these paths answer instead of redirecting.
TEST_F(PortalTest, ProbesAnswerAuthenticatedClients) {
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  struct Case {
    const char* path;
    int status;
    const char* content_type;
    const char* body;
  };
  const Case cases[] = {
      {"/hotspot-detect.html", 200, "text/html", "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
      {"/library/test/success.html", 200, "text/html",
       "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
      {"/generate_204", 204, "", ""},
      {"/gen_204", 204, "", ""},
      {"/connecttest.txt", 200, "text/plain", "Microsoft Connect Test"},
      {"/ncsi.txt", 200, "text/plain", "Microsoft NCSI"},
      {"/canonical.html", 200, "", "success\n"},
      {"/success.txt", 200, "", "success\n"},
  };
  for (const Case& c : cases) {
    auto res = Call(&P::CaptivePortalDetect, PortalRequest("GET", c.path));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(Header(res, "Content-Type"), c.content_type) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
  // Guards the expected text in the table itself: an edit made to both the table and the handler
  // would still be caught by its length.
  EXPECT_EQ(std::string_view(cases[0].body).size(), 68u);
}

// The probes and the captive-portal API tell every phone the same thing:
// online only while its session runs.
TEST_F(PortalTest, ProbesAndTheCaptiveApiAgreeInEveryState) {
  // Both lambdas send a new request each time they are called, so they report the state at that
  // moment.
  const auto probe = [&] { return Call(&P::CaptivePortalDetect, PortalRequest("GET", "/generate_204", kPhoneA)).status; };
  const auto captive = [&] { return Body(Call(&P::CaptiveApi, PortalRequest("GET", "/api/captive", kPhoneA)))["captive"]; };
  struct Case {
    const char* state;
    // Moves the one session from the state of the case before it to its own. ASSERT_TRUE returns
    // from the enclosing function, which here is only the lambda; after a failed step the loop
    // still runs the two checks of that case.
    std::function<void()> reach;
    int probe;
    bool captive;
  } cases[] = {
      {"unpaid", [] {}, 302, true},
      {"running", [&] { ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin})); }, 204, false},
      {"paused by the customer", [&] { ASSERT_TRUE(sessions.PauseSession(kPhoneA)); }, 302, true},
      {"resumed", [&] { ASSERT_TRUE(sessions.ResumeSession(kPhoneA)); }, 204, false},
      {"paused by the owner", [&] { ASSERT_TRUE(sessions.PauseSession(kPhoneA, PauseReason::kOwner)); }, 302, true},
      {"ended", [&] { ASSERT_TRUE(sessions.KickSession(kPhoneA)); }, 302, true},
  };
  // The order of the cases matters, since each starts from the state the previous one left.
  // Resuming, for example, works only because the pause came just before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    c.reach();
    EXPECT_EQ(probe(), c.probe);
    EXPECT_EQ(captive(), c.captive);
  }
}

TEST_F(PortalTest, ProbesRedirectEveryoneElseToThePortal) {
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  ASSERT_TRUE(sessions.KickSession(kPhoneA));  // the row is no longer active
  // Three ways of not being online: a session that has ended, a phone that never had one, and a
  // client without a MAC. The elements are all written as std::string because the braced list
  // needs a single type.
  for (const std::string& mac : {std::string(kPhoneA), std::string(kPhoneB), std::string()}) {
    auto res = Call(&P::CaptivePortalDetect, PortalRequest("GET", "/generate_204", mac));
    EXPECT_EQ(res.status, 302) << mac;
    EXPECT_EQ(Header(res, "Location"), "http://10.0.0.1/") << mac;
  }
  // An empty LAN address must not produce a redirect to nowhere; the handler falls back to
  // 10.0.0.1.
  config.EditInMemory([](ConfigData& c) { c.Network.LAN.IP = ""; });
  auto res = Call(&P::CaptivePortalDetect, PortalRequest("GET", "/ncsi.txt", kPhoneB));
  EXPECT_EQ(Header(res, "Location"), "http://10.0.0.1/");
  // The fixture's address and the fallback are the same, so the checks above cannot show that the
  // setting is read at all. A different address proves it.
  config.EditInMemory([](ConfigData& c) { c.Network.LAN.IP = "192.168.77.1"; });
  EXPECT_EQ(Header(Call(&P::CaptivePortalDetect, PortalRequest("GET", "/ncsi.txt", kPhoneB)), "Location"),
            "http://192.168.77.1/");
}

TEST_F(PortalTest, VoucherStartsALimitedSessionAndIsUsedOnce) {
  AddVoucher("ABCD2345", 30, 100, 2048, 25);
  // The code is sent in lower case with a trailing space and still finds ABCD2345. The log line
  // keeps it as typed, in quotes because of the space, while the sale below refers to the stored
  // form.
  auto res = Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", kPhoneA, R"({"code":"abcd2345 "})"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"dataMb\":100,\"durationMins\":30,\"success\":true}\n");
  EXPECT_TRUE(logs.Contains("portal: voucher redeemed and session started mac=AA:BB:CC:00:00:0A code=\"abcd2345 \""))
      << logs.All();

  auto live = sessions.GetActiveByMAC(kPhoneA);
  ASSERT_TRUE(live);
  // 30 minutes are 1800 s, and 100 MB are 100 x 1,048,576 = 104,857,600 bytes. The voucher has a
  // single speed, which applies in both directions.
  EXPECT_EQ(live->RemainingSecs, 1800);
  EXPECT_EQ(live->IP, "10.0.0.23");
  EXPECT_EQ(live->DataLimit, 104'857'600);
  EXPECT_EQ(live->SpeedUp, 2048);
  EXPECT_EQ(live->SpeedDown, 2048);
  auto row = SelectRecord<Session>(*db, "WHERE mac = ?", {ToSql(kPhoneA)});
  // Two checks in one: the first is that the query worked, the second that it found a row. Only
  // then may the row be read through both.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->type, "voucher");

  auto tx = SelectRecord<Transaction>(*db, "WHERE mac = ?", {ToSql(kPhoneA)});
  ASSERT_TRUE(tx && *tx);
  EXPECT_EQ((*tx)->type, "voucher");
  EXPECT_EQ((*tx)->referenceId, "ABCD2345");
  EXPECT_EQ((*tx)->amountPesos, 25);
  EXPECT_EQ((*tx)->durationMins, 30);
  EXPECT_EQ((*tx)->status, "completed");
  // The sale is linked to the voucher through referenceId and to the phone through its MAC; the
  // session id stays unset.
  EXPECT_FALSE((*tx)->sessionId);

  // Another phone tries the same code, so the refusal comes from the voucher being spent and not
  // from a session the phone already has.
  auto twice = Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", kPhoneB, R"({"code":"ABCD2345"})"));
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, "{\"error\":\"voucher already used\"}\n");
  EXPECT_FALSE(sessions.GetActiveByMAC(kPhoneB));
}

TEST_F(PortalTest, VoucherExtendsARunningSession) {
  AddVoucher("EXTEND22", 10);
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 100, .type = SessionType::kCoin}));
  auto res = Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", kPhoneA, R"({"code":"EXTEND22"})"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Body(res)["durationMins"], 10);
  // The voucher adds to what is left instead of replacing it: 100 s + 10 x 60 s = 700 s.
  EXPECT_EQ(sessions.GetActiveByMAC(kPhoneA)->RemainingSecs, 700);
}

// The voucher's marking, its sale and its time commit together: when the
// sale cannot be stored, the voucher stays unused and no time is given.
TEST_F(PortalTest, AVoucherIsUsedOnlyTogetherWithItsSaleAndTime) {
  AddVoucher("ATOMIC23", 30);
  // The trigger makes SQLite abort every insert into transactions, so redemption fails at the sale
  // while the rest of the database still works.
  ASSERT_TRUE(db->Exec("CREATE TRIGGER no_sales BEFORE INSERT ON transactions BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                  .has_value());
  auto res = Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", kPhoneA, R"({"code":"ATOMIC23"})"));
  EXPECT_EQ(res.status, 500) << res.body;
  auto voucher = SelectRecord<Voucher>(*db, "WHERE code = ?", {ToSql("ATOMIC23")});
  ASSERT_TRUE(voucher && *voucher);
  EXPECT_FALSE((*voucher)->isUsed);
  EXPECT_FALSE(sessions.GetActiveByMAC(kPhoneA));
  // value() insists that the query itself succeeded; comparing with nullopt then says that no row
  // exists. A failed query cannot pass for an empty result.
  EXPECT_EQ(SelectRecord<Session>(*db, "WHERE mac = ?", {ToSql(kPhoneA)}).value(), std::nullopt);

  ASSERT_TRUE(db->Exec("DROP TRIGGER no_sales").has_value());
  // The same code must work once sales can be stored, which shows that the failed attempt was
  // undone in full. Exactly 1800 s also shows that it left no time behind.
  res = Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", kPhoneA, R"({"code":"ATOMIC23"})"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(sessions.GetActiveByMAC(kPhoneA)->RemainingSecs, 1800);
}

TEST_F(PortalTest, VoucherRequestsThatAreRefused) {
  struct Case {
    std::string mac, body;
    int status;
    std::string error;
  };
  // Bodies that are not an object, or whose code is not a string, are invalid; an object without a
  // code, an empty code and null are a missing code. "Code" with a capital is still read as the
  // field, so it gets as far as the 404. The last case has a well-formed body but no MAC, and is
  // refused for the client and not for the voucher.
  const Case cases[] = {
      {kPhoneA, "not json", 400, "invalid request body"},
      {kPhoneA, "[\"ABCD\"]", 400, "invalid request body"},
      {kPhoneA, R"({"code":5})", 400, "invalid request body"},
      {kPhoneA, "", 400, "invalid request body"},
      {kPhoneA, "{}", 400, "voucher code is required"},
      {kPhoneA, R"({"code":""})", 400, "voucher code is required"},
      {kPhoneA, R"({"code":"NOSUCH99"})", 404, "voucher not found"},
      {kPhoneA, R"({"Code":"NOSUCH99"})", 404, "voucher not found"},
      {kPhoneA, "null", 400, "voucher code is required"},
      {kPhoneA, R"({"code":)" + std::string(40, '[') + std::string(40, ']') + "}", 400, "invalid request body"},
      {"", R"({"code":"NOSUCH99"})", 400, "unable to identify client"},
  };
  for (const Case& c : cases) {
    auto res = Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", c.mac, c.body));
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(Body(res), SortedDict({{"error", c.error}})) << c.body;
  }
  // Here the code is logged without quotes, unlike the one with a trailing space in the test of a
  // successful redemption.
  EXPECT_TRUE(logs.Contains("portal: voucher redemption failed mac=AA:BB:CC:00:00:0A code=NOSUCH99 error=\"voucher not found\""))
      << logs.All();
}

TEST_F(PortalTest, PauseAndResumeAnswerWithTheManagersRefusals) {
  // The handler passes on the session manager's own message, MAC included, so a change of wording
  // there shows up here.
  auto none = Call(&P::PauseSession, PortalRequest("POST", "/api/portal/pause"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Body(none)["error"], "no active session for MAC AA:BB:CC:00:00:0A");

  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  // Resuming a running session is an error and not a silent success, just like pausing a paused
  // one further down.
  EXPECT_EQ(Call(&P::ResumeSession, PortalRequest("POST", "/api/portal/resume")).body,
            "{\"error\":\"session for MAC AA:BB:CC:00:00:0A is not paused\"}\n");
  auto paused = Call(&P::PauseSession, PortalRequest("POST", "/api/portal/pause"));
  EXPECT_EQ(paused.status, 200);
  // A pause asked for through the portal is recorded as the customer's own. The status page
  // chooses its sentence by this reason.
  EXPECT_EQ(sessions.GetActiveByMAC(kPhoneA)->PausedBy, PauseReason::kCustomer);
  EXPECT_EQ(paused.body, "{\"success\":true}\n");
  EXPECT_TRUE(sessions.GetActiveByMAC(kPhoneA)->PausedAt);
  EXPECT_EQ(Body(Call(&P::PauseSession, PortalRequest("POST", "/api/portal/pause")))["error"],
            "session for MAC AA:BB:CC:00:00:0A is already paused");
  EXPECT_EQ(Call(&P::ResumeSession, PortalRequest("POST", "/api/portal/resume")).status, 200);
  EXPECT_FALSE(sessions.GetActiveByMAC(kPhoneA)->PausedAt);
  EXPECT_TRUE(logs.Contains("portal: session paused mac=AA:BB:CC:00:00:0A"));
  EXPECT_TRUE(logs.Contains("portal: session resumed mac=AA:BB:CC:00:00:0A"));
}

TEST_F(PortalTest, InsertMoneyNeedsALiveSessionPausedIsEnough) {
  auto res = Call(&P::InsertMoney, PortalRequest("POST", "/api/portal/insert-money"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"no active session\"}\n");
  // A refusal alone is not enough: a slot claimed before the session check would stay blocked for
  // the next customer.
  EXPECT_EQ(billing.Slot().holder, "") << "the slot was claimed without a session";

  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  ASSERT_TRUE(sessions.PauseSession(kPhoneA));
  auto ok = Call(&P::InsertMoney, PortalRequest("POST", "/api/portal/insert-money"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"success\":true}\n");
  EXPECT_TRUE(logs.Contains("portal: client claimed coinslot mac=AA:BB:CC:00:00:0A")) << logs.All();
}

// While one customer drops coins the slot stays theirs: another phone is
// told when it is free, and may claim once the holder is done or the claim
// lapses.
TEST_F(PortalTest, AClaimedSlotIsRefusedToOtherPhonesUntilDoneOrLapsed) {
  const auto claim = [&](const char* mac) {
    return Call(&P::ClaimCoinslot, PortalRequest("POST", "/api/portal/claim-coinslot", mac, "{}"));
  };
  const auto done = [&](const char* mac) {
    return Call(&P::ReleaseCoinslot, PortalRequest("POST", "/api/portal/release-coinslot", mac));
  };
  ASSERT_EQ(claim(kPhoneA).status, 200);
  // A claim lasts 60 s. After 18 s there are 42 left, and the refusal gives that number both in
  // its message and as secsLeft.
  clock.Advance(18);
  auto refused = claim(kPhoneB);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Body(refused), Json::parse(R"({"error":"coin slot in use by another customer; free in 42 s","secsLeft":42})"));
  // A release by a phone that does not hold the slot succeeds as a request but reports released as
  // false, and the holder keeps its claim.
  EXPECT_EQ(Body(done(kPhoneB)), Json::parse(R"({"released":false,"success":true})"));
  EXPECT_EQ(billing.Slot().holder, kPhoneA);
  EXPECT_EQ(claim(kPhoneA).status, 200) << "the holder may tap again";
  EXPECT_EQ(Body(done(kPhoneA)), Json::parse(R"({"released":true,"success":true})"));
  EXPECT_EQ(claim(kPhoneB).status, 200);
  // Exactly 60 s after the second phone's claim the slot is free again, so the last second is not
  // counted as held.
  clock.Advance(60);
  EXPECT_EQ(claim(kPhoneA).status, 200) << "a lapsed claim holds nobody off";
  auto view = Call(&P::GetCoinslot, PortalRequest("GET", "/api/portal/coinslot", kPhoneB));
  // The clock has not moved since the first phone's new claim, so the second phone sees the full
  // 60 s.
  EXPECT_EQ(Body(view), Json::parse(R"({"keptPesos":0,"secsLeft":60,"state":"busy"})"));
}

// Pesos too few for any rate are the phone's, and every visit says so.
TEST_F(PortalTest, KeptCoinsAreShownOnEveryVisitUntilUsed) {
  CompleteSetup();
  // The cheapest seeded rate costs 1 peso, so half a peso buys nothing and is kept under this MAC.
  billing.HandleCoinInsert(kPhoneA, "10.0.0.23", 0.5);
  // Settles the inserted coins at once, so the test need not wait for the billing engine to do it
  // in its own time.
  billing.FlushAccumulations();
  const std::string landing = Call(&P::LandingPage, PortalRequest("GET", "/", kPhoneA)).body;
  EXPECT_NE(landing.find("&#8369;0.50 kept for your next purchase"), std::string::npos) << landing;
  auto view = Call(&P::GetCoinslot, PortalRequest("GET", "/api/portal/coinslot", kPhoneA));
  EXPECT_EQ(Body(view), Json::parse(R"({"keptPesos":0.5,"state":"free"})"));
  const std::string other = Call(&P::LandingPage, PortalRequest("GET", "/", kPhoneB)).body;
  EXPECT_NE(other.find("id=\"coin-kept\" hidden"), std::string::npos) << "another phone has nothing kept";
}

// A data session reads as data first, with its speeds; once its data is used
// up, later visits say so until the next purchase.
TEST_F(PortalTest, ADataSessionLeadsWithDataAndItsEndIsToldLater) {
  CompleteSetup();
  // A default upload speed of 768 kbps is set so that the voucher's 1500 has something to win
  // against. If the default were used, the page could not say 1.5 Mbps up.
  config.EditInMemory([](ConfigData& c) { c.Bandwidth.DefaultUpKbps = 768; });
  AddVoucher("DATA2345", 60, 5, 1500);
  ASSERT_EQ(Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", kPhoneA, R"({"code":"DATA2345"})")).status,
            200);
  const std::string status = Call(&P::LandingPage, PortalRequest("GET", "/", kPhoneA)).body;
  const auto data_at = status.find("Data left"), time_at = status.find("Usable for");
  ASSERT_NE(data_at, std::string::npos) << status;
  EXPECT_LT(data_at, time_at);
  EXPECT_NE(status.find("id=\"data-left\">5.0 MB</p>"), std::string::npos);
  EXPECT_NE(status.find("Speed: 1.5 Mbps down &middot; 1.5 Mbps up"), std::string::npos) << "the voucher's own speed";
  EXPECT_NE(status.find("Buy more data"), std::string::npos);
  EXPECT_EQ(status.find("Time left"), std::string::npos);

  // With the manager stopped, the row edited below is not in competition with a live counter. The
  // fixture's destructor calls Stop a second time.
  sessions.Stop();  // the row alone tells the story now: its data ran out
  // Usage is set equal to the limit, which already counts as used up; it need not go beyond it.
  ASSERT_TRUE(db->Exec("UPDATE sessions SET is_active = 0, data_used_bytes = data_limit_bytes WHERE mac = ?",
                       {ToSql(kPhoneA)}));
  const std::string later = Call(&P::LandingPage, PortalRequest("GET", "/", kPhoneA)).body;
  EXPECT_NE(later.find("Your data is used up. Buy more to go back online."), std::string::npos) << later;
  const std::string other = Call(&P::LandingPage, PortalRequest("GET", "/", kPhoneB)).body;
  EXPECT_EQ(other.find("used-up"), std::string::npos);
}

// Zero and negative speeds mean no limit. From 1000 kbps the text switches to Mbps in steps of
// 1000, with one decimal that is cut off and not rounded: 1599 gives 1.5. A decimal of zero is
// dropped, so 20000 gives 20.
TEST(SpeedText, KbpsBelowAThousandMbpsFromThere) {
  struct Case {
    int64_t kbps;
    const char* en;
  } cases[] = {{0, "no limit"}, {-5, "no limit"}, {512, "512 kbps"}, {999, "999 kbps"}, {1000, "1 Mbps"},
               {1500, "1.5 Mbps"}, {1599, "1.5 Mbps"}, {20000, "20 Mbps"}, {100500, "100.5 Mbps"}};
  for (const Case& c : cases) EXPECT_EQ(SpeedText(c.kbps, PortalLang::kEnglish), c.en) << c.kbps;
  EXPECT_EQ(SpeedText(0, PortalLang::kFilipino), "walang limit");
  // Whole amounts have no decimals and others have two. 0.1 + 0.2 is slightly more than 0.3 as a
  // double, and must still read 0.30.
  EXPECT_EQ(PesosText(1), "1");
  EXPECT_EQ(PesosText(2.5), "2.50");
  EXPECT_EQ(PesosText(0.1 + 0.2), "0.30");
}

TEST_F(PortalTest, ApiRefusesUnidentifiedClients) {
  // These handlers share one signature, which is what lets a braced list of member pointers work.
  // The path does not matter, because Call goes round the router.
  for (auto fn : {&P::GetSession, &P::PauseSession, &P::ResumeSession, &P::InsertMoney, &P::ClaimCoinslot,
                  &P::ClaimFreeTime}) {
    auto res = Call(fn, PortalRequest("POST", "/api/portal/x", ""));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"unable to identify client\"}\n");
  }
  // The price list belongs to no phone in particular, so it is open to clients that could not be
  // identified.
  EXPECT_EQ(Call(&P::GetRates, PortalRequest("GET", "/api/portal/rates", "")).status, 200);
}

TEST_F(PortalTest, RatesAreTheActiveOnesInSortOrder) {
  // Read once before the edits: the answer kept from it must not outlive them.
  ASSERT_EQ(Body(Call(&P::GetRates, PortalRequest("GET", "/api/portal/rates"))).size(), 5u);
  // The seeded rates are 1, 2, 5, 10 and 20 pesos. Switching off 2 and moving 20 to the front must
  // give 20, 1, 5, 10.
  ASSERT_TRUE(db->Exec("UPDATE timer_rates SET is_active = 0 WHERE amount_pesos = 2"));
  ASSERT_TRUE(db->Exec("UPDATE timer_rates SET sort_order = 0 WHERE amount_pesos = 20"));
  auto res = Call(&P::GetRates, PortalRequest("GET", "/api/portal/rates"));
  ASSERT_EQ(res.status, 200);
  std::vector<double> prices;
  for (const auto& rate : Body(res)) prices.push_back(rate["amountPesos"].get<double>());
  EXPECT_EQ(prices, (std::vector<double>{20, 1, 5, 10}));
  // In alphabetical order amountPesos would come before id, so the first key shows which order was
  // used.
  EXPECT_EQ(Body(res)[0].begin().key(), "id") << "records keep their declared member order";
}

// What a phone asking the captive-portal API learns, by the state of its session.
TEST_F(PortalTest, CaptiveApiAnswersByTheSessionState) {
  // Three sessions cover the answers: one with time only, one that also has a data limit, and one
  // that is paused. No Tick runs, so the counters still hold their starting values.
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  ASSERT_TRUE(sessions.StartSessionSecs(
      {.mac = kPhoneB, .ip = "10.0.0.24", .secs = 90, .type = SessionType::kVoucher, .dataLimitBytes = 5'000'000}));
  const std::string paused = "AA:BB:CC:00:00:0C";
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = paused, .ip = "10.0.0.25", .secs = 300, .type = SessionType::kCoin}));
  ASSERT_TRUE(sessions.PauseSession(paused));

  // The one answer for every phone that is not online. It has no remaining time or data, not even
  // for the paused phone, which has 300 s saved.
  const Json held = {{"captive", true}, {"user-portal-url", "http://10.0.0.1/"}, {"can-extend-session", true}};
  const struct {
    std::string mac;
    Json expected;
  } cases[] = {
      {"", held},                    // not identified
      {"AA:BB:CC:00:00:0D", held},   // no session
      {paused, held},                // paused: captured until it resumes
      {kPhoneA,
       {{"captive", false}, {"user-portal-url", "http://10.0.0.1/"}, {"can-extend-session", true},
        {"seconds-remaining", 600}}},
      {kPhoneB,
       {{"captive", false}, {"user-portal-url", "http://10.0.0.1/"}, {"can-extend-session", true},
        {"seconds-remaining", 90}, {"bytes-remaining", 5'000'000}}},
  };
  for (const auto& c : cases) {
    auto res = Call(&P::CaptiveApi, PortalRequest("GET", "/api/captive", c.mac));
    EXPECT_EQ(res.status, 200) << c.mac;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/captive+json") << c.mac;
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << c.mac;
    // The whole object is compared, so an extra member fails too: bytes-remaining must be missing
    // for the session without a data limit, and venue-info-url for everyone while it is not set.
    EXPECT_EQ(Body(res), c.expected) << c.mac;
  }

  // The owner's page about the shop, once set, is offered to every phone.
  ASSERT_TRUE(SetSetting(*db, kVenueInfoURLSetting, "https://kanto-wifi.ph/about", "portal"));
  // One client without a MAC and one that is online, because the two get differently built answers
  // above and both must carry the link.
  for (const std::string& mac : {std::string(), std::string(kPhoneA)}) {
    EXPECT_EQ(Body(Call(&P::CaptiveApi, PortalRequest("GET", "/api/captive", mac)))["venue-info-url"],
              "https://kanto-wifi.ph/about")
        << mac;
  }
}

TEST_F(PortalTest, SessionStatusLiveStoredAndComputed) {
  EXPECT_EQ(Call(&P::GetSession, PortalRequest("GET", "/api/portal/session")).body,
            "{\"active\":false,\"session\":null}\n");

  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  sessions.Tick();
  auto live = Body(Call(&P::GetSession, PortalRequest("GET", "/api/portal/session")));
  EXPECT_EQ(live["active"], true);
  // One Tick took one second off the live counter. The clock has not moved, so this number cannot
  // have come from the time of day.
  EXPECT_EQ(live["remainingSecs"], 599);
  EXPECT_EQ(live["session"]["mac"], kPhoneA);
  EXPECT_EQ(live["session"]["client"]["id"], 0) << "the client is not loaded";

  // The manager no longer holds it (a restart that has not restored yet):
  // the time left follows from the row's start and expiry.
  sessions.Stop();
  // A second manager over the same database, which has not been told to restore anything. The
  // handler built on it finds no live session and has to work from the row.
  SessionManager other(*db, access, access, clock.AsWallClock());
  PortalHandler fresh(*db, other, billing, vouchers, config, SourceDir(), hub, clock.AsWallClock());
  clock.Advance(100);
  web::Response res;
  auto req = PortalRequest("GET", "/api/portal/session");
  fresh.GetSession(req, res);
  // 600 s were sold and the clock has moved on by 100, so 500 remain.
  EXPECT_EQ(Body(res)["remainingSecs"], 500);
  clock.Advance(1000);
  res = {};
  fresh.GetSession(req, res);
  // 1100 s after the start the sum would be -500, and the answer stops at 0.
  EXPECT_EQ(Body(res)["remainingSecs"], 0);
}

// Holds the template folder so that it exists before the portal is built.
struct TemplateFolder {
  TempDir templates;
};

// Base classes are built in the order they are listed, so TemplateFolder has to come first: the
// PortalTest constructor already loads the pages from that folder. Swapping the two would hand it
// a folder that has not been constructed.
class BrokenTemplates : private TemplateFolder, public PortalTest {
 protected:
  // Static because it runs while the arguments for the PortalTest constructor are worked out,
  // before that part of the object exists.
  static std::filesystem::path Base(const TempDir& d) {
    const auto src = SourceDir() / "web/templates/portal";
    d.Write("web/templates/portal/base.html", TempDir::Read(src / "base.html"));
    d.Write("web/templates/portal/landing.html", TempDir::Read(src / "landing.html"));
    // The section is opened and never closed, so loading this page fails. The base and landing
    // pages are true copies and load normally.
    d.Write("web/templates/portal/status.html", "{{#Session}}never closed");
    return d.path();
  }
  BrokenTemplates() : PortalTest({}, Base(templates)) {}
};

TEST_F(BrokenTemplates, AMissingPageAnswersAPlain500OnlyForThatPage) {
  EXPECT_TRUE(portal->HasPage("landing.html"));
  EXPECT_FALSE(portal->HasPage("status.html"));
  EXPECT_TRUE(logs.Contains("WARN portal: failed to load template name=status.html error=")) << logs.All();

  CompleteSetup();
  // The second phone has no session and gets the landing page, which still works. The first one
  // gets a session below, needs the broken status page, and is the one that sees the 500.
  EXPECT_EQ(Call(&P::LandingPage, PortalRequest("GET", "/", kPhoneB)).status, 200);
  ASSERT_TRUE(sessions.StartSessionSecs({.mac = kPhoneA, .ip = "10.0.0.23", .secs = 600, .type = SessionType::kCoin}));
  auto res = Call(&P::LandingPage, PortalRequest("GET", "/"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Header(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.body, "Internal server error\n");
  EXPECT_TRUE(logs.Contains("ERROR portal: template not found template=status.html")) << logs.All();
}

TEST(PageTemplateLoad, BaseMustIncludeThePage) {
  TempDir d;
  d.Write("base.html", "<html>{{Title}}</html>");
  d.Write("page.html", "<p>{{MAC}}</p>");
  // Without the include the page's content would never appear, so Load refuses the pair at once
  // instead of rendering a page without its middle.
  auto page = PageTemplate::Load(d.path() / "base.html", d.path() / "page.html");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "base.html does not include the page ({{>page}})");

  // Spaces inside the include tag are accepted.
  d.Write("base.html", "<html>{{> page }}</html>");
  auto ok = PageTemplate::Load(d.path() / "base.html", d.path() / "page.html");
  ASSERT_TRUE(ok) << ok.error().message();
  // The page's own markup goes into the base unchanged, while the value placed in it is escaped:
  // A&B becomes A&amp;B. The outer star takes the text out of the result that Render returns.
  EXPECT_EQ(*(*ok)->Render(SortedDict({{"MAC", "A&B"}})), "<html><p>A&amp;B</p></html>");

  auto missing = PageTemplate::Load(d.path() / "base.html", d.path() / "nope.html");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests only the start of the message. The rest is the reason for the
  // failed read and is left open.
  EXPECT_EQ(missing.error().message().rfind("read " + (d.path() / "nope.html").string() + ": ", 0), 0u);
}

// While the card cannot take writes every way to buy time is refused with
// the customers' sentence before anything is claimed or spent; the same
// requests go through once it can.
TEST_F(PortalTest, PurchasesAreRefusedWhileTheCardCannotStoreThem) {
  CompleteSetup();
  Set("free_time_enabled", "true");
  AddVoucher("CARD2345", 30);
  bool accepts = false;
  // The check captures the flag by reference and is asked again for each request, so changing the
  // flag is enough to open or close sales.
  portal->RefusePurchasesUnless([&] { return accepts; });
  struct Case {
    const char* path;
    void (PortalHandler::*handler)(web::Request&, web::Response&);
    std::string body;
  } cases[] = {
      {"/api/portal/voucher", &P::RedeemVoucher, R"({"code":"CARD2345"})"},
      {"/api/portal/claim-coinslot", &P::ClaimCoinslot, "{}"},
      {"/api/portal/free-time", &P::ClaimFreeTime, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = Call(c.handler, PortalRequest("POST", c.path, kPhoneA, c.body));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body,
              "{\"error\":\"This machine cannot take payments right now. Please tell the shop owner.\"}\n");
  }
  // A 503 alone could still hide a half-done purchase. Session, slot and voucher are looked at one
  // by one to show that the check came before any of them was touched.
  EXPECT_FALSE(sessions.GetActiveByMAC(kPhoneA));
  EXPECT_EQ(billing.Slot().holder, "");
  auto unused = SelectRecord<Voucher>(*db, "WHERE code = ?", {ToSql("CARD2345")});
  ASSERT_TRUE(unused && *unused);
  EXPECT_FALSE((*unused)->isUsed);

  accepts = true;
  EXPECT_EQ(Call(&P::ClaimCoinslot, PortalRequest("POST", "/api/portal/claim-coinslot", kPhoneB, "{}")).status, 200);
  EXPECT_EQ(billing.Slot().holder, kPhoneB);
  EXPECT_EQ(Call(&P::RedeemVoucher, PortalRequest("POST", "/api/portal/voucher", kPhoneA, R"({"code":"CARD2345"})"))
                .status,
            200);
  // A phone already online asking to add coins is refused the same way.
  accepts = false;
  // The first phone is online through the voucher, so a missing session cannot be the reason for
  // the refusal. The slot belongs to the other phone, yet the answer is 503 and not 409.
  auto more = Call(&P::InsertMoney, PortalRequest("POST", "/api/portal/insert-money", kPhoneA, "{}"));
  EXPECT_EQ(more.status, 503);
  EXPECT_EQ(billing.Slot().holder, kPhoneB);
}

}  // namespace
// With time and data rates on sale the landing page asks which to buy and
// the claim carries the answer; a data session's page offers more data.
TEST_F(PortalTest, TheCustomerChoosesTimeOrDataWhenBothAreOnSale) {
  CompleteSetup();
  const auto landing = [&] { return Call(&P::LandingPage, PortalRequest("GET", "/", kPhoneA)).body; };
  // The seeded rates all sell time, so there is no choice to offer yet.
  EXPECT_EQ(landing().find("name=\"buys\""), std::string::npos) << "time only: nothing to choose";

  // Costs 10 pesos, the same as one of the seeded time rates. A 10 peso coin therefore fits both,
  // and only the customer's choice can decide between them.
  TimerRate data_rate{.amountPesos = 10, .durationMins = 1440, .dataLimitMb = 500, .rateType = "data"};
  ASSERT_TRUE(InsertRecord(*db, data_rate));
  const std::string page = landing();
  EXPECT_NE(page.find("name=\"buys\" value=\"data\""), std::string::npos);
  EXPECT_NE(page.find("<span class=\"mb\">500 MB</span>"), std::string::npos);

  // Unlike the voucher call, an empty body is accepted here, since the choice is optional. An
  // unknown word or a value that is not a string is refused instead of being taken as no choice.
  struct Case {
    const char* body;
    int status;
    std::optional<RateKind> buys;
  } cases[] = {
      {"", 200, std::nullopt},
      {"{}", 200, std::nullopt},
      {R"({"buys":"time"})", 200, RateKind::kTime},
      {R"({"buys":"data"})", 200, RateKind::kData},
      {R"({"buys":"minutes"})", 400, std::nullopt},
      {R"({"buys":1})", 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The same phone claims again and again without a release, which works because the holder of
    // the slot may renew its claim.
    auto res = Call(&P::ClaimCoinslot, PortalRequest("POST", "/api/portal/claim-coinslot", kPhoneA, c.body));
    EXPECT_EQ(res.status, c.status) << res.body;
  }
  // The last good claim chose data: the coin buys a data session.
  ASSERT_EQ(Call(&P::ClaimCoinslot, PortalRequest("POST", "/api/portal/claim-coinslot", kPhoneA,
                                                  R"({"buys":"data"})")).status,
            200);
  // The coin arrives without a MAC and is credited to the phone that holds the slot, together with
  // the choice made in its claim.
  billing.HandleCoinInsertAnonymous(10);
  billing.FlushAccumulations();
  auto session = sessions.GetActiveByMAC(kPhoneA);
  ASSERT_TRUE(session);
  // 500 MB of 1,048,576 bytes are 524,288,000 bytes. Had the time rate been used, this limit would
  // not be there.
  EXPECT_EQ(session->DataLimit, 500LL * 1'048'576);
  const std::string status = landing();
  EXPECT_NE(status.find("Add data"), std::string::npos);
  EXPECT_EQ(status.find("Add time"), std::string::npos);
}

}  // namespace quenlark::testing
