// A customer's whole journey through real packets: two phones on the
// hotspot's LAN, the gateway running the real firewall, session manager,
// voucher service and portal (listening on port 80 of the LAN address, where
// the capture rules send unpaid web traffic), and a WAN web site.
//
//   phone  (ql-ph0, 10.201.0.2, kPhoneMAC)      buys a voucher, pauses,
//   phone2 (macvlan on ql-ph0, 10.201.0.3)      resumes, runs out of time;
//                                               never pays
#include <gtest/gtest.h>

#include <thread>

#include "core/config.h"
#include "core/mac.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "netns/topology.h"
#include "network/firewall.h"
#include "portal/portal_fixture.h"
#include "portal/portal_handler.h"
#include "sessions/billing_engine.h"
#include "sessions/session_fixture.h"
#include "sessions/voucher_service.h"
#include "web/hub.h"
#include "web/middleware.h"
#include "web/routes.h"
#include "web/server.h"

namespace quenlark::testing {
namespace {

using T = HotspotTopology;

constexpr char kPhone2IP[] = "10.201.0.3";
constexpr char kPhone2MAC[] = "02:51:4c:00:00:03";
constexpr char kSiteBody[] = "the wide internet";

std::string Browse(Netns& phone) { return BrowseWanSite(phone, kSiteBody); }

// POSTs to the portal from inside the phone's namespace; "<status> <body>".
std::string PortalPost(Netns& phone, const std::string& path, const std::string& body = "") {
  auto out = phone.Exec("curl", {"-s", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json",
                                 "--data-raw", body, "-w", " %{http_code}",
                                 std::string("http://") + T::kGatewayLanIP + path});
  return out ? *out : "curl failed: " + out.error().message();
}

class JourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = T::Create();
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    AddSecondPhone();
    if (HasFatalFailure()) return;

    auto site = HttpServer::Start(topo_->wan(), "0.0.0.0", 80, kSiteBody);
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);

    db_ = OpenMigrated(dir_);
    config_ = std::make_unique<Config>(dir_.Path("quenlark.json"));
    config_->EditInMemory([](ConfigData& c) {
      c.Network.LAN.IP = T::kGatewayLanIP;
      c.Portal.Title = "Journey Wi-Fi";
    });
    seedDefaults(*db_, config_->Snapshot(), *Logger::ToFd(LogFormat::kJson, LogLevel::kError, 2));
    ASSERT_TRUE(SetSetting(*db_, "first_boot_complete", "true", "system"));

    firewall_ = std::make_unique<FirewallManager>(runner_, T::kLanIf, T::kWanIf, T::kGatewayLanIP);
    auto init = topo_->gateway().Run([&] { return firewall_->Init(); });
    ASSERT_TRUE(init) << init.error().message();
    // Shaping is not what this journey checks (and the test kernel lacks
    // fq_codel): the shaper records.
    sessions_ = std::make_unique<SessionManager>(*db_, *firewall_, shaper_);
    billing_ = std::make_unique<BillingEngine>(*db_, *sessions_, std::chrono::seconds(3));
    vouchers_ = std::make_unique<VoucherService>(*db_);
    sessions_->SetEventCallback(hub_.SessionEventCallback());
    portal_ = std::make_unique<PortalHandler>(*db_, *sessions_, *billing_, *vouchers_, *config_, SourceDir(), hub_);
    router_ = web::SetupRouter({.portal = portal_.get(),
                                .hub = &hub_,
                                .token_secret = "journey",
                                .auth = web::Auth("journey"),
                                .client_identify = web::ClientIdentify(false, runner_)});

    // The server's threads are born in the gateway's namespace, and so are
    // the `ip neigh` lookups that identify the phones.
    server_ = std::make_unique<web::Server>(
        web::ServerOptions{.address = std::string(T::kGatewayLanIP) + ":80"},
        [this](web::Request& q, web::Response& s) { router_->Serve(q, s); });
    serving_ = std::thread([this] { topo_->gateway().Run([this] { (void)server_->ListenAndServe(); }); });
    WaitUntil([this] { return server_->port() != 0; }, "the portal to listen");
  }

  void TearDown() override {
    if (server_) {
      (void)server_->Shutdown(std::chrono::seconds(2));
      serving_.join();
    }
    if (sessions_) sessions_->Stop();
  }

  // A second phone with its own MAC on the same LAN segment: a macvlan on
  // the first phone's link, moved into a namespace of its own.
  void AddSecondPhone() {
    auto ns = Netns::Create("phone2");
    ASSERT_TRUE(ns) << ns.error().message();
    phone2_ = std::move(*ns);
    const Args steps[] = {
        {"link", "add", "link", T::kPhoneIf, "name", "ql-ph1", "address", kPhone2MAC, "type", "macvlan", "mode",
         "bridge"},
        {"link", "set", "ql-ph1", "netns", phone2_->path()},
    };
    for (const Args& a : steps) ASSERT_TRUE(topo_->phone().Exec("ip", a)) << "ip " << a[0] << " " << a[1];
    const Args inside[] = {
        {"addr", "add", std::string(kPhone2IP) + "/24", "dev", "ql-ph1"},
        {"link", "set", "ql-ph1", "up"},
        {"route", "add", "default", "via", T::kGatewayLanIP},
    };
    for (const Args& a : inside) {
      auto ok = phone2_->Exec("ip", a);
      ASSERT_TRUE(ok) << ok.error().message();
    }
  }

  // One second of the session clock, run where its firewall commands act.
  void Tick(int times) {
    topo_->gateway().Run([&] {
      for (int i = 0; i < times; ++i) sessions_->Tick();
    });
  }

  std::string PhoneMAC() const { return NormalizeMAC(T::kPhoneMAC); }

  TempDir dir_;
  std::unique_ptr<HotspotTopology> topo_;
  std::unique_ptr<Netns> phone2_;
  std::unique_ptr<HttpServer> site_;
  ProcessRunner runner_{std::nullopt};
  RecordingAccess shaper_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<FirewallManager> firewall_;
  web::Hub hub_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<BillingEngine> billing_;
  std::unique_ptr<VoucherService> vouchers_;
  std::unique_ptr<PortalHandler> portal_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
};

TEST_F(JourneyTest, VoucherPauseResumeAndTimeRunningOut) {
  Netns& phone = topo_->phone();
  Netns& phone2 = *phone2_;

  // Captured: browsing anywhere shows the portal.
  EXPECT_EQ((Browse(phone)), "portal");
  EXPECT_EQ((Browse(phone2)), "portal");

  Voucher v{};
  v.code = "JRNY2345";
  v.durationMins = 1;
  v.pricePesos = 5;
  ASSERT_TRUE(InsertRecord(*db_, v));
  EXPECT_EQ(PortalPost(phone, "/api/portal/voucher", R"({"code":"jrny2345"})"),
            "{\"dataMb\":0,\"durationMins\":1,\"success\":true}\n 200");
  auto live = sessions_->GetActiveByMAC(PhoneMAC());
  ASSERT_TRUE(live) << "the phone was not identified by its MAC";
  EXPECT_EQ(live->IP, T::kPhoneIP);

  EXPECT_EQ((Browse(phone)), "site");
  EXPECT_EQ((Browse(phone2)), "portal");

  EXPECT_EQ(PortalPost(phone, "/api/portal/pause"), "{\"success\":true}\n 200");
  EXPECT_EQ((Browse(phone)), "portal");
  Tick(5);  // a paused session does not run down
  EXPECT_EQ(PortalPost(phone, "/api/portal/resume"), "{\"success\":true}\n 200");
  EXPECT_EQ((Browse(phone)), "site");
  EXPECT_EQ((Browse(phone2)), "portal");

  Tick(59);
  EXPECT_EQ((Browse(phone)), "site") << "one second was still left";
  Tick(1);
  EXPECT_FALSE(sessions_->GetActiveByMAC(PhoneMAC()));
  EXPECT_EQ((Browse(phone)), "portal");
  EXPECT_EQ((Browse(phone2)), "portal");
  // The second phone never got through the portal's door either.
  EXPECT_EQ(PortalPost(phone2, "/api/portal/pause"),
            "{\"error\":\"no active session for MAC " + NormalizeMAC(kPhone2MAC) + "\"}\n 422");
}

}  // namespace
}  // namespace quenlark::testing
