// The real binary: start-up failures, orderly shutdown on signals and on a
// server failure, and a request in flight at shutdown. The test process
// first moves into a private network and mount namespace (process_fixture.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <variant>
#include <sstream>
#include <thread>

#include "core/database.h"
#include "core/json_text.h"
#include "core/logger.h"
#include "core/tokens.h"
#include "core/version.h"
#include "process/process_fixture.h"
#include "support/http_client.h"
#include "support/notify_listener.h"
#include "support/temp_dir.h"
#include "web/gzip.h"


namespace quenlark {
namespace {

using quenlark::testing::HttpCall;
using quenlark::testing::HttpReply;
using quenlark::testing::SendHttp;
using quenlark::testing::TrySendHttp;
using quenlark::testing::TempDir;
using namespace quenlark::process_testing;

// `headers`: extra header lines, each ending in "\r\n".
void SendRequest(int fd, std::string_view target, std::string_view headers = "") {
  const std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                          std::string(headers) + "\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
}

// Reads until the peer closes.
std::string ReadAll(int fd, std::string so_far = "") {
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) so_far.append(buf, static_cast<size_t>(n));
  return so_far;
}

std::string Get(std::string_view target, std::string_view headers = "") {
  const int fd = Connect();
  if (fd < 0) return "";
  SendRequest(fd, target, headers);
  std::string res = ReadAll(fd);
  ::close(fd);
  return res;
}

class ProcessTest : public ::testing::Test {
 protected:
  std::string WriteConfig(std::string_view json) { return dir_.Write("config/quenlark.json", json); }
  TempDir dir_;
};

TEST_F(ProcessTest, MissingConfigurationExitsOneBeforeTheDatabase) {
  Child child(dir_, dir_.Path("config/absent.json"));
  EXPECT_EQ(child.Wait(), 1);
  const auto log = child.MainLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["msg"], "failed to load config");
  EXPECT_EQ(log.back()["level"], "ERROR");
  EXPECT_FALSE(log.back()["error"].get<std::string>().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
}

TEST_F(ProcessTest, SignalsEndServingInOrder) {
  struct Case {
    int signal;
    std::string name;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.name);
    Child child(dir_, WriteConfig("{}"));
    ASSERT_TRUE(WaitListening(child));
    EXPECT_NE(Get("/api/health").find("{\"status\":\"ok\"}\n"), std::string::npos);
    child.Signal(c.signal);
    EXPECT_EQ(child.Wait(), 0);
    const auto log = child.MainLog();
    ASSERT_FALSE(log.empty());
    bool shutting_down = false;
    for (const auto& line : log) {
      if (line["msg"] == "shutting down") {
        shutting_down = true;
        EXPECT_EQ(line["signal"], c.name);
        EXPECT_EQ(line["level"], "INFO");
      }
    }
    EXPECT_TRUE(shutting_down);
    EXPECT_EQ(log.back()["msg"], "server stopped");
    EXPECT_TRUE(child.Logged("server starting"));
  }
}

TEST_F(ProcessTest, PortInUseShutsDownInOrderWithStatusZero) {
  const int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  const int on = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // earlier children's TIME_WAIT
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(kPort);
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(blocker, 1), 0);

  Child child(dir_, WriteConfig("{}"));
  EXPECT_EQ(child.Wait(), 0);
  ::close(blocker);
  std::vector<std::string> messages;
  for (const auto& line : child.MainLog()) messages.push_back(line["msg"]);
  const auto at = [&](std::string_view msg) { return std::find(messages.begin(), messages.end(), msg) - messages.begin(); };
  ASSERT_LT(at("server error"), static_cast<long>(messages.size()));
  EXPECT_LT(at("server error"), at("server failed, initiating shutdown"));
  ASSERT_LT(at("server failed, initiating shutdown"), static_cast<long>(messages.size()));
  EXPECT_EQ(messages.back(), "server stopped");
  for (const auto& line : child.MainLog()) {
    if (line["msg"] == "server error") {
      EXPECT_NE(line["error"].get<std::string>().find("address already in use"), std::string::npos);
    }
  }
}

TEST_F(ProcessTest, DevModeLogsDebugRightAfterLoading) {
  Child child(dir_, WriteConfig(R"({"machine": {"devMode": true}, "admin": {"secret": "s3cret"}})"));
  ASSERT_TRUE(WaitListening(child));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  const auto log = child.MainLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["msg"], "loading config");
  EXPECT_EQ(log[1]["msg"], "dev mode enabled");
  EXPECT_EQ(log[1]["level"], "DEBUG");
  // A configured secret is used as it is.
  EXPECT_FALSE(child.Logged("no JWT secret configured — generated ephemeral secret (tokens will not survive restart)"));
}

// A machine without a coin acceptor (no pin in the file) is a normal state:
// it is said once at Info, and nothing about the GPIO is logged as an error.
TEST_F(ProcessTest, NoCoinPinIsSaidAtInfoAndIsNoError) {
  for (const std::string coinslot : {"", R"(, "coinslot": {"gpioPin": 0})"}) {
    SCOPED_TRACE(coinslot);
    Child child(dir_, WriteConfig(R"({"machine": {"name": "Shop"})" + coinslot + "}"));
    ASSERT_TRUE(WaitListening(child));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    int said = 0;
    for (const auto& line : child.MainLog()) {
      const std::string msg = line.value("msg", "");
      if (msg == "GPIO monitor: no coin pin configured, coins are not counted") {
        ++said;
        EXPECT_EQ(line["level"], "INFO");
      }
      if (msg.starts_with("GPIO") || msg.starts_with("gpio")) {
        EXPECT_NE(line["level"], "ERROR") << line.dump();
      }
    }
    EXPECT_EQ(said, 1);
  }
}

// The version generated from the build's project(VERSION) is the one the
// program logs for the updater and reports on the system page.
TEST_F(ProcessTest, ReportsTheBuildsVersion) {
  Child child(dir_, WriteConfig(R"({"admin": {"secret": "s3cret"}})"));
  ASSERT_TRUE(WaitListening(child));
  auto token = GenerateToken("admin", "s3cret");
  ASSERT_TRUE(token) << token.error().message();
  const std::string res = Get("/api/admin/system/info", "Authorization: Bearer " + *token + "\r\n");
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);

  ASSERT_TRUE(res.starts_with("HTTP/1.1 200 OK")) << res;
  const size_t header_end = res.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_EQ(Json::parse(res.substr(header_end + 4))["version"], std::string(kVersion));
  bool logged = false;
  for (const auto& line : child.MainLog()) {
    if (line["msg"] == "OTA updater initialized") {
      logged = true;
      EXPECT_EQ(line["version"], std::string(kVersion));
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(ProcessTest, RequestInFlightAtShutdownCompletes) {
  // A file large enough that its answer is still being written when the
  // signal arrives: the client reads a little, then stops until shutdown began.
  const size_t size = 48u << 20;
  {
    std::filesystem::create_directories(dir_.path() / "web/static");
    std::ofstream out(dir_.path() / "web/static/big.bin", std::ios::binary);
    std::string block(1 << 20, 'q');
    for (size_t i = 0; i < size / block.size(); ++i) out << block;
  }
  Child child(dir_, WriteConfig("{}"));
  ASSERT_TRUE(WaitListening(child));
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  SendRequest(fd, "/static/big.bin");
  char buf[4096];
  const ssize_t first = ::read(fd, buf, sizeof buf);
  ASSERT_GT(first, 0);

  child.Signal(SIGTERM);
  while (!child.Logged("shutting down") && child.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(child.Running());

  const std::string response = ReadAll(fd, std::string(buf, static_cast<size_t>(first)));
  ::close(fd);
  const size_t header_end = response.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(response.size() - header_end - 4, size);

  EXPECT_EQ(child.Wait(), 0);
  const auto log = child.MainLog();
  EXPECT_FALSE(child.Logged("shutdown error"));
  EXPECT_EQ(log.back()["msg"], "server stopped");
}

// The admin application's script, as the owner's browser asks for it:
// gzipped from memory, the same file again when decompressed; a client that
// takes no gzip gets the file itself, and both answers say they vary.
TEST_F(ProcessTest, AdminScriptComesGzipped) {
  std::string script;
  for (int i = 0; script.size() < 72 * 1024; ++i) {
    const std::string n = std::to_string(i);
    script += "export function view" + n + "(props) { return h('div', props, " + n + "); }\n";
  }
  dir_.Write("admin/dist/index.html", "<!doctype html><script type=module src=/admin/assets/index-4f2a.js></script>");
  dir_.Write("admin/dist/assets/index-4f2a.js", script);
  Child child(dir_, WriteConfig(R"({"admin": {"secret": "s3cret"}})"));
  ASSERT_TRUE(WaitListening(child));
  const auto fetch = [](std::vector<std::pair<std::string, std::string>> headers) {
    return SendHttp(kPort, HttpCall{.path = "/admin/assets/index-4f2a.js", .headers = std::move(headers)});
  };
  const HttpReply gzipped = fetch({{"Accept-Encoding", "gzip, deflate, br"}});
  const HttpReply plain = fetch({});
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);

  ASSERT_EQ(gzipped.status, 200);
  EXPECT_EQ(gzipped.header("Content-Encoding"), "gzip");
  EXPECT_NE(gzipped.header("Vary").find("Accept-Encoding"), std::string::npos);
  EXPECT_EQ(gzipped.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(gzipped.header("Content-Length"), std::to_string(gzipped.body.size()));
  EXPECT_LT(gzipped.body.size(), script.size() / 2);
  auto inflated = web::Gunzip(gzipped.body);
  ASSERT_TRUE(inflated) << inflated.error().message();
  EXPECT_EQ(*inflated, script);

  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_NE(plain.header("Vary").find("Accept-Encoding"), std::string::npos);
  EXPECT_EQ(plain.body, script);
  EXPECT_NE(plain.header("ETag"), gzipped.header("ETag"));
}

// The owner and two phones over the real API. Dev mode lets a phone be named
// by the X-Test-MAC header and a coin be dropped without an acceptor.
class Shop {
 public:
  // Finishes set-up once (when `first_boot`), with the set-up code the
  // binary keeps beside the configuration in `dir`, and signs in.
  Shop(bool first_boot, const TempDir& dir) {
    if (first_boot) {
      const std::string code = TempDir::Read(dir.Path("config/setup-code"));
      EXPECT_EQ(code.size(), 10u) << "no set-up code beside the configuration";
      const Json body = {{"adminPassword", "owner-pass-1"}, {"setupCode", code}};
      EXPECT_EQ(Post("/setup", body.dump()).status, 200);
    }
    const HttpReply login = Post("/api/admin/login", R"({"password":"owner-pass-1"})");
    EXPECT_EQ(login.status, 200) << login.body;
    token_ = login.json().value("token", "");
  }

  HttpReply Post(const std::string& path, const std::string& body, const std::string& mac = "") const {
    return Send("POST", path, body, mac);
  }
  // As Post, to a server that may be killed under it: status 0 when no answer came.
  HttpReply TryPost(const std::string& path, const std::string& body, const std::string& mac = "") const {
    return Send("POST", path, body, mac, TrySendHttp);
  }
  HttpReply Get(const std::string& path) const { return Send("GET", path, "", ""); }
  HttpReply Put(const std::string& path, const std::string& body) const { return Send("PUT", path, body, ""); }

 private:
  HttpReply Send(const std::string& method, const std::string& path, const std::string& body, const std::string& mac,
                 HttpReply (*send)(unsigned short, const HttpCall&) = SendHttp) const {
    HttpCall call{.method = method, .path = path, .body = body};
    if (!token_.empty()) call.headers.emplace_back("Authorization", "Bearer " + token_);
    if (!mac.empty()) call.headers.emplace_back("X-Test-MAC", mac);
    return send(kPort, call);
  }

  std::string token_;
};

// Every route that takes a JSON body reads it by the same rules: member
// names in any letter case, a refusal for a member of the wrong type, and
// no parsing at all of a body nested deeper than anything we accept.
TEST_F(ProcessTest, EveryJsonRouteReadsItsBodyByTheSameRules) {
  Child child(dir_, WriteConfig(R"({"machine": {"devMode": true}, "admin": {"secret": "s3cret"}})"));
  ASSERT_TRUE(WaitListening(child));
  const Shop shop(/*first_boot=*/true, dir_);
  const std::string deep = "{\"x\":" + std::string(40, '[') + std::string(40, ']') + "}";
  struct Case {
    std::string path;
    std::string folded;  // the route's members with names in other cases
    int folded_status;
    std::string folded_text;  // a part of the answer
    std::string mistyped;     // a known member of the wrong type
  } cases[] = {
      {"/api/admin/login", R"({"PASSWORD":"owner-pass-1"})", 200, "token", R"({"password":1})"},
      {"/api/admin/schedules", R"({"Action":"backup","CRONEXPR":"0 3 * * *"})", 201, "\"cronExpr\":\"0 3 * * *\"",
       R"({"action":"backup","cronExpr":3})"},
      {"/api/admin/system/factory-reset", R"({"Confirm":false})", 400, "confirmation required", R"({"Confirm":"yes"})"},
      {"/api/portal/voucher", R"({"CODE":"NOPE2345"})", 404, "voucher not found", R"({"code":["NOPE2345"]})"},
      {"/api/admin/timer-rates", R"({"AmountPesos":3,"DurationMins":25})", 201, "\"durationMins\":25",
       R"({"amountPesos":"3","durationMins":25})"},
  };
  const std::string phone = "AA:00:00:00:09:01";
  for (const Case& c : cases) {
    HttpReply reply = shop.Post(c.path, c.folded, phone);
    EXPECT_EQ(reply.status, c.folded_status) << c.path << " " << reply.body;
    EXPECT_NE(reply.body.find(c.folded_text), std::string::npos) << c.path << " " << reply.body;
    for (const std::string& refused : {c.mistyped, deep}) {
      reply = shop.Post(c.path, refused, phone);
      EXPECT_EQ(reply.status, 400) << c.path << " " << refused;
      EXPECT_EQ(reply.body, "{\"error\":\"invalid request body\"}\n") << c.path << " " << refused;
    }
  }
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// What a shell command prints, standard error included.
std::string CommandOutput(const char* command) {
  std::string out;
  if (FILE* p = ::popen(command, "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

std::string NftTables() { return CommandOutput("nft list tables 2>&1"); }

// SIGTERM while a session is counting down and a coin is still inside its
// accumulation window: the coin becomes a sale and a session, every session
// is saved active, the firewall table is gone, and the next start restores
// both phones with their time.
TEST_F(ProcessTest, ShutdownSavesSessionsCreditsCoinsAndRestoresThemAtTheNextStart) {
  constexpr char kVoucherPhone[] = "AA:00:00:00:00:01";
  constexpr char kCoinPhone[] = "AA:00:00:00:00:02";
  const std::string config = WriteConfig(R"({"machine": {"devMode": true}, "admin": {"secret": "s3cret"}})");
  {
    Child child(dir_, config);
    ASSERT_TRUE(WaitListening(child));
    Shop shop(/*first_boot=*/true, dir_);
    const HttpReply batch = shop.Post("/api/admin/vouchers/generate", R"({"count":1,"durationMins":60})");
    ASSERT_EQ(batch.status, 201) << batch.body;
    const std::string code = batch.json()["vouchers"][0]["code"];
    ASSERT_EQ(shop.Post("/api/portal/voucher", Json{{"code", code}}.dump(), kVoucherPhone).status, 200);
    ASSERT_EQ(shop.Post("/api/portal/claim-coinslot", "{}", kCoinPhone).status, 200);
    // Let the clock tick at least once, so a tick is due while shutting down.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(shop.Post("/api/admin/dev/coin", R"({"pesos":5})").status, 200);
    EXPECT_NE(NftTables().find("quenlark"), std::string::npos) << "firewall table built at start";

    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.MainLog().back()["msg"], "server stopped");
    EXPECT_FALSE(child.Logged("shutdown error"));
  }
  EXPECT_EQ(NftTables().find("quenlark"), std::string::npos) << NftTables();

  {
    auto db = Database::Open(dir_.Path("data/quenlark.db"));
    ASSERT_TRUE(db) << db.error().message();
    const auto count = [&](std::string_view sql, const SqlParams& params = {}) -> int64_t {
      auto value = (*db)->QueryValue(sql, params);
      EXPECT_TRUE(value && *value) << sql;
      return value && *value && std::holds_alternative<int64_t>(**value) ? std::get<int64_t>(**value) : -1;
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE mac = ? AND type = 'coin' AND amount_pesos = 5",
                    {ToSql(kCoinPhone)}),
              1)
        << "the coin in its window became a sale";
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE is_active = 1 AND remaining_secs > 0"), 2)
        << "both sessions saved active";
    (*db)->Close();
  }

  Child child(dir_, config);
  ASSERT_TRUE(WaitListening(child));
  Shop shop(/*first_boot=*/false, dir_);
  const HttpReply sessions = shop.Get("/api/admin/sessions");
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  std::map<std::string, int64_t> remaining;
  for (const auto& s : sessions.json()) remaining[s["mac"]] = s["remainingSecs"];
  ASSERT_EQ(remaining.size(), 2u) << sessions.body;
  EXPECT_GT(remaining[kVoucherPhone], 3500);
  EXPECT_LE(remaining[kVoucherPhone], 3600);
  EXPECT_GT(remaining[kCoinPhone], 0);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// The board's system zone is UTC; the machine's zone is the configured one
// from the start, and a new one over the settings applies without a restart.
// An unknown stored zone keeps the system's and says so.
TEST_F(ProcessTest, LocalTimesAreInTheMachinesZoneWhateverTheBoardsZone) {
  const auto voucher_created_at = [](const Shop& shop) -> std::string {
    const HttpReply batch = shop.Post("/api/admin/vouchers/generate", R"({"count":1,"durationMins":60})");
    EXPECT_EQ(batch.status, 201) << batch.body;
    return batch.status == 201 ? batch.json()["vouchers"][0].value("createdAt", "") : "";
  };
  struct Case {
    const char* configured;
    const char* offset;  // of the stored times
    bool applied;
  } cases[] = {{"Asia/Manila", "+08:00", true}, {"Mars/Olympus", "Z", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    TempDir dir;
    const std::string config = dir.Write(
        "config/quenlark.json",
        Json{{"machine", {{"timezone", c.configured}}}, {"admin", {{"secret", "s3cret"}}}}.dump());
    Child child(dir, config, {"TZ=UTC"});
    ASSERT_TRUE(WaitListening(child));
    Shop shop(/*first_boot=*/true, dir);
    EXPECT_TRUE(voucher_created_at(shop).ends_with(c.offset));
    EXPECT_EQ(child.Logged("time zone applied"), c.applied);
    EXPECT_EQ(child.Logged("time zone not applied, keeping the system's"), !c.applied);
    if (c.applied) {
      ASSERT_EQ(shop.Put("/api/admin/settings", R"({"timezone":"Asia/Tokyo"})").status, 200);
      EXPECT_TRUE(voucher_created_at(shop).ends_with("+09:00"));
      const HttpReply refused = shop.Put("/api/admin/settings", R"({"timezone":"Asia/Nowhere"})");
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.error(), "unknown time zone: Asia/Nowhere");
      EXPECT_EQ(shop.Get("/api/admin/settings").json()["timezone"], "Asia/Tokyo");
    }
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
}

// kill -9 at random moments while phones pay with coins and vouchers. After
// a last normal start every coin that was answered 200 is sold with the time
// it bought, every voucher answered 200 has its sale, no claimed coin is left
// waiting and the database file is sound.
TEST_F(ProcessTest, PaymentsAnsweredSurviveKillNine) {
  constexpr int kRounds = 12;
  constexpr int kVouchers = 15;
  const auto began = std::chrono::steady_clock::now();
  const std::string config = WriteConfig(R"({"machine": {"devMode": true}, "admin": {"secret": "s3cret"}})");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };

  std::vector<std::string> codes;
  std::map<std::string, double> paid;    // pesos of the coins answered 200, per phone
  std::map<std::string, double> cut;     // pesos of the coins whose answer the kill cut off
  std::map<std::string, std::string> redeemed;  // voucher phone → code answered 200
  int coins_answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    Child child(dir_, config);
    ASSERT_TRUE(WaitListening(child));
    Shop shop(/*first_boot=*/round == 0, dir_);
    if (round == 0) {
      const HttpReply batch =
          shop.Post("/api/admin/vouchers/generate", Json{{"count", kVouchers}, {"durationMins", 60}}.dump());
      ASSERT_EQ(batch.status, 201) << batch.body;
      const Json vouchers = batch.json()["vouchers"];
      for (const auto& v : vouchers) codes.push_back(v["code"]);
      ASSERT_EQ(codes.size(), size_t{kVouchers});
    }
    std::jthread killer([&child, ms = between(100, 1500)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      child.Signal(SIGKILL);
    });
    const std::string phone = "AA:00:00:00:01:0" + std::to_string(round % 3);
    for (int i = 0;; ++i) {
      const HttpReply claim = shop.TryPost("/api/portal/claim-coinslot", "{}", phone);
      if (claim.status == 0) break;
      ASSERT_EQ(claim.status, 200) << claim.body;
      const double pesos = between(0, 1) == 1 ? 5 : 1;
      const HttpReply coin = shop.TryPost("/api/admin/dev/coin", Json{{"pesos", pesos}}.dump());
      if (coin.status == 0) {
        cut[phone] += pesos;
        break;
      }
      ASSERT_EQ(coin.status, 200) << coin.body;
      paid[phone] += pesos;
      ++coins_answered;
      if (i % 8 == 7 && !codes.empty()) {
        const std::string voucher_phone = "AA:00:00:00:02:" + std::to_string(10 + codes.size());
        const std::string code = codes.back();
        codes.pop_back();
        const HttpReply reply = shop.TryPost("/api/portal/voucher", Json{{"code", code}}.dump(), voucher_phone);
        if (reply.status == 0) break;
        ASSERT_EQ(reply.status, 200) << reply.body;
        redeemed[voucher_phone] = code;
      }
    }
    killer.join();
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  }
  {
    Child child(dir_, config);
    ASSERT_TRUE(WaitListening(child));
    std::this_thread::sleep_for(std::chrono::seconds(4));  // any window still open closes
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;

  auto db = Database::Open(dir_.Path("data/quenlark.db"));
  ASSERT_TRUE(db) << db.error().message();
  const auto value = [&](std::string_view sql, const SqlParams& params = {}) -> SqlValue {
    auto v = (*db)->QueryValue(sql, params);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : SqlValue{};
  };
  const auto number = [&](std::string_view sql, const SqlParams& params = {}) -> double {
    const SqlValue v = value(sql, params);
    if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return -1;
  };
  EXPECT_EQ(value("PRAGMA integrity_check"), SqlValue{std::string("ok")});
  // What no rate could use stays stored for its phone, less than the cheapest rate.
  EXPECT_EQ(number("SELECT COUNT(*) FROM coin_credits WHERE amount_pesos >= (SELECT MIN(amount_pesos) FROM "
                   "timer_rates WHERE is_active = 1)"),
            0)
      << "claimed coins left waiting";

  double answered_pesos = 0;
  double sold_pesos = 0;
  double cut_pesos = 0;
  for (const auto& [phone, pesos] : paid) {
    const double sold =
        number("SELECT COALESCE(SUM(amount_pesos), 0) FROM transactions WHERE type = 'coin' AND mac = ?", {phone});
    const double kept = number("SELECT COALESCE(SUM(amount_pesos), 0) FROM coin_credits WHERE mac = ?", {phone});
    EXPECT_GE(sold + kept, pesos) << phone << ": coins answered 200 and neither sold nor kept";
    EXPECT_LE(sold, pesos + cut[phone]) << phone << ": more sold than was paid";
    const double bought_secs =
        60 * number("SELECT SUM(duration_mins) FROM transactions WHERE type = 'coin' AND mac = ?", {phone});
    EXPECT_GE(number("SELECT COALESCE(MAX(remaining_secs), -1) FROM sessions WHERE mac = ? AND is_active = 1", {phone}),
              bought_secs - static_cast<double>(elapsed))
        << phone << ": paid for time it does not have";
    answered_pesos += pesos;
    sold_pesos += sold;
    cut_pesos += cut[phone];
  }
  for (const auto& [phone, code] : redeemed) {
    EXPECT_EQ(number("SELECT COUNT(*) FROM transactions WHERE type = 'voucher' AND reference_id = ? AND mac = ?",
                     {code, phone}),
              1)
        << code;
    EXPECT_GT(number("SELECT COALESCE(MAX(remaining_secs), 0) FROM sessions WHERE mac = ? AND is_active = 1", {phone}),
              0)
        << phone;
  }
  std::cout << "coins answered 200: " << coins_answered << " (" << answered_pesos << " pesos); coin sales: "
            << sold_pesos << " pesos; answers cut off by the kill: " << cut_pesos << " pesos; vouchers answered 200: "
            << redeemed.size() << "\n";
  (*db)->Close();
}

// Sends a request announcing `size` body bytes and keeps writing them from
// another thread while this one reads the answer (the server answers from
// the header and never reads that much). The status line, or "" when none.
std::string PostHuge(std::string_view path, size_t size, char fill) {
  const int fd = Connect();
  if (fd < 0) return "";
  const std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::thread sender([fd, size, fill] {
    const std::string chunk(1 << 20, fill);
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), size - sent), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server stopped reading: fine
      sent += static_cast<size_t>(n);
    }
  });
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // ends the sender
  sender.join();
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// Anyone on the LAN can send bodies: a 60 MB nested-array login and sixteen
// parallel 60 MB bodies to a missing path are refused from their headers, so
// the server's memory stays where it was.
TEST_F(ProcessTest, HugeBodiesAreRefusedWithoutGrowingMemory) {
  Child child(dir_, WriteConfig(R"({"admin": {"secret": "s3cret"}})"));
  ASSERT_TRUE(WaitListening(child));
  EXPECT_NE(Get("/api/health").find("200 OK"), std::string::npos);
  const pid_t pid = child.pid();
  const int64_t before = MemoryKb(pid, "VmRSS:");
  ASSERT_GT(before, 0);
  // Resets the peak ("VmHWM") to the current figure.
  std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";

  EXPECT_EQ(PostHuge("/api/admin/login", 60u << 20, '['), "HTTP/1.1 413 Payload Too Large");
  std::vector<std::thread> parallel;
  std::vector<std::string> answers(16);
  for (size_t i = 0; i < answers.size(); ++i) {
    parallel.emplace_back([&, i] { answers[i] = PostHuge("/missing", 60u << 20, 'x'); });
  }
  for (auto& t : parallel) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "HTTP/1.1 413 Payload Too Large");

  const int64_t after = MemoryKb(pid, "VmRSS:");
  const int64_t peak = MemoryKb(pid, "VmHWM:");
  std::printf("resident memory: %lld kB before, %lld kB after, %lld kB peak\n", static_cast<long long>(before),
              static_cast<long long>(after), static_cast<long long>(peak));
  EXPECT_LT(after - before, 4 * 1024) << "kB";
  EXPECT_LT(peak - before, 8 * 1024) << "kB";
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

// The service manager's side of the watchdog: "ready" only once HTTP is
// answered, pings while the server is alive, none while its database is
// locked by another process or the process is stopped, and pings again after.
TEST_F(ProcessTest, WatchdogIsFedOnlyWhileTheServerAnswers) {
  using namespace std::chrono_literals;
  quenlark::testing::NotifyListener manager(dir_.Path("notify"));
  // A ping every 100 ms.
  Child child(dir_, WriteConfig(R"({"admin": {"secret": "s3cret"}})"),
              {"NOTIFY_SOCKET=" + manager.Address(), "WATCHDOG_USEC=200000"});
  ASSERT_EQ(manager.Receive(60s), "READY=1") << TempDir::Read(dir_.Path("stdout.log"));
  EXPECT_EQ(SendHttp(kPort, {.path = "/api/health"}).status, 200);
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 10s));

  // Another process holds the database's write lock.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Path("data/quenlark.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; "
                                 "UPDATE settings SET value = value WHERE key = 'first_boot_complete'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(holder);
  // Main log lines with the watchdog's failure message (standard output may
  // also hold the output of commands the server ran).
  const auto failure_lines = [&] {
    const std::string out = TempDir::Read(dir_.Path("stdout.log"));
    int n = 0;
    for (size_t at = 0; (at = out.find(R"("msg":"watchdog: check failed, not notifying")", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const auto failed = [&] { return failure_lines() > 0; };
  for (int i = 0; i < 600 && !failed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(failed()) << TempDir::Read(dir_.Path("stdout.log"));
  manager.Drain();
  // A failing round takes the database's busy time-out (5 s); longer than
  // that without a ping covers a whole round.
  EXPECT_EQ(manager.Receive(12s), std::nullopt);
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 30s));
  EXPECT_EQ(failure_lines(), 1) << "one line per failure streak";
  EXPECT_NE(TempDir::Read(dir_.Path("stdout.log")).find(R"("msg":"watchdog: checks pass again")"), std::string::npos);

  // A stopped process sends nothing; continued, it pings again.
  child.Signal(SIGSTOP);
  std::this_thread::sleep_for(200ms);  // a datagram already on its way
  manager.Drain();
  EXPECT_EQ(manager.Receive(1s), std::nullopt);
  child.Signal(SIGCONT);
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 10s));

  child.Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1", 30s));
  EXPECT_EQ(child.Wait(), 0);
}

// A connection flood with the server out of descriptors: accept fails
// again and again, the log holds one line per ten seconds with the count of
// failures, and the server answers again once the flood is gone.
TEST_F(ProcessTest, AcceptFailuresUnderAFloodAreLoggedWithACount) {
  using namespace std::chrono_literals;
  Child child(dir_, WriteConfig(R"({"admin": {"secret": "s3cret"}})"));
  ASSERT_TRUE(WaitListening(child));
  ASSERT_EQ(SendHttp(kPort, {.path = "/api/health"}).status, 200);
  // The soft limit only: raising it back needs no privilege.
  rlimit before{};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
  // A few descriptors above what it holds: fewer than the connections one
  // address may keep, so the flood exhausts them rather than the per-address cap.
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
    ++open_now;
  }
  rlimit tight{.rlim_cur = open_now + 4, .rlim_max = before.rlim_max};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);

  std::vector<int> flood;
  for (int i = 0; i < 200; ++i) {
    if (const int fd = Connect(); fd >= 0) flood.push_back(fd);
  }
  // Two log intervals and a little: at most one line for each, plus the first.
  std::this_thread::sleep_for(Logger::kRepeatInterval * 2 + 1s);
  const std::string errors = TempDir::Read(dir_.Path("stderr.log"));
  std::vector<long> counts;
  for (size_t at = errors.find("http: accept error"); at != std::string::npos;
       at = errors.find("http: accept error", at + 1)) {
    const size_t count_at = errors.find("count=", at);
    ASSERT_NE(count_at, std::string::npos) << errors;
    counts.push_back(std::stol(errors.substr(count_at + 6)));
  }
  ASSERT_FALSE(counts.empty()) << "the flood should exhaust the descriptors:\n" << errors;
  EXPECT_LE(counts.size(), 3u) << errors;
  const long failures = std::accumulate(counts.begin(), counts.end(), 0L);
  EXPECT_GT(failures, static_cast<long>(counts.size())) << "failures held back are counted:\n" << errors;

  for (const int fd : flood) ::close(fd);
  ASSERT_TRUE(child.Running()) << TempDir::Read(dir_.Path("stderr.log")).substr(0, 4000)
                                << TempDir::Read(dir_.Path("stdout.log")).substr(0, 4000);
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);
  HttpReply reply;
  for (int i = 0; i < 100 && reply.status != 200; ++i) {
    reply = TrySendHttp(kPort, {.path = "/api/health"});
    if (reply.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reply.status, 200);
}

// Polls `done` until it holds; false when the child ended first or five
// minutes went by (a hung test, not a slow one).
bool PollUntil(Child& child, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (child.Running() && std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Writes zeros into `path` until the filesystem has no block left.
void FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  static const std::string zeros(1 << 16, '\0');
  for (size_t chunk : {zeros.size(), size_t{4096}}) {
    while (::write(fd, zeros.data(), chunk) > 0) {
    }
  }
  ::close(fd);
}

// The whole ruleset in lower case (MACs are listed so).
std::string NftRuleset() {
  std::string out = CommandOutput("nft list ruleset 2>&1");
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The data directory on a tiny tmpfs fills up while a phone's session runs
// and another phone holds the coin slot: the session counts down and ends
// on time with its firewall entry, new purchases get the customers'
// refusal, a coin still dropped is not lost, the dashboard says why; once
// the filler goes the shop opens again by itself, the coin buys its time,
// and every row committed before and during the episode is in the file.
TEST_F(ProcessTest, AFullDataCardRefusesPurchasesKeepsSessionsAndRecoversByItself) {
  constexpr char kRunningPhone[] = "AA:00:00:00:07:01";
  constexpr char kCoinPhone[] = "AA:00:00:00:07:02";
  constexpr char kLatePhone[] = "AA:00:00:00:07:03";
  constexpr char kRefusal[] =
      "{\"error\":\"This machine cannot take payments right now. Please tell the shop owner.\"}\n";
  const std::string data = dir_.Path("data");
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=24m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{data};

  Child child(dir_, WriteConfig(R"({"machine": {"devMode": true}, "admin": {"secret": "s3cret"}})"));
  ASSERT_TRUE(WaitListening(child));
  Shop shop(/*first_boot=*/true, dir_);
  const auto storage = [&] { return shop.Get("/api/admin/dashboard").json()["storage"]; };
  const auto remaining = [&](const std::string& mac) -> int64_t {
    for (const auto& s : shop.Get("/api/admin/sessions").json()) {
      if (s["mac"] == mac) return s["remainingSecs"];
    }
    return -1;
  };
  EXPECT_EQ(storage()["state"], "ok");
  const HttpReply batch = shop.Post("/api/admin/vouchers/generate", R"({"count":2,"durationMins":1})");
  ASSERT_EQ(batch.status, 201) << batch.body;
  const std::string first_code = batch.json()["vouchers"][0]["code"];
  const std::string late_code = batch.json()["vouchers"][1]["code"];
  ASSERT_EQ(shop.Post("/api/portal/voucher", Json{{"code", first_code}}.dump(), kRunningPhone).status, 200);
  ASSERT_EQ(shop.Post("/api/portal/claim-coinslot", "{}", kCoinPhone).status, 200);
  ASSERT_NE(NftRuleset().find("aa:00:00:00:07:01"), std::string::npos) << "the paying phone is let through";

  FillUp(data + "/filler");
  ASSERT_TRUE(PollUntil(child, [&] { return storage()["state"] == "full"; }));
  const Json full = storage();
  EXPECT_LT(full["freeBytes"].get<int64_t>(), 4 << 20);
  EXPECT_NE(full["message"].get<std::string>().find("full"), std::string::npos);

  for (const char* path : {"/api/portal/voucher", "/api/portal/claim-coinslot"}) {
    const HttpReply refused = shop.Post(path, Json{{"code", late_code}}.dump(), kLatePhone);
    EXPECT_EQ(refused.status, 503) << path;
    EXPECT_EQ(refused.body, kRefusal) << path;
  }
  // A coin already on its way into the slot the phone opened before.
  EXPECT_EQ(shop.Post("/api/admin/dev/coin", R"({"pesos":5})").status, 200);

  const int64_t before = remaining(kRunningPhone);
  ASSERT_GT(before, 0);
  ASSERT_TRUE(PollUntil(child, [&] { return remaining(kRunningPhone) < before; })) << "the clock goes on";
  ASSERT_TRUE(PollUntil(child, [&] { return remaining(kRunningPhone) < 0; })) << "the session ends on time";
  EXPECT_EQ(NftRuleset().find("aa:00:00:00:07:01"), std::string::npos) << "and its phone is shut out";
  EXPECT_EQ(storage()["state"], "full");

  ASSERT_EQ(::unlink((data + "/filler").c_str()), 0);
  ASSERT_TRUE(PollUntil(child, [&] { return storage()["state"] == "ok"; }));
  EXPECT_EQ(storage()["message"], "");
  ASSERT_TRUE(PollUntil(child, [&] { return remaining(kCoinPhone) > 0; })) << "the coin bought its time";
  const HttpReply late = shop.Post("/api/portal/voucher", Json{{"code", late_code}}.dump(), kLatePhone);
  EXPECT_EQ(late.status, 200) << late.body;

  auto db = Database::Open(data + "/quenlark.db");
  ASSERT_TRUE(db) << db.error().message();
  const auto count = [&](std::string_view sql) -> int64_t {
    auto value = (*db)->QueryValue(sql);
    return value && *value && std::holds_alternative<int64_t>(**value) ? std::get<int64_t>(**value) : -1;
  };
  // The ended session's row is written once the card takes it, however the
  // end fared while it was full.
  EXPECT_TRUE(PollUntil(child, [&] {
    return count("SELECT COUNT(*) FROM sessions WHERE mac = 'AA:00:00:00:07:01' AND is_active = 1") == 0;
  }));
  (*db)->Close();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  // One line when the card went bad and one when it came back, however
  // many requests and checks came between.
  std::ifstream errors(dir_.Path("stderr.log"));
  std::vector<std::string> storage_lines;
  for (std::string line; std::getline(errors, line);) {
    for (const char* said : {"WARN storage: the data directory cannot take writes, new purchases refused",
                             "INFO storage: the data directory takes writes again, purchases open"}) {
      if (line.find(said) != std::string::npos) storage_lines.push_back(said);
    }
  }
  EXPECT_EQ(storage_lines, (std::vector<std::string>{
                               "WARN storage: the data directory cannot take writes, new purchases refused",
                               "INFO storage: the data directory takes writes again, purchases open"}));

  auto integrity = CheckDatabaseIntegrity(data + "/quenlark.db");
  ASSERT_TRUE(integrity) << integrity.error().message();
  EXPECT_EQ(*integrity, "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE type = 'voucher'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE type = 'coin' AND amount_pesos = 5 AND mac = "
                  "'AA:00:00:00:07:02'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM coin_credits"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vouchers WHERE is_used = 1"), 2);
  (*db)->Close();
}

// A fresh install belongs to whoever holds the set-up code, not to the first
// phone on the LAN: the binary makes the code at its first start (root-only,
// beside the configuration), the wizard refuses saves without it, the
// console commands show it and reset a forgotten password.
TEST_F(ProcessTest, AFreshInstallNeedsTheSetUpCode) {
  const std::string config = WriteConfig(R"({"machine": {"devMode": true}, "admin": {"secret": "s3cret"}})");
  const std::string code_file = dir_.Path("config/setup-code");
  const std::string console = dir_.Path("console");
  const std::string env = "QUENLARK_CONFIG=" + config + " QUENLARK_DB_DIR=" + dir_.Path("data") +
                          " QUENLARK_CONSOLE=" + console + " ";
  const auto run = [&](const std::string& args) {
    return CommandOutput((env + QUENLARK_BINARY + " " + args + " 2>&1").c_str());
  };
  {
    Child child(dir_, config);
    ASSERT_TRUE(WaitListening(child));
    struct stat st {};
    ASSERT_EQ(::stat(code_file.c_str(), &st), 0) << "no set-up code made";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string code = TempDir::Read(code_file).substr(0, 9);
    // Development mode shows it where the developer started the server.
    EXPECT_NE(TempDir::Read(dir_.Path("stderr.log")).find("Set-up code: " + code), std::string::npos);
    EXPECT_TRUE(child.Logged("setup: waiting for the first set-up; the set-up code is on the board's console"));
    for (const auto& line : child.MainLog()) EXPECT_EQ(line.dump().find(code), std::string::npos) << "logged";

    // The console command shows the same code while the wizard waits.
    EXPECT_NE(run("setup-code").find("Set-up code: " + code + "\n"), std::string::npos);
    EXPECT_EQ(run("setup-code --boot"), "");
    EXPECT_NE(TempDir::Read(console).find("Set-up code: " + code), std::string::npos);

    const auto post = [](const std::string& path, const std::string& body) {
      return SendHttp(kPort, {.method = "POST", .path = path, .body = body});
    };
    const HttpReply stranger = post("/setup", R"({"adminPassword":"taken-over-1"})");
    EXPECT_EQ(stranger.status, 403) << stranger.body;
    const HttpReply guess = post("/setup", R"({"adminPassword":"taken-over-1","setupCode":"AAAA-AAAA"})");
    EXPECT_EQ(guess.status, 403) << guess.body;
    EXPECT_NE(post("/api/admin/login", R"({"password":"taken-over-1"})").status, 200);

    const Shop owner(true, dir_);
    ASSERT_EQ(owner.Post("/api/admin/login", R"({"password":"owner-pass-1"})").status, 200);
    // Set up: the console stays quiet at the next start.
    std::filesystem::remove(console);
    EXPECT_EQ(run("setup-code --boot"), "");
    EXPECT_FALSE(std::filesystem::exists(console));

    // The owner forgot the password: the board's console sets a new one.
    EXPECT_NE(CommandOutput(("echo short | " + env + QUENLARK_BINARY + " reset-password 2>&1").c_str())
                  .find("password must be at least 8 characters; nothing changed."),
              std::string::npos);
    EXPECT_EQ(CommandOutput(("echo remembered-1 | " + env + QUENLARK_BINARY + " reset-password 2>&1").c_str()),
              "The admin password is set. Sign in to the admin app with it.\n");
    EXPECT_EQ(owner.Post("/api/admin/login", R"({"password":"remembered-1"})").status, 200);
    EXPECT_EQ(owner.Post("/api/admin/login", R"({"password":"owner-pass-1"})").status, 401);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
  EXPECT_NE(run("no-such-command").find("usage: quenlark"), std::string::npos);
}

}  // namespace
}  // namespace quenlark
