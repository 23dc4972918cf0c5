/*
 * Builds the admin API's object graph for each test, serves it from a thread and takes it down
 * again. Start writes the configuration, opens the database, then creates each object after those
 * it refers to, and ends with a listening port and a signed token. Stop ends the serving thread
 * before it frees what requests use. Call and Anon go through HTTP, while OpenSession and
 * NftCommandsWith reach the session manager and the recorded commands directly.
 */
#include "admin/admin_fixture.h"

#include <chrono>

#include "core/schema.h"
#include "core/tokens.h"
#include "web/middleware.h"
#include "web/routes.h"

namespace quenlark::testing {

void WriteSetupScript(const TempDir& dir, int exit_code) {
  dir.Write("network-setup.sh",
            "#!/bin/sh\ncp '" + dir.Path("quenlark.json") + "' '" + dir.Path("config-seen-by-script.json") +
                "'\necho applying\nexit " + std::to_string(exit_code) + "\n",
            0755);
}

// A failed ASSERT returns from here early and leaves later members unset, which is why Stop checks
// server, serving and sessions before using them.
void AdminApiTest::Start(const AdminSetup& setup) {
  Json document = {
      {"machine", {{"name", "Test Vendo"}, {"devMode", setup.devMode}}},
      {"network",
       {{"mode", "router"},
        {"wan", {{"interface", "wan0"}, {"gateway", "192.168.1.1"}, {"dns", "1.1.1.1"}}},
        {"lan", {{"interface", "lan0"}, {"ip", "10.0.0.1"}}},
        {"hotspot", {{"ssid", "Vendo WiFi"}, {"password", "wifi-secret"}}}}},
      {"bandwidth", {{"defaultUpKbps", 512}, {"defaultDownKbps", 1024}}},
      {"portal", {{"title", "Test Portal"}}},
      {"admin", {{"password", setup.configuredPassword}, {"secret", kSecret}}},
  };
  // Written anew on each Start, so a Restart puts kSecret and the configured password back, while
  // settings in the database file carry over.
  dir.Write("quenlark.json", JsonText(document, 2));
  WriteSetupScript(dir, 0);

  auto opened = Database::Open(dir.Path("quenlark.db"));
  ASSERT_TRUE(opened) << opened.error().message();
  db = std::move(*opened);
  ASSERT_TRUE(autoMigrate(*db));
  auto read = Config::ReadFile(dir.Path("quenlark.json"));
  ASSERT_TRUE(read) << read.error().message();
  config = std::move(*read);

  // The interface names and the address repeat those in the document above; change them together.
  firewall = std::make_unique<FirewallManager>(runner, "lan0", "wan0", "10.0.0.1");
  shaper = std::make_unique<BandwidthManager>(runner, "lan0", config->Snapshot().Bandwidth);
  sessions = std::make_unique<SessionManager>(*db, *firewall, *shaper, clock.AsWallClock());
  billing = std::make_unique<BillingEngine>(*db, *sessions, std::chrono::milliseconds(50), clock.AsWallClock());
  vouchers = std::make_unique<VoucherService>(*db, clock.AsWallClock());
  // interfaceExists answers true, so lan0 and wan0 need not exist on the machine running the
  // tests.
  NetworkPaths paths{.leaseFiles = {dir.Path("dhcp.leases")},
                     .hostapdConf = dir.Path("hostapd.conf"),
                     .setupScript = dir.Path("network-setup.sh"),
                     .interfaceExists = [](const std::string&) { return true; }};
  network = std::make_unique<NetworkManager>(*config, runner, paths);

  admin::AdminOptions options{
      .devMode = setup.devMode,
      .maintenanceRoutes = setup.maintenanceRoutes,
      .applyDefaultDownKbps = [this](int64_t kbps) { return shaper->SetDefaultDownKbps(kbps); },
      .neighbourMAC =
          [this](const std::string& ip) {
            // Looked up when the handler asks, so entries added after Start count. The map has no
            // lock: change it only while no request is running.
            auto it = neighbours.find(ip);
            return it == neighbours.end() ? std::string() : it->second;
          },
      .steadyNow = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNanos.load())); },
      .now = clock.AsWallClock(),
      .resolve =
          [this](const std::string& host) {
            auto it = dns.find(host);
            return it == dns.end() ? std::vector<std::string>{} : it->second;
          },
      .brandingDir = dir.Path("data/branding"),
      .deviceNames = {.leases = dir.Path("dnsmasq.leases"), .oui = dir.Path("oui.txt")},
  };
  handler = std::make_unique<admin::AdminHandler>(*db, *sessions, *billing, *vouchers, *network, *firewall, *config,
                                                  std::move(options));
  // As in production: tokens are checked against the secret the
  // configuration holds now, which a password change rotates.
  const web::TokenSecret secret([this] { return config->Snapshot().Admin.Secret; });
  router = web::SetupRouter({.admin = handler.get(), .tokenSecret = secret, .auth = web::Auth(secret)});
  // Port 0 lets the kernel pick a free port, so test runs side by side don't collide.
  server = std::make_unique<web::Server>(web::ServerOptions{.address = "127.0.0.1:0"},
                                         [this](web::Request& req, web::Response& res) { router->Serve(req, res); });
  // The result is dropped; a server that can't listen shows up as the wait below running out.
  serving = std::thread([this] { (void)server->ListenAndServe(); });
  WaitUntil([this] { return server->port() != 0; }, "the server to listen");
  port = server->port();
  // Signed with the secret written to the configuration. A password change rotates that secret, so
  // a test must then assign the new token before using Call again.
  auto issued = GenerateToken("admin", kSecret);
  ASSERT_TRUE(issued);
  token = *issued;
}

void AdminApiTest::Stop() {
  if (server) (void)server->Shutdown(std::chrono::seconds(10));
  // Joined before anything is freed, since requests run through router and handler. Restart also
  // needs it: assigning to a thread that is still joinable ends the process.
  if (serving.joinable()) serving.join();
  server.reset();
  router.reset();
  handler.reset();
  // Goes before sessions, which it was built on. The database, firewall and shaper stay until
  // sessions is gone.
  billing.reset();
  if (sessions) sessions->Stop();
  sessions.reset();
}

HttpReply AdminApiTest::Call(const std::string& method, const std::string& path, const std::string& body) {
  return SendHttp(port, {.method = method, .path = path, .body = body, .headers = {{"Authorization", "Bearer " + token}}});
}

HttpReply AdminApiTest::Anon(const std::string& method, const std::string& path, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers, std::string source) {
  return SendHttp(port, {.method = method, .path = path, .body = body, .headers = std::move(headers),
                         .source = std::move(source)});
}

void AdminApiTest::OpenSession(const std::string& mac, int32_t secs, const std::string& ip) {
  auto ok = sessions->StartSessionSecs({.mac = mac, .ip = ip, .secs = secs, .type = SessionType::kCoin});
  // On failure this returns from OpenSession only; the calling test runs on.
  ASSERT_TRUE(ok) << ok.error().message();
}

size_t AdminApiTest::NftCommandsWith(const std::string& text) const {
  size_t n = 0;
  for (const auto& line : runner.Lines()) n += line.starts_with("nft ") && line.find(text) != std::string::npos;
  return n;
}

}  // namespace quenlark::testing
