// A customer's whole journey through real packets, on each LAN layout a
// board may have: two phones on the hotspot's LAN, the gateway running the
// real firewall, shaper, session manager, voucher service and portal
// (listening on port 80 of the LAN address, where the capture rules send
// unpaid web traffic), and a WAN web site and bulk-transfer host.
//
//   phone  (ql-ph0, 10.201.0.2, kPhoneMAC)   buys a voucher with a speed,
//                                            is held to it both ways, has its
//                                            bytes counted, goes away and
//                                            comes back, pauses, resumes,
//                                            runs out of time;
//   phone2 (ql-ph1, 10.201.0.3)              never pays
//
// Layouts: the LAN a veth (phone2 a macvlan beside the phone), or a bridge
// with a port per phone, with the kernel's bridge netfilter calls off and
// on (on wherever br_netfilter is loaded, as on any machine that has run
// containers). Each runs on the kernel as it is, whatever leaf qdiscs it has.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/mac.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "netns/topology.h"
#include "network/bandwidth.h"
#include "network/firewall.h"
#include "portal/portal_fixture.h"
#include "portal/portal_handler.h"
#include "sessions/away_detector.h"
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
constexpr int kBulkPort = 5201;
// The voucher's speed, both ways. Different from every default below, so
// that a phone left in a default class shows.
constexpr int64_t kVoucherKbps = 2000;

struct Layout {
  const char* name;
  LanLayout lan;
  bool bridge_netfilter;
  friend void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }
};
const Layout kLayouts[] = {
    {"Veth", LanLayout::kVeth, false},
    {"BridgeNetfilterOff", LanLayout::kBridge, false},
    {"BridgeNetfilterOn", LanLayout::kBridge, true},
};

std::string Browse(Netns& phone) { return BrowseWanSite(phone, kSiteBody); }

// POSTs to the portal from inside the phone's namespace; "<status> <body>".
std::string PortalPost(Netns& phone, const std::string& path, const std::string& body = "") {
  auto out = phone.Exec("curl", {"-s", "--max-time", "10", "-X", "POST", "-H", "Content-Type: application/json",
                                 "--data-raw", body, "-w", " %{http_code}",
                                 std::string("http://") + T::kGatewayLanIP + path});
  return out ? *out : "curl failed: " + out.error().message();
}

class JourneyTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = T::Create(GetParam().lan);
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    if (GetParam().lan == LanLayout::kBridge) {
      auto calls = topo_->SetBridgeNetfilterCalls(GetParam().bridge_netfilter);
      if (!calls && !InCI()) GTEST_SKIP() << calls.error().message();
      ASSERT_TRUE(calls) << calls.error().message();
    }
    auto phone2 = topo_->AddPhone(1, kPhone2MAC, kPhone2IP);
    ASSERT_TRUE(phone2) << phone2.error().message();
    phone2_ = std::move(*phone2);
    for (auto [ns, dev] : {std::pair{&topo_->phone(), T::kPhoneIf}, std::pair{&topo_->wan(), T::kUpstreamIf}}) {
      auto small = SendMtuFrames(*ns, dev);
      ASSERT_TRUE(small) << small.error().message();
    }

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

    firewall_ = std::make_unique<FirewallManager>(runner_, topo_->lan(), T::kWanIf, T::kGatewayLanIP);
    auto init = topo_->gateway().Run([&] { return firewall_->Init(); });
    ASSERT_TRUE(init) << init.error().message();
    // Defaults far from the voucher's speed both ways.
    shaper_ = std::make_unique<BandwidthManager>(runner_, topo_->lan(),
                                                 BandwidthConfig{.DefaultUpKbps = 6000, .DefaultDownKbps = 8000});
    auto shaping = topo_->gateway().Run([&] { return shaper_->Init(); });
    ASSERT_TRUE(shaping) << shaping.error().message();
    ASSERT_TRUE(shaper_->shapes_uploads());
    sessions_ = std::make_unique<SessionManager>(*db_, *firewall_, *shaper_);
    sessions_->SetTrafficCounters(*firewall_);
    away_ = std::make_unique<AwayDetector>(*sessions_, *db_,
                                           NeighbourAccess{.table = KernelNeighbours, .probe = ProbeNeighbour},
                                           [this] { return steady_now_; });
    // The gateway's own neighbour timers, shortened so that an unanswered
    // probe fails within a second or two rather than eight.
    for (const std::string knob : {"delay_first_probe_time=1", "retrans_time_ms=200", "ucast_solicit=2"}) {
      auto set = topo_->gateway().Exec("sysctl", {"-w", "net.ipv4.neigh." + topo_->lan() + "." + knob});
      ASSERT_TRUE(set) << set.error().message();
    }
    billing_ = std::make_unique<BillingEngine>(*db_, *sessions_, std::chrono::seconds(3));
    vouchers_ = std::make_unique<VoucherService>(*db_);
    sessions_->SetEventCallback(hub_.SessionEventCallback());
    portal_ = std::make_unique<PortalHandler>(*db_, *sessions_, *billing_, *vouchers_, *config_, SourceDir(), hub_);
    router_ = web::SetupRouter({.portal = portal_.get(),
                                .hub = &hub_,
                                .tokenSecret = "journey",
                                .auth = web::Auth("journey"),
                                .clientIdentify = web::ClientIdentify(false, runner_)});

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
    // Stop reads the counters: in the gateway, where the firewall is.
    if (sessions_) topo_->gateway().Run([this] { sessions_->Stop(); });
  }

  // One second of the session clock, run where its firewall commands act.
  void Tick(int times) {
    topo_->gateway().Run([&] {
      for (int i = 0; i < times; ++i) sessions_->Tick();
    });
  }

  std::string PhoneMAC() const { return NormalizeMAC(T::kPhoneMAC); }

  // Scans for away phones, where the neighbour table is, until `done` holds
  // (a scan may only probe; the kernel answers a little later).
  void ScanUntil(const std::function<bool()>& done, std::string_view what) {
    WaitUntil(
        [&] {
          topo_->gateway().Run([this] { away_->Scan(); });
          if (done()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        what);
  }
  bool PhoneIsAway() const {
    auto live = sessions_->GetActiveByMAC(PhoneMAC());
    return live && live->PausedAt && live->PausedBy == PauseReason::kAway;
  }

  TempDir dir_;
  std::unique_ptr<HotspotTopology> topo_;
  std::unique_ptr<Netns> phone2_;
  std::unique_ptr<HttpServer> site_;
  ProcessRunner runner_{std::nullopt};
  std::unique_ptr<BandwidthManager> shaper_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<FirewallManager> firewall_;
  web::Hub hub_;
  std::unique_ptr<SessionManager> sessions_;
  std::chrono::steady_clock::time_point steady_now_ = std::chrono::steady_clock::now();
  std::unique_ptr<AwayDetector> away_;
  std::unique_ptr<BillingEngine> billing_;
  std::unique_ptr<VoucherService> vouchers_;
  std::unique_ptr<PortalHandler> portal_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
};

// Kilobits per second the phone gets in one direction to or from the WAN host.
BulkTransfer PhoneBulk(HotspotTopology& topo, BulkDirection direction) {
  return BulkKbps(topo.phone(), topo.wan(), T::kWanIP, kBulkPort, direction);
}

TEST_P(JourneyTest, CapturedPaidShapedCountedAndCapturedAgain) {
  Netns& phone = topo_->phone();
  Netns& phone2 = *phone2_;

  // Captured: browsing anywhere shows the portal.
  EXPECT_EQ((Browse(phone)), "portal");
  EXPECT_EQ((Browse(phone2)), "portal");

  Voucher v{};
  v.code = "JRNY2345";
  v.durationMins = 1;
  v.pricePesos = 5;
  v.speedLimitKbps = kVoucherKbps;
  ASSERT_TRUE(InsertRecord(*db_, v));
  EXPECT_EQ(PortalPost(phone, "/api/portal/voucher", R"({"code":"jrny2345"})"),
            "{\"dataMb\":0,\"durationMins\":1,\"success\":true}\n 200");
  auto live = sessions_->GetActiveByMAC(PhoneMAC());
  ASSERT_TRUE(live) << "the phone was not identified by its MAC";
  EXPECT_EQ(live->IP, T::kPhoneIP);

  EXPECT_EQ((Browse(phone)), "site");
  EXPECT_EQ((Browse(phone2)), "portal");

  // Held to the voucher's speed both ways, within 15 %.
  const BulkTransfer up = PhoneBulk(*topo_, BulkDirection::kPhoneSends);
  const BulkTransfer down = PhoneBulk(*topo_, BulkDirection::kPhoneReceives);
  EXPECT_NEAR(up.kbps, kVoucherKbps, kVoucherKbps * 0.15) << "upload kbit/s";
  EXPECT_NEAR(down.kbps, kVoucherKbps, kVoucherKbps * 0.15) << "download kbit/s";
  RecordProperty("upload_kbps", std::to_string(up.kbps));
  RecordProperty("download_kbps", std::to_string(down.kbps));

  // Counted: every byte the transfers delivered, once. Headers and
  // acknowledgements add under a tenth, and what was in flight when the
  // receivers stopped less than a second at the phone's speed.
  Tick(kUsageReadEverySecs);
  live = sessions_->GetActiveByMAC(PhoneMAC());
  ASSERT_TRUE(live);
  const int64_t delivered = up.bytes + down.bytes;
  RecordProperty("delivered_bytes", std::to_string(delivered));
  RecordProperty("counted_bytes", std::to_string(live->DataUsed));
  EXPECT_GE(live->DataUsed, delivered);
  EXPECT_LE(live->DataUsed, delivered * 11 / 10 + kVoucherKbps * 1000 / 8) << "delivered " << delivered;

  // Away: the phone leaves without a word (it stops answering ARP). Once its
  // bytes have stood still for the owner's minute and the gateway's probe
  // goes unanswered, its time stops; back, it is found and its time runs on.
  ASSERT_TRUE(SetSetting(*db_, "away_pause_enabled", "true", "admin"));
  ASSERT_TRUE(SetSetting(*db_, "away_pause_mins", "1", "admin"));
  topo_->gateway().Run([this] { away_->Scan(); });  // the bytes, as they stand now
  ASSERT_TRUE(phone.Exec("ip", {"link", "set", "dev", T::kPhoneIf, "arp", "off"}));
  ASSERT_TRUE(topo_->gateway().Exec(
      "ip", {"neigh", "change", T::kPhoneIP, "lladdr", T::kPhoneMAC, "dev", topo_->lan(), "nud", "stale"}));
  steady_now_ += std::chrono::seconds(61);
  ScanUntil([this] { return PhoneIsAway(); }, "the phone to be paused as away");
  EXPECT_EQ((Browse(phone2)), "portal");
  ASSERT_TRUE(phone.Exec("ip", {"link", "set", "dev", T::kPhoneIf, "arp", "on"}));
  EXPECT_EQ((Browse(phone)), "portal");  // while away, the phone is captured
  ScanUntil([this] { return !PhoneIsAway(); }, "the phone's time to run again");
  EXPECT_EQ((Browse(phone)), "site");

  EXPECT_EQ(PortalPost(phone, "/api/portal/pause"), "{\"success\":true}\n 200");
  EXPECT_EQ((Browse(phone)), "portal");
  Tick(5);  // a paused session does not run down
  EXPECT_EQ(PortalPost(phone, "/api/portal/resume"), "{\"success\":true}\n 200");
  EXPECT_EQ((Browse(phone)), "site");
  EXPECT_EQ((Browse(phone2)), "portal");

  live = sessions_->GetActiveByMAC(PhoneMAC());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->RemainingSecs, 60 - kUsageReadEverySecs) << "paused time ran down";
  Tick(live->RemainingSecs - 1);
  EXPECT_EQ((Browse(phone)), "site") << "one second was still left";
  Tick(1);
  EXPECT_FALSE(sessions_->GetActiveByMAC(PhoneMAC()));
  // Captured again, and its classes gone with the session.
  EXPECT_EQ((Browse(phone)), "portal");
  EXPECT_EQ((Browse(phone2)), "portal");
  EXPECT_EQ(shaper_->ClassIDOf(PhoneMAC()), 0u);
  auto classes = topo_->gateway().Exec("tc", {"class", "show", "dev", topo_->lan()});
  ASSERT_TRUE(classes) << classes.error().message();
  EXPECT_EQ(classes->find("1:10 "), std::string::npos) << *classes;
  // The second phone never got through the portal's door either.
  EXPECT_EQ(PortalPost(phone2, "/api/portal/pause"),
            "{\"error\":\"no active session for MAC " + NormalizeMAC(kPhone2MAC) + "\"}\n 404");
}

INSTANTIATE_TEST_SUITE_P(Layouts, JourneyTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlark::testing
