// The admin API over real HTTP: an in-process server on 127.0.0.1 with the
// real router and AdminHandler, over a migrated SQLite file, a configuration
// file, and the real session manager, billing engine, firewall, shaper and
// network manager. Only the commands they would run (nft, tc, iw, ip) are
// recorded instead of run; the network set-up script is a real script in
// the test's directory. Clocks move by hand; names resolve from a table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "admin/admin_handler.h"
#include "support/http_client.h"
#include "core/config.h"
#include "core/database.h"
#include "network/bandwidth.h"
#include "network/firewall.h"
#include "support/log_capture.h"
#include "network/network_manager.h"
#include "sessions/billing_engine.h"
#include "sessions/session_manager.h"
#include "sessions/voucher_service.h"
#include "support/recording_runner.h"
#include "support/wait_until.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "web/router.h"
#include "web/server.h"

namespace quenlark::testing {

inline constexpr char kSecret[] = "admin-test-secret";
inline constexpr char kConfiguredPassword[] = "hunter2";

struct AdminSetup {
  bool devMode = false;
  std::string configuredPassword = kConfiguredPassword;
  admin::RouteRegistrar maintenanceRoutes;
};

class AdminApiTest : public ::testing::Test {
 protected:
  AdminApiTest() { Start(AdminSetup{}); }
  ~AdminApiTest() override { Stop(); }

  // Rebuilds everything with other settings (the database file stays).
  void Restart(const AdminSetup& setup) {
    Stop();
    Start(setup);
  }

  // A request with a valid admin token.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "");
  // A request without a token, with extra headers and a chosen source address.
  HttpReply Anon(const std::string& method, const std::string& path, const std::string& body = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}, std::string source = "127.0.0.1");

  // Opens a session through the session manager (fails the test otherwise).
  void OpenSession(const std::string& mac, int32_t secs, const std::string& ip = "10.0.0.2");
  std::string ConfigFileText() const { return TempDir::Read(dir.Path("quenlark.json")); }
  // Nft commands recorded so far that contain `text`.
  size_t NftCommandsWith(const std::string& text) const;
  // Polls until `done` holds; fails the test after 10 s.

  TempDir dir;
  LogCapture log;
  RecordingRunner runner;
  TestClock clock;
  std::atomic<int64_t> steadyNanos{0};
  std::map<std::string, std::vector<std::string>> dns;  // host -> addresses
  std::map<std::string, std::string> neighbours;         // the neighbour table: IP -> MAC

  std::unique_ptr<Database> db;
  std::unique_ptr<Config> config;
  std::unique_ptr<FirewallManager> firewall;
  std::unique_ptr<BandwidthManager> shaper;
  std::unique_ptr<SessionManager> sessions;
  std::unique_ptr<BillingEngine> billing;
  std::unique_ptr<VoucherService> vouchers;
  std::unique_ptr<NetworkManager> network;
  std::unique_ptr<admin::AdminHandler> handler;
  std::unique_ptr<web::Router> router;
  std::unique_ptr<web::Server> server;
  std::thread serving;
  unsigned short port = 0;
  std::string token;

 private:
  void Start(const AdminSetup& setup);
  void Stop();
};

// The network set-up script: records the configuration file as it was when
// it ran, then exits with `exit_code`.
void WriteSetupScript(const TempDir& dir, int exit_code);

}  // namespace quenlark::testing
