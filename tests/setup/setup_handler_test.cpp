// The first-boot wizard: the page, the save and what it leaves behind, the
// refusals, the network script, template loading, and concurrent saves.
#include <gtest/gtest.h>

#include <strings.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/http_client.h"
#include "core/logger.h"
#include "core/password.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "core/time.h"
#include "setup/setup_fixture.h"
#include "support/process_zone.h"
#include "support/wan_address_forms.h"
#include "support/wait_until.h"
#include "support/param_name.h"
#include "web/middleware.h"
#include "web/web_test_util.h"
#include "web/routes.h"
#include "web/server.h"

namespace quenlark::testing {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte, so the key order, the closing newline and the empty warnings list are
// all part of the expectation.
const std::string kCompletedBody = "{\"redirect\":\"/admin\",\"success\":true,\"warnings\":[]}\n";

// The tests expect an absent header to come out as an empty string; the checks that no CORS header
// was sent rely on it.
std::string HeaderOf(const web::Response& res, std::string_view name) { return std::string(res.headers.Get(name)); }

// Puts the machine back into first boot, so a table can run one save per case.
void BackToFirstBoot(Database& db) { ASSERT_TRUE(SetSetting(db, "first_boot_complete", "false", "system")); }

TEST_F(SetupTest, PageShowsTheFormFilledFromTheConfiguration) {
  const web::Response res = Serve("GET");

  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("<title>Quenlark Setup</title>"), std::string::npos);
  // Name and value are matched as one piece, so a correct value placed in the wrong input still
  // fails.
  for (const char* filled : {R"(name="machineName" value="Shop Vendo")", R"(name="lanInterface" value="eth1")",
                             R"(name="wanInterface" value="eth0")", R"(name="ssid" value="Old WiFi")",
                             R"(name="timezone" value="Asia/Manila")", R"(data-value="bridge")"}) {
    EXPECT_NE(res.body.find(filled), std::string::npos) << filled;
  }
  // The built-in starting rates fill the rate table.
  for (const char* rate : {R"(data-pesos="5" data-mins="30")", R"(data-pesos="10" data-mins="60")",
                           R"(data-pesos="15" data-mins="120")", R"(data-pesos="20" data-mins="180")"}) {
    EXPECT_NE(res.body.find(rate), std::string::npos) << rate;
  }
  // Secrets of the configuration never reach the page.
  EXPECT_EQ(res.body.find("old-passphrase"), std::string::npos);
  EXPECT_EQ(res.body.find("token-secret"), std::string::npos);
}

TEST_F(SetupTest, PageEscapesEveryValueItInserts) {
  // The values go straight into the live configuration because a save would refuse some of them:
  // "a&b" is no valid interface name. The page must escape whatever the configuration holds,
  // however it got there.
  ASSERT_TRUE(config->Edit([](ConfigData& c) {
    c.Machine.Name = "<script>alert(1)</script>";
    c.Machine.Location = "\"><img src=x onerror=alert(2)>";
    c.Network.Hotspot.SSID = "Cafe' onfocus='alert(3)";
    c.Network.LAN.Interface = "a&b";
  }));

  const web::Response res = Serve("GET");

  ASSERT_EQ(res.status, 200) << res.body;
  // Each fragment would break out in its own way: a new element, the end of a double-quoted
  // attribute, the end of a single-quoted one, and a bare ampersand. The script tag is searched
  // together with its argument so that script elements belonging to the page do not match.
  for (const char* raw : {"<script>alert(1)", "\"><img", "' onfocus='", "a&b"}) {
    EXPECT_EQ(res.body.find(raw), std::string::npos) << raw;
  }
  // Looking for the escaped text as well shows that the values were inserted and not just dropped.
  // It also catches double escaping: "a&b" must become "a&amp;b", not "a&amp;amp;b".
  for (const char* escaped : {"&lt;script&gt;alert(1)&lt;/script&gt;", "&quot;&gt;&lt;img src=x onerror=alert(2)&gt;",
                              "Cafe&apos; onfocus=&apos;alert(3)", "a&amp;b"}) {
    EXPECT_NE(res.body.find(escaped), std::string::npos) << escaped;
  }
}

// The wire, through the real server: status line, Location, bodies.
TEST_F(SetupTest, AfterCompletionThePageRedirectsToLoginAndSavesAreRefused) {
  // Port 0 lets the system pick a free port, so test runs side by side do not collide.
  web::Server server(web::ServerOptions{.address = "127.0.0.1:0"},
                     [this](web::Request& req, web::Response& res) { router->Serve(req, res); });
  // ListenAndServe holds its thread while it serves, hence the separate one. The port reads 0
  // until the server listens, so the wait below has to come before the first request.
  std::thread serving([&server] { (void)server.ListenAndServe(); });
  testing::WaitUntil([&] { return server.port() != 0; }, "the server to listen");

  HttpReply page = SendHttp(server.port(), {.method = "GET", .path = "/setup"});
  EXPECT_EQ(page.status, 200);
  HttpReply saved =
      SendHttp(server.port(), {.method = "POST",
                               .path = "/setup",
                               .body = Json{{"adminPassword", "first-pass"}, {"setupCode", setupCode}}.dump()});
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, kCompletedBody);

  HttpReply again = SendHttp(server.port(), {.method = "GET", .path = "/setup"});
  EXPECT_EQ(again.status, 302);
  std::string location;
  for (const auto& [name, value] : again.headers) {
    // HTTP header names ignore case, so an exact comparison could miss the header.
    if (::strcasecmp(name.c_str(), "Location") == 0) location = value;
  }
  EXPECT_EQ(location, "/admin/login");
  // The set-up code is correct and the password long enough, so the refusal can come only from the
  // completed state.
  HttpReply refused =
      SendHttp(server.port(), {.method = "POST",
                               .path = "/setup",
                               .body = Json{{"adminPassword", "other-pass"}, {"setupCode", setupCode}}.dump()});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"setup already completed\"}\n");

  (void)server.Shutdown(5s);
  // The thread uses the local server by reference, so it must end before the server goes out of
  // scope; the shutdown above makes ListenAndServe return.
  serving.join();
  // The refused save changed nothing: the first password still opens the admin.
  EXPECT_TRUE(CheckPassword("first-pass", Setting("admin_password_hash")));
}

TEST_F(SetupTest, PasswordOnlySaveStoresTheHashKeepsTheConfigurationSetsBuiltInRatesAndCompletes) {
  // Taken before the save, because the comparisons below need the values as they were when only a
  // password was sent.
  const ConfigData before = config->Snapshot();

  const web::Response res = Save({{"adminPassword", "s3cret-pass"}});

  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "application/json");
  EXPECT_EQ(res.body, kCompletedBody);

  const std::string hash = Setting("admin_password_hash");
  // The prefix names the bcrypt variant 2b and cost 10. The salt differs on each hash, so the rest
  // cannot be compared with a fixed text and CheckPassword has to verify it.
  EXPECT_TRUE(hash.starts_with("$2b$10$")) << hash;
  EXPECT_TRUE(CheckPassword("s3cret-pass", hash));
  EXPECT_EQ(Setting("first_boot_complete"), "true");
  EXPECT_FALSE(IsFirstBoot(*db));

  // Written back in the file's own form, with the same values.
  EXPECT_EQ(JsonText(EncodeConfig(config->Snapshot())), JsonText(EncodeConfig(before)));
  // The file began compact and with a "legacy" member. A save rewrites it from the record with an
  // indent of two, so the layout changes and the unknown member disappears even though no known
  // value differs.
  EXPECT_EQ(ConfigFileText(), JsonText(EncodeConfig(before), 2));

  // The built-in starting rates took the place of the untouched seeded ones.
  const std::vector<TimerRate> rates = Rates();
  // Four, not nine: the five seeded rates are removed in the same save that adds the built-in
  // ones.
  ASSERT_EQ(rates.size(), 4u);
  const std::vector<std::tuple<double, int64_t, int64_t>> added = {{5, 30, 1}, {10, 60, 2}, {15, 120, 3}, {20, 180, 4}};
  for (size_t i = 0; i < rates.size(); ++i) {
    const auto& [pesos, mins, order] = added[i];
    EXPECT_EQ(rates[i].amountPesos, pesos) << i;
    EXPECT_EQ(rates[i].durationMins, mins) << i;
    EXPECT_EQ(rates[i].sortOrder, order) << i;
    EXPECT_TRUE(rates[i].isActive) << i;
    EXPECT_EQ(rates[i].rateType, "time") << i;
  }
  EXPECT_TRUE(log.Has({"INFO", "setup: initial configuration complete", "rates=4"}));
}

TEST_F(SetupTest, TheScriptRunsOnceWithTheNewNetworkBeforeAnythingElseIsStored) {
  // One changed value belongs to the network part and one to the machine part, so the visit can
  // show which of them was stored before the script ran.
  ASSERT_EQ(Save({{"adminPassword", "s3cret-pass"}, {"machineName", "Corner Store"}, {"ssid", "Corner WiFi"}}).status,
            200);

  const std::vector<ScriptVisit> visits = runner->Visits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_TRUE(visits[0].firstBoot);
  // A failing script leaves nothing behind: the rates and the rest of the
  // configuration come after it.
  EXPECT_EQ(visits[0].rates, 5u);
  // The script has to find the new network values, so they are in the live configuration when it
  // starts. The machine name still reads "Shop Vendo" at that moment and becomes "Corner Store"
  // only after the script succeeds.
  EXPECT_EQ(visits[0].config.Network.Hotspot.SSID, "Corner WiFi");
  EXPECT_EQ(visits[0].config.Machine.Name, "Shop Vendo");
  // The real script ran, without arguments.
  EXPECT_EQ(TempDir::Read(dir.Path("script-runs")), "ran\n");
}

TEST_F(SetupTest, EveryRequestMemberGoesToItsConfigurationKey) {
  // Ties a request member to the record field it must reach. No two rows share a value, so a
  // member written to a neighbour's key shows up as a mismatch in at least one row.
  struct Case {
    const char* member;
    const char* value;
    std::function<std::string(const ConfigData&)> field;
  };
  const std::vector<Case> cases = {
      {"networkMode", "router", [](const ConfigData& c) { return c.Network.Mode; }},
      {"wanInterface", "wan0", [](const ConfigData& c) { return c.Network.WAN.Interface; }},
      {"wanType", "static", [](const ConfigData& c) { return c.Network.WAN.Type; }},
      {"wanIp", "192.168.1.50", [](const ConfigData& c) { return c.Network.WAN.IP; }},
      {"wanGateway", "192.168.1.1", [](const ConfigData& c) { return c.Network.WAN.Gateway; }},
      {"wanDns", "1.1.1.1", [](const ConfigData& c) { return c.Network.WAN.DNS; }},
      {"lanInterface", "wlan0", [](const ConfigData& c) { return c.Network.LAN.Interface; }},
      {"lanIp", "10.5.0.1", [](const ConfigData& c) { return c.Network.LAN.IP; }},
      {"lanNetmask", "255.255.0.0", [](const ConfigData& c) { return c.Network.LAN.Netmask; }},
      {"dhcpStart", "10.5.0.20", [](const ConfigData& c) { return c.Network.LAN.DHCPStart; }},
      {"dhcpEnd", "10.5.3.250", [](const ConfigData& c) { return c.Network.LAN.DHCPEnd; }},
      {"ssid", "Corner WiFi", [](const ConfigData& c) { return c.Network.Hotspot.SSID; }},
      {"hotspotPassword", "new-passphrase", [](const ConfigData& c) { return c.Network.Hotspot.Password; }},
      {"machineName", "Corner Store", [](const ConfigData& c) { return c.Machine.Name; }},
      {"location", "Market St. 4", [](const ConfigData& c) { return c.Machine.Location; }},
      {"timezone", "Asia/Singapore", [](const ConfigData& c) { return c.Machine.Timezone; }},
  };
  // The channel is a number and the table holds texts, so it is sent and checked separately.
  Json body = {{"adminPassword", "s3cret-pass"}, {"channel", 11}};
  for (const auto& c : cases) body[c.member] = c.value;

  // All members travel in one save, which also shows that they do not overwrite one another.
  ASSERT_EQ(Save(body).status, 200);

  // A second Config is read from disk, so the stored file and the live object are checked
  // independently; a save that updated just one of them would fail here.
  auto file = Config::ReadFile(configPath);
  ASSERT_TRUE(file) << file.error().message();
  const ConfigData saved = (*file)->Snapshot();
  const ConfigData live = config->Snapshot();
  for (const auto& c : cases) {
    EXPECT_EQ(c.field(saved), c.value) << c.member;
    EXPECT_EQ(c.field(live), c.value) << c.member;
  }
  EXPECT_EQ(saved.Network.Hotspot.Channel, 11);
  // One member feeds two keys: machineName sets Machine.Name and also replaces the portal title
  // "Quenlark WiFi".
  EXPECT_EQ(saved.Portal.Title, "Corner Store") << "the machine's name greets customers";
  // What the request does not carry stays.
  EXPECT_EQ(saved.Admin.Secret, "token-secret");
}

TEST_F(SetupTest, ChannelZeroAndEmptyTextsLeaveTheirKeys) {
  struct Case {
    Json channel;
    int64_t expected;
  };
  // The order matters, since each case starts from the channel the one before it left. It begins
  // at 6, stays 6 for 0 and for null, becomes 11, and the last 0 keeps 11 instead of going back to
  // 6.
  for (const Case& c : {Case{0, 6}, Case{nullptr, 6}, Case{11, 11}, Case{0, 11}}) {
    // Without this the second save would be refused with 403, because the first one completed the
    // set-up.
    BackToFirstBoot(*db);
    ASSERT_EQ(Save({{"adminPassword", "pw-123456"}, {"channel", c.channel}, {"ssid", ""}, {"lanInterface", ""}}).status,
              200);
    const ConfigData now = config->Snapshot();
    EXPECT_EQ(now.Network.Hotspot.Channel, c.expected) << c.channel.dump();
    EXPECT_EQ(now.Network.Hotspot.SSID, "Old WiFi");
    EXPECT_EQ(now.Network.LAN.Interface, "eth1");
    EXPECT_EQ(now.Portal.Title, "Quenlark WiFi") << "no machine name, no new title";
  }
}

TEST_F(SetupTest, RequestRatesReplaceTheSeededOnesInTheirOrderUnchecked) {
  // The second entry costs nothing and lasts -3 minutes, yet it is stored as sent: amounts and
  // durations are not range-checked here. The extra "label" member is ignored.
  const Json body = {{"adminPassword", "pw-123456"},
                     {"defaultRates",
                      {{{"amountPesos", 1}, {"durationMins", 12}},
                       {{"amountPesos", 0}, {"durationMins", -3}},
                       {{"amountPesos", 25}, {"durationMins", 240}, {"label", "ignored"}}}}};

  ASSERT_EQ(Save(body).status, 200);

  // The owner's 1 peso buys 12 minutes: no seeded 1-peso rate is left beside it.
  const std::vector<TimerRate> rates = Rates();
  ASSERT_EQ(rates.size(), 3u);
  const std::vector<std::tuple<double, int64_t, int64_t>> added = {{1, 12, 1}, {0, -3, 2}, {25, 240, 3}};
  for (size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(rates[i].amountPesos, std::get<0>(added[i])) << i;
    EXPECT_EQ(rates[i].durationMins, std::get<1>(added[i])) << i;
    // The sort order is the position in the request counted from 1, not an order by price: the
    // free rate in second place gets 2.
    EXPECT_EQ(rates[i].sortOrder, std::get<2>(added[i])) << i;
    EXPECT_TRUE(rates[i].isActive) << i;
  }
  EXPECT_TRUE(log.Has({"setup: initial configuration complete", "rates=3"}));
}

TEST_F(SetupTest, AnEmptyRateListSetsTheBuiltInRates) {
  // An empty list counts as no list, so the machine does not end up with nothing to sell.
  ASSERT_EQ(Save({{"adminPassword", "pw-123456"}, {"defaultRates", Json::array()}}).status, 200);
  EXPECT_EQ(Rates().size(), 4u);
  EXPECT_EQ(Rates().back().durationMins, 180);
}

// Rates the owner already touched (through the admin API, which a configured
// password opens before the wizard) are never removed: the wizard's rates are
// added beside them, except where an active rate already has the price.
TEST_F(SetupTest, RatesTheOwnerTouchedAreKept) {
  struct Case {
    const char* name;
    const char* change;  // SQL run on the seeded table before the save
  };
  // In the last row price and minutes equal the seeded ones and only updated_at differs. It must
  // still count as touched, so comparing prices and minutes with the seeds would not be enough.
  const std::vector<Case> cases = {
      {"minutes changed", "UPDATE timer_rates SET duration_mins = 12 WHERE amount_pesos = 1"},
      {"taken off sale", "UPDATE timer_rates SET is_active = 0 WHERE amount_pesos = 20"},
      {"one deleted", "DELETE FROM timer_rates WHERE amount_pesos = 2"},
      {"one added", "INSERT INTO timer_rates (amount_pesos, duration_mins) VALUES (50, 720)"},
      {"edited back to its values",
       "UPDATE timer_rates SET updated_at = '2024-01-02 03:04:05+08:00' WHERE amount_pesos = 5"},
  };
  // The log is shared by all cases, so the absolute count grows from case to case. Each case
  // compares the number before its save with the number after it.
  const auto left_out_warnings = [this] {
    size_t n = 0;
    for (const std::string& line : log.Lines()) {
      const bool left_out = line.find("WARN setup: starting rate left out") != std::string::npos;
      n += left_out && line.find("pesos=1") != std::string::npos;
    }
    return n;
  };
  for (const Case& c : cases) {
    const size_t warned_before = left_out_warnings();
    // Clears what the previous case left, the added 30-peso rate included, so that each case
    // changes a freshly seeded table.
    ASSERT_TRUE(db->Exec("DELETE FROM timer_rates"));
    seedDefaults(*db, config->Snapshot(), *Logger::ToFd(LogFormat::kJson, LogLevel::kError, 2));
    BackToFirstBoot(*db);
    // Runs after the seeding, since it is this difference from the fresh seeds that marks the
    // table as touched.
    ASSERT_TRUE(db->Exec(c.change)) << c.name;
    const std::vector<TimerRate> before = Rates();

    // Each case keeps an active 1-peso rate and none has a 30-peso one, so exactly one of the two
    // wizard rates can be added.
    const Json wizard_rates = {{{"amountPesos", 1}, {"durationMins", 15}},
                               {{"amountPesos", 30}, {"durationMins", 400}}};
    ASSERT_EQ(Save({{"adminPassword", "pw-123456"}, {"defaultRates", wizard_rates}}).status, 200) << c.name;

    const std::vector<TimerRate> after = Rates();
    ASSERT_GE(after.size(), before.size()) << c.name;
    // Rates are read in id order, so the kept ones come first and the new ones follow. Whole
    // records are compared, so a kept rate that was rewritten with other values is noticed.
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(JsonText(ToJson(after[i])), JsonText(ToJson(before[i]))) << c.name;
    }
    // The 30-peso rate is new; the 1-peso one would repeat an active price.
    const std::vector<TimerRate> added(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
    ASSERT_EQ(added.size(), 1u) << c.name;
    EXPECT_EQ(added[0].amountPesos, 30) << c.name;
    // The left-out rate still uses up its place: the 30-peso rate is second in the request and
    // gets 2, not 1.
    EXPECT_EQ(added[0].sortOrder, 2) << c.name;
    // One more warning than before means the skipped rate was reported once.
    EXPECT_EQ(left_out_warnings(), warned_before + 1) << c.name;
  }
}

// Replacing the seeded rates and adding the wizard's is one change: when an
// insert fails, the seeded rates stay and none of the wizard's is added.
TEST_F(SetupTest, AFailedRateInsertKeepsTheSeededRates) {
  // The trigger refuses only the 25-peso rate, which comes second in the request. By then the
  // seeded rates are deleted and the 1-peso rate is inserted, so both steps have to be rolled
  // back.
  ASSERT_TRUE(db->Exec("CREATE TRIGGER refuse_25 BEFORE INSERT ON timer_rates WHEN NEW.amount_pesos = 25 "
                       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  const std::vector<TimerRate> seeded = Rates();

  const Json wizard_rates = {{{"amountPesos", 1}, {"durationMins", 12}}, {{"amountPesos", 25}, {"durationMins", 240}}};
  const web::Response res = Save({{"adminPassword", "pw-123456"}, {"defaultRates", wizard_rates}});

  // A failed rate insert does not fail the save: the password and the network are already in
  // place, so set-up completes and the error goes to the log.
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(IsFirstBoot(*db));
  const std::vector<TimerRate> rates = Rates();
  ASSERT_EQ(rates.size(), seeded.size());
  for (size_t i = 0; i < rates.size(); ++i) EXPECT_EQ(JsonText(ToJson(rates[i])), JsonText(ToJson(seeded[i])));
  EXPECT_TRUE(log.Has({"ERROR", "setup: failed to create timer rate", "refused by test"}));
}

TEST_F(SetupTest, StartingRatesThatRepeatAPriceAnswer400AndChangeNothing) {
  // The first and third prices are equal although one is written 5 and the other 5.0, so prices
  // compare as numbers. They are not neighbours and their minutes differ, 30 and 45, which does
  // not excuse the repeat.
  const web::Response res = Save({{"adminPassword", "pw-123456"},
                                  {"defaultRates",
                                   {{{"amountPesos", 5}, {"durationMins", 30}},
                                    {{"amountPesos", 10}, {"durationMins", 60}},
                                    {{"amountPesos", 5.0}, {"durationMins", 45}}}}});

  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"two starting rates have the same price (5.00 pesos)\"}\n");
  EXPECT_TRUE(IsFirstBoot(*db));
  EXPECT_EQ(Setting("admin_password_hash"), "");
  EXPECT_EQ(Rates().size(), 5u);
  // The check comes before the network step, so the script was not started for a request that is
  // refused anyway.
  EXPECT_TRUE(runner->Visits().empty());
}

TEST_F(SetupTest, BadValuesAnswer400WithTheFirstFailingCheckAndChangeNothing) {
  // One character over the limit of 15.
  const std::string long_name = "abcdefghijklmnop";  // 16 characters
  struct Case {
    Json body;
    std::string error;
  };
  // Rows with two bad values fix the order of the checks: the LAN interface comes before the WAN
  // interface, and the LAN IP before the SSID. The row with "fe80::1" reports the gateway, because
  // a WAN address may be IPv6 while a LAN address must be IPv4.
  const std::vector<Case> cases = {
      {{{"lanInterface", "eth 1"}},
       R"(LAN interface: invalid interface name "eth 1" (must be alphanumeric/dash/underscore, max 15 chars))"},
      {{{"wanInterface", long_name}},
       "WAN interface: invalid interface name \"" + long_name +
           "\" (must be alphanumeric/dash/underscore, max 15 chars)"},
      {{{"wanInterface", "bad;name"}, {"lanInterface", "eth 1"}},
       R"(LAN interface: invalid interface name "eth 1" (must be alphanumeric/dash/underscore, max 15 chars))"},
      {{{"lanIp", "10.0.0.300"}, {"ssid", std::string(33, 'a')}}, R"(LAN IP: invalid IP address "10.0.0.300")"},
      {{{"lanIp", "fd00::1"}}, R"(LAN IP: must be an IPv4 address "fd00::1")"},
      {{{"wanIp", "example.com"}}, R"(WAN IP: invalid IP address "example.com")"},
      {{{"wanIp", "fe80::1"}, {"wanGateway", "192.168.1"}}, R"(WAN gateway: invalid IP address "192.168.1")"},
      {{{"ssid", std::string(33, 'a')}}, "SSID must be at most 32 characters"},
      {{{"ssid", "Caf\xC3\xA9"}}, "SSID contains non-printable or non-ASCII character"},
      {{{"ssid", "Tab\there"}}, "SSID contains non-printable or non-ASCII character"},
      {{{"timezone", "Mars/Olympus"}}, "unknown time zone: Mars/Olympus"},
      {{{"timezone", "../../etc/passwd"}}, "unknown time zone: ../../etc/passwd"},
  };
  for (const auto& c : cases) {
    // The answer is the same with and without a password, so these checks run before the one for a
    // missing password.
    for (const bool with_password : {true, false}) {
      Json body = c.body;
      if (with_password) body["adminPassword"] = "pw-123456";
      const web::Response res = Save(body);
      EXPECT_EQ(res.status, 400) << body.dump();
      // The expected body is encoded too, because several messages contain double quotes that JSON
      // has to escape.
      EXPECT_EQ(res.body, JsonText(Json{{"error", c.error}}) + "\n") << body.dump();
    }
  }
  // One check after the loop is enough: a change made by any of the refused saves would still be
  // there.
  ExpectUnchanged();
}

// The board runs at UTC; the owner's zone applies from the save on.
TEST_F(SetupTest, TheChosenZoneAppliesAtOnce) {
  ProcessZone process("UTC");
  // Makes sure the process starts at UTC; if it already ran nine hours ahead, the last check would
  // pass without the save doing anything.
  ASSERT_EQ(Time::Now().OffsetSeconds(), 0);
  ASSERT_EQ(Save({{"adminPassword", "pw-123456"}, {"timezone", "Asia/Tokyo"}}).status, 200);
  // Tokyo has no daylight saving time, so the offset is 9 * 3600 = 32400 seconds on any day the
  // test runs.
  EXPECT_EQ(Time::Now().OffsetSeconds(), 9 * 3600);
}

TEST_F(SetupTest, ValuesThatPassTheChecks) {
  // Empty values pass, IPv6 addresses pass, an SSID of 32 printable characters passes.
  const Json body = {{"adminPassword", "pw-123456"}, {"lanInterface", ""},         {"wanInterface", "wlan_up-0"},
                     {"wanIp", "2001:db8::5"},       {"wanGateway", "2001:db8::1"}, {"ssid", "My Shop ~ WiFi! 32 chars long.."}};
  // The two IPv6 values are accepted for the WAN side, although the same kind of address is
  // refused as a LAN IP.
  const web::Response res = Save(body);
  EXPECT_EQ(res.status, 200) << res.body;
}

// Each static WAN address form the network set-up script takes is saved as
// written; the others are refused before anything changes.
class SetupWanAddressTest : public SetupTest, public ::testing::WithParamInterface<WanAddressForm> {};

TEST_P(SetupWanAddressTest, TheWizardTakesTheFormsTheSetUpScriptTakes) {
  // The form carries the address, whether it is accepted, and the error text for a refusal. The
  // other members are valid, so the outcome depends on the address alone.
  const WanAddressForm& form = GetParam();
  const web::Response res =
      Save({{"adminPassword", "pw-123456"}, {"wanType", "static"}, {"wanIp", form.value}, {"wanGateway", "192.0.2.1"}});
  if (!form.accepted) {
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, JsonText(Json{{"error", form.server_error}}) + "\n");
    ExpectUnchanged();
    return;
  }
  ASSERT_EQ(res.status, 200) << res.body;
  auto file = Config::ReadFile(configPath);
  ASSERT_TRUE(file) << file.error().message();
  // The text must come back unchanged, not in some normalised spelling, both from the file and
  // from the live configuration.
  EXPECT_EQ((*file)->Snapshot().Network.WAN.IP, form.value);
  EXPECT_EQ(config->Snapshot().Network.WAN.IP, form.value);
}

INSTANTIATE_TEST_SUITE_P(EveryForm, SetupWanAddressTest, ::testing::ValuesIn(WanAddressForms()), NumberedName());

TEST_F(SetupTest, BodiesThatDoNotDecodeAnswerInvalidRequestBody) {
  // None of these bodies carries a set-up code and several have no usable password, yet all get
  // the same answer, so decoding comes before those checks. Numbers are not converted: "6" is no
  // channel, and 1.5 or 30.5 is refused instead of being cut to a whole number.
  for (const std::string body :
       {"", "not json", "[]", "\"adminPassword\"", R"({"adminPassword":"pw-123456")",
        R"({"adminPassword":5})", R"({"adminPassword":"pw-123456","channel":"6"})",
        R"({"adminPassword":"pw-123456","channel":1.5})", R"({"adminPassword":"pw-123456","defaultRates":{}})",
        R"({"adminPassword":"pw-123456","defaultRates":[5]})",
        R"({"adminPassword":"pw-123456","defaultRates":[{"amountPesos":"5","durationMins":30}]})",
        R"({"adminPassword":"pw-123456","defaultRates":[{"amountPesos":5,"durationMins":30.5}]})",
        R"({"adminPassword":"pw-123456","ssid":["a"]})"}) {
    // Sent with Serve because Save takes a parsed document, and some of these texts cannot be
    // parsed.
    const web::Response res = Serve("POST", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, "{\"error\":\"invalid request body\"}\n") << body;
  }
  ExpectUnchanged();
}

TEST_F(SetupTest, MembersMatchWithoutRegardToCaseAndUnknownOnesAreIgnored) {
  // Written by hand because Save looks for the exact name "setupCode" and would add a second code
  // beside "SETUPCODE". The null ssid acts like an absent one, so "Old WiFi" stays.
  const web::Response res =
      Serve("POST", R"({"ADMINPASSWORD":"pw-123456","SETUPCODE":")" + setupCode +
                        R"(","MachineName":"Upper","unknown":{"x":[1,2]},"ssid":null})");

  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(CheckPassword("pw-123456", Setting("admin_password_hash")));
  EXPECT_EQ(config->Snapshot().Machine.Name, "Upper");
  EXPECT_EQ(config->Snapshot().Network.Hotspot.SSID, "Old WiFi");
}

// Before set-up any page the owner visits could otherwise post to the
// machine's address and take it over: only the wizard's own page may save.
TEST_F(SetupTest, OnlyTheWizardsOwnPageCanSave) {
  // Requests pass through the CORS wrapper as well as the router, so a header added by either of
  // them would be seen.
  const web::Handler front = web::WithCORS([this](web::Request& q, web::Response& s) { router->Serve(q, s); });
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Password and set-up code are correct in every request, so a refusal can come only from the
  // headers.
  const auto post = [&](const Headers& headers) {
    web::Request req = MakeRequest("POST", "/setup", headers);
    req.body = Json{{"adminPassword", "s3cret-pass"}, {"setupCode", setupCode}}.dump();
    web::Response res;
    front(req, res);
    return res;
  };
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  const std::string host = "10.0.0.1:3000";
  for (const Case& c : {
           Case{"text/plain from another site",
                {{"Host", host}, {"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403},
           Case{"JSON from another site",
                {{"Host", host}, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, 403},
           Case{"another port of this address",
                {{"Host", host}, {"Origin", "http://10.0.0.1:8080"}, {"Content-Type", "application/json"}}, 403},
           Case{"a sandboxed frame", {{"Host", host}, {"Origin", "null"}, {"Content-Type", "application/json"}}, 403},
           Case{"a form post without an Origin",
                {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}}, 415},
           Case{"no content type", {{"Host", host}}, 415},
       }) {
    const web::Response res = post(c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(HeaderOf(res, "Access-Control-Allow-Origin"), "") << c.name;
    // Checked in every round, because a save that slipped through would complete the set-up and
    // later cases would then get 403 for a different reason.
    ExpectUnchanged();
  }

  // A browser asks this before it sends JSON to another origin. Without an allowing header in the
  // reply it does not send the save at all.
  web::Request preflight = MakeRequest("OPTIONS", "/setup",
                                       {{"Origin", "http://evil.example"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Headers", "content-type"}});
  web::Response preflight_res;
  front(preflight, preflight_res);
  EXPECT_EQ(HeaderOf(preflight_res, "Access-Control-Allow-Origin"), "") << "no CORS on set-up";

  // The refusals above would also hold if every save were refused; this one shows the wizard's own
  // page still gets through. The charset parameter after the media type must not make it count as
  // another type.
  const web::Response own = post({{"Host", host},
                                  {"Origin", "http://" + host},
                                  {"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_FALSE(IsFirstBoot(*db));
}

TEST_F(SetupTest, AMissingPasswordAnswers400AndChangesNothing) {
  // An absent, an empty and a null password all count as missing. The other members are valid,
  // which must not lead to a partial save.
  for (const Json& body : {Json::object(), Json{{"adminPassword", ""}, {"machineName", "Corner Store"}},
                           Json{{"adminPassword", nullptr}, {"ssid", "New WiFi"}, {"channel", 3}}}) {
    const web::Response res = Save(body);
    EXPECT_EQ(res.status, 400) << body.dump();
    EXPECT_EQ(res.body, "{\"error\":\"admin password is required\"}\n") << body.dump();
  }
  // The page asks for eight characters; the server holds to it too.
  const web::Response short_one = Save({{"adminPassword", "abc1234"}, {"machineName", "Corner Store"}});
  EXPECT_EQ(short_one.status, 400);
  EXPECT_EQ(short_one.body, "{\"error\":\"password must be at least 8 characters\"}\n");
  ExpectUnchanged();
  // ExpectUnchanged reads the configuration file; this covers the live object, which could have
  // changed without being written.
  EXPECT_EQ(config->Snapshot().Machine.Name, "Shop Vendo");
}

TEST_F(SetupTest, APasswordBcryptCannotTakeAnswers500AndChangesNothing) {
  // bcrypt takes at most 72 bytes and this password has 73. It is refused instead of being cut,
  // since a cut password would match every other one with the same first 72 bytes.
  const web::Response res = Save({{"adminPassword", std::string(73, 'p')}});

  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"failed to hash password\"}\n");
  // The reason is found only in the log; the answer stays general.
  EXPECT_TRUE(log.Has({"ERROR", "setup: failed to hash password", "72 bytes"}));
  ExpectUnchanged();
}

TEST_F(SetupTest, AMissingScriptIsAWarningAndAFailingOneUndoesTheSave) {
  // A development machine without the installed script: the save completes
  // and says what did not happen.
  handler = Handler(SourceDir(), dir.Path("scripts/network-setup.sh"));
  // The router was given a plain pointer to the handler that the assignment above has just
  // destroyed, so it has to be rebuilt before the next request.
  router = web::SetupRouter({.setup = handler.get()});
  const web::Response missing = Save({{"adminPassword", "pw-123456"}});
  EXPECT_EQ(missing.status, 200);
  // The save goes through with status 200, so the warning is the owner's one sign in the answer
  // that the script did not run.
  EXPECT_EQ(Json::parse(missing.body)["warnings"],
            Json::array({"the network set-up script is not installed (" + dir.Path("scripts/network-setup.sh") +
                         "): only the firewall, shaping and portal follow the change"}));
  EXPECT_FALSE(IsFirstBoot(*db));

  // A script that fails: the owner reads its words, and the machine is as it was.
  BackToFirstBoot(*db);
  // The completed save above stored a hash. It is cleared here so that the empty value checked
  // later says something about the failing save.
  ASSERT_TRUE(SetSetting(*db, "admin_password_hash", "", "auth"));
  // The message on standard error and the exit status 3 both have to show up in the answer.
  dir.Write("failing.sh", "#!/bin/sh\necho 'LAN interface wlan9 does not exist' >&2\nexit 3\n", 0755);
  handler = Handler(SourceDir(), dir.Path("failing.sh"));
  router = web::SetupRouter({.setup = handler.get()});
  // The completed save has already rewritten the file, so the text to compare with is taken here
  // and startConfigText no longer fits.
  const std::string file_before = ConfigFileText();
  const web::Response failed = Save({{"adminPassword", "pw-123456"}, {"lanInterface", "wlan9"}, {"machineName", "X"}});
  EXPECT_EQ(failed.status, 500);
  // Each layer adds its part: the handler's words, the network manager's, then the command with
  // its empty argument list, the exit status and the script's error output with its line end.
  EXPECT_EQ(Json::parse(failed.body)["error"],
            "network set-up failed: network setup failed: " + dir.Path("failing.sh") +
                " []: exit status 3 (stderr: LAN interface wlan9 does not exist\n)");
  EXPECT_TRUE(IsFirstBoot(*db));
  EXPECT_EQ(Setting("admin_password_hash"), "");
  EXPECT_EQ(ConfigFileText(), file_before);
  EXPECT_EQ(config->Snapshot().Network.LAN.Interface, "eth1");
  EXPECT_EQ(config->Snapshot().Machine.Name, "Shop Vendo");
  // The script ran again for the previous set-up.
  const auto visits = runner->Visits();
  // The save without a script made no visit, so both belong to the failing save. The first run
  // sees wlan9; after the rollback the second sees eth1 again, so that the system can return to
  // its previous network.
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].config.Network.LAN.Interface, "wlan9");
  EXPECT_EQ(visits[1].config.Network.LAN.Interface, "eth1");
}

TEST_F(SetupTest, AFailedConfigurationSaveStoresNothingAndStaysInFirstBoot) {
  // A directory where the file was: the rename over it fails.
  std::filesystem::remove(configPath);
  std::filesystem::create_directories(configPath + "/occupied");

  const web::Response failed = Save({{"adminPassword", "first-pass"}, {"machineName", "Corner Store"}});

  // The configuration is written before the script is started, so this failure ends the save
  // early: no visit is recorded and neither the hash nor the rates are touched.
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(Json::parse(failed.body)["error"].get<std::string>().starts_with(
      "network set-up failed: save config: rename config"))
      << failed.body;
  EXPECT_EQ(Setting("admin_password_hash"), "");
  EXPECT_TRUE(IsFirstBoot(*db));
  // The live object is rolled back too; otherwise the machine would run with a name that the file
  // does not hold.
  EXPECT_EQ(config->Snapshot().Machine.Name, "Shop Vendo");
  EXPECT_EQ(Rates().size(), 5u);
  EXPECT_TRUE(runner->Visits().empty());

  // The wizard can be finished later, with another password.
  std::filesystem::remove_all(configPath);
  // The path is free again, so the rename works this time. The failed attempt left no password and
  // no completed flag, so this save is treated as the first.
  const web::Response done = Save({{"adminPassword", "second-pass"}});
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(CheckPassword("second-pass", Setting("admin_password_hash")));
  EXPECT_FALSE(IsFirstBoot(*db));
}

TEST_F(SetupTest, TwoSavesAtOnceCannotBothComplete) {
  // Closed before the save starts, as the first save could otherwise run through its script before
  // the second one begins.
  runner->Close();
  auto first = std::async(std::launch::async, [this] { return Save({{"adminPassword", "first-pass"}}); });
  ASSERT_TRUE(runner->WaitInside(1, 60s)) << "the first save never reached the network script";

  // The first save is held at its script, so the machine is still in first
  // boot: the second passes the first check and must wait for the first.
  auto second = std::async(std::launch::async, [this] { return Save({{"adminPassword", "second-pass"}}); });
  // A second save that was not held back would reach the script as well.
  (void)runner->WaitInside(2, 1500ms);
  // When saves are kept apart, the wait above runs its full 1.5 seconds and reports false. Its
  // result is not needed, because the greatest number of runs at the door is checked below.
  // Opening lets the first save finish, after which the second finds the set-up completed.
  runner->Open();

  const web::Response a = first.get();
  const web::Response b = second.get();
  // Which save wins is not left to chance: the first was already at the script when the second was
  // started.
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 403) << b.body;
  EXPECT_EQ(b.body, "{\"error\":\"setup already completed\"}\n");
  // Two saves in the network step together would give 2, even if one of them were refused later.
  EXPECT_EQ(runner->MostInsideAtOnce(), 1u);
  EXPECT_EQ(runner->Visits().size(), 1u);
  EXPECT_EQ(Rates().size(), 4u);
  EXPECT_TRUE(CheckPassword("first-pass", Setting("admin_password_hash")));
}

TEST_F(SetupTest, ManySavesAtOnceCompleteExactlyOnce) {
  constexpr int kSaves = 6;
  // A starting gate: each task waits on its own copy of the shared future, so the saves set off
  // together and not in the order they were created.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<web::Response>> saves;
  for (int i = 0; i < kSaves; ++i) {
    // The async policy is needed, because deferred tasks would run one after another inside get()
    // and nothing would overlap.
    saves.push_back(std::async(std::launch::async, [this, start, i] {
      start.wait();
      // Ten characters, so no save can be refused for its length.
      return Save({{"adminPassword", "password-" + std::to_string(i)}});
    }));
  }
  go.set_value();

  int completed = 0;
  for (auto& s : saves) {
    const web::Response res = s.get();
    if (res.status == 200) {
      ++completed;
    } else {
      // Any of the six may win. The others must be told that set-up is completed, not fail with
      // some other error.
      EXPECT_EQ(res.status, 403) << res.body;
    }
  }
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(runner->MostInsideAtOnce(), 1u);
  // Four rates mean the seeded ones were replaced once; a second round of inserts would leave
  // more.
  EXPECT_EQ(Rates().size(), 4u);
}

// Template loading, from a base directory the test writes.
class SetupTemplates : public SetupTest {
 protected:
  // Installs the portal's real base layout and the given setup files.
  void Install(std::initializer_list<std::pair<std::string, std::string>> setup_files, bool with_base = true) {
    if (with_base) {
      templates.Write("web/templates/portal/base.html",
                      TempDir::Read(SourceDir() / "web/templates/portal/base.html"));
    }
    for (const auto& [name, text] : setup_files) templates.Write("web/templates/setup/" + name, text);
    // The handler loads its templates when it is built, so the files must be written first. A
    // later change to them needs a new handler and, with it, a new router.
    handler = Handler(templates.path(), scriptPath);
    router = web::SetupRouter({.setup = handler.get()});
  }
  std::string Pattern() const { return templates.Path("web/templates/setup/*.html"); }

  // The page cannot be shown: a plain 500, logged at Error.
  void ExpectPlain500() {
    const web::Response res = Serve("GET");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "Internal server error\n");
    EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(log.Has({"ERROR", "setup: template render failed", "error="}));
  }

  TempDir templates;
};

TEST_F(SetupTemplates, TheConfigurationReachesThePageUnderItsRecordNames) {
  // The values are separated by bars, so an empty or swapped one moves the whole line and is seen.
  // The last entry is a section that prints its text only when the hotspot is hidden.
  Install({{"setup.html",
            "[{{PortalName}}|{{Config.Machine.Timezone}}|{{Config.Network.WAN.DNS}}|{{Config.Network.LAN.DHCPStart}}|"
            "{{Config.Network.LAN.IP}}|{{Config.Network.Hotspot.SSID}}|{{Config.Network.Hotspot.Channel}}|"
            "{{Config.Coinslot.GPIOPin}}|{{Config.Coinslot.DebounceMs}}|{{Config.Portal.Title}}|"
            "{{#Config.Network.Hotspot.Hidden}}hidden{{/Config.Network.Hotspot.Hidden}}]"}});
  ASSERT_TRUE(handler->HasPage());

  const web::Response res = Serve("GET");

  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("[Quenlark Setup|Asia/Manila|8.8.8.8|10.0.0.10|10.0.0.1|Old WiFi|6|0|50|Quenlark WiFi|]"),
            std::string::npos)
      << res.body;
}

TEST_F(SetupTemplates, AMissingBaseLayoutIsLoggedAndThePageAnswers500) {
  Install({{"setup.html", "<p>{{PortalName}}</p>"}}, /*with_base=*/false);

  EXPECT_FALSE(handler->HasPage());
  EXPECT_TRUE(log.Has({"WARN", "setup: failed to load base template",
                       "path=" + templates.Path("web/templates/portal/base.html")}));
  // The setup templates are fine and must not be blamed: the log names only the file that is
  // missing, even though no page can be shown without it.
  EXPECT_FALSE(log.Has({"setup: failed to load setup templates"}));
  ExpectPlain500();
}

TEST_F(SetupTemplates, BadSetupTemplatesAreLoggedWithTheirPatternAndThePageAnswers500) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  };
  // An empty folder and one with no .html file give the same error. In the last row setup.html is
  // fine and help.html is not, which shows that one bad file is enough to leave the handler
  // without a page.
  const std::vector<Case> cases = {
      {{}, "pattern matches no files"},
      {{{"notes.txt", "not a template"}}, "pattern matches no files"},
      {{{"setup.html", "<p>{{#Config}}never closed</p>"}}, "parse setup.html"},
      {{{"setup.html", "<p>fine</p>"}, {"help.html", "{{/stray}}"}}, "parse help.html"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps earlier files away from the pattern. It also makes the
    // logged path unique, so a line from a previous case cannot satisfy the check.
    TempDir fresh;
    fresh.Write("web/templates/portal/base.html", TempDir::Read(SourceDir() / "web/templates/portal/base.html"));
    for (const auto& [name, text] : c.files) fresh.Write("web/templates/setup/" + name, text);
    // Building this handler also replaces the fixture's network manager. The fixture's own handler
    // is not used again until Install() below has built a new one.
    auto h = Handler(fresh.path(), scriptPath);
    EXPECT_FALSE(h->HasPage()) << c.error;
    EXPECT_TRUE(log.Has({"WARN", "setup: failed to load setup templates",
                         "path=" + fresh.Path("web/templates/setup/*.html"), c.error}))
        << c.error;
  }
  // The section is opened and not closed, so loading fails and the request has to end in the plain
  // 500.
  Install({{"setup.html", "{{#open}}"}});
  ExpectPlain500();
}

TEST_F(SetupTemplates, AFolderWithoutSetupHtmlLoadsButCannotShowThePage) {
  Install({{"other.html", "<p>other</p>"}});

  // Having no setup.html is not a loading error, because the pattern matches a file and that file
  // parses. The problem shows only when the page is asked for.
  EXPECT_FALSE(log.Has({"setup: failed to load"}));
  ExpectPlain500();
}

TEST_F(SetupTemplates, TheRedirectComesBeforeAnyTemplate) {
  Install({}, /*with_base=*/false);
  // Written with a capital T, so the check for completion must accept more than the lower-case
  // "true" that a save stores.
  ASSERT_TRUE(SetSetting(*db, "first_boot_complete", "True", "system"));

  const web::Response res = Serve("GET");

  // No template exists at all here, so rendering first would have given a 500 and the owner of a
  // finished machine could not reach the login through this address.
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(HeaderOf(res, "Location"), "/admin/login");
}

}  // namespace
}  // namespace quenlark::testing
