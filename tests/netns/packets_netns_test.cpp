// The customer's traffic through the real ruleset: a phone, the gateway
// running the firewall and a WAN with web servers, each in its own namespace.
// The firewall drives nftables as the product does: in this process, through
// libnftables.
#include <gtest/gtest.h>

#include "core/mac.h"
#include "core/neighbour.h"
#include "core/schema.h"
#include "network/firewall.h"
#include "network/nftables_runner.h"
#include "netns/topology.h"
#include "sessions/address_tracker.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace quenlark {
namespace {

using testing::HotspotTopology;
using testing::HttpGet;
using testing::HttpOutcome;
using testing::HttpServer;
using testing::KindName;
using Kind = HttpOutcome::Kind;
using T = HotspotTopology;

// "answered <body>", "refused" or "no answer": one word for what the phone saw.
std::string Seen(const HttpOutcome& o) {
  return o.kind == Kind::kAnswered ? "answered " + o.body
                                   : KindName(o.kind) + (o.kind == Kind::kOtherError ? " " + o.detail : "");
}

class PacketsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = HotspotTopology::Create();
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    Serve(topo_->wan(), "0.0.0.0", 80, "wan:80");
    Serve(topo_->wan(), "0.0.0.0", 8080, "wan:8080");
    Serve(topo_->gateway(), T::kGatewayLanIP, 80, "portal");
    // Made in the gateway: its netlink socket belongs to the namespace it was made in.
    nft_ = topo_->gateway().Run([&] { return std::make_unique<NftablesRunner>(processes_); });
    fw_ = std::make_unique<FirewallManager>(*nft_, T::kLanIf, T::kWanIf, T::kGatewayLanIP);
    auto init = topo_->gateway().Run([&] { return fw_->Init(); });
    ASSERT_TRUE(init) << init.error().message();
    holder_ = &topo_->phone();
  }

  void Serve(testing::Netns& ns, const std::string& address, int port, const std::string& body) {
    auto server = HttpServer::Start(ns, address, port, body);
    ASSERT_TRUE(server) << server.error().message();
    servers_.push_back(std::move(*server));
  }

  std::string PhoneGet(const std::string& ip, int port) { return Seen(HttpGet(topo_->phone(), ip, port)); }

  template <class F>
  void OnGateway(F&& fn) {
    auto done = topo_->gateway().Run(fn);
    ASSERT_TRUE(done) << done.error().message();
  }

  // Hands the phone's end of the LAN wire to a new namespace (another phone
  // on the same wire) with `mac` and `ip`; the earlier holder keeps nothing.
  // The gateway forgets the wire's neighbours, as after a hand-over.
  testing::Netns& PhoneAs(const std::string& label, const std::string& mac, const std::string& ip) {
    auto next = testing::Netns::Create(label);
    EXPECT_TRUE(next) << next.error().message();
    if (!next) return *holder_;
    testing::Netns& ns = **next;
    const std::pair<testing::Netns*, Args> steps[] = {
        {holder_, {"link", "set", T::kPhoneIf, "netns", ns.path()}},
        {&ns, {"link", "set", T::kPhoneIf, "address", mac}},
        {&ns, {"addr", "add", ip + "/24", "dev", T::kPhoneIf}},
        {&ns, {"link", "set", T::kPhoneIf, "up"}},
        {&ns, {"route", "add", "default", "via", T::kGatewayLanIP}},
        {&topo_->gateway(), {"neigh", "flush", "dev", T::kLanIf}},
    };
    for (const auto& [where, args] : steps) {
      auto done = where->Exec("ip", args);
      EXPECT_TRUE(done) << FormatArgs(args) << ": " << done.error().message();
    }
    holder_ = &ns;
    phones_.push_back(std::move(*next));
    return ns;
  }
  std::string GetFrom(testing::Netns& ns, int port) { return Seen(HttpGet(ns, T::kWanIP, port)); }

  ProcessRunner processes_{std::nullopt};
  std::unique_ptr<HotspotTopology> topo_;
  std::unique_ptr<NftablesRunner> nft_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::unique_ptr<FirewallManager> fw_;
  // Namespaces the phone's wire went through; the wire's holder now.
  std::vector<std::unique_ptr<testing::Netns>> phones_;
  testing::Netns* holder_ = nullptr;
};

TEST_F(PacketsNetnsTest, UnpaidPhoneIsRejectedOrCapturedUntilAllowed) {
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered portal");
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 80), "answered portal");
  // HTTPS is captured to the portal's plain HTTP port (this client speaks HTTP to 443).
  EXPECT_EQ(PhoneGet(T::kWanIP, 443), "answered portal");

  // The firewall writes the MAC in lower case; the kernel matches the phone by it.
  OnGateway([&] { return fw_->AllowClient("02:51:4C:00:00:02", T::kPhoneIP); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered wan:80");

  OnGateway([&] { return fw_->BlockClient("02:51:4C:00:00:02", ""); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered portal");
}

TEST_F(PacketsNetnsTest, WalledGardenIsOpenToEverybodyAndNotRedirected) {
  OnGateway([&] { return fw_->AddWalledGardenIP(T::kSiteIP1); });
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 80), "answered wan:80");
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 8080), "answered wan:8080");
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");  // the rest of the WAN stays closed

  OnGateway([&] { return fw_->RemoveWalledGardenIP(T::kSiteIP1); });
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 8080), "refused");
  EXPECT_EQ(PhoneGet(T::kSiteIP1, 80), "answered portal");
}

TEST_F(PacketsNetnsTest, BlockedSiteIsDroppedEvenForAPayingPhone) {
  OnGateway([&] { return fw_->AllowClient("02:51:4c:00:00:02", T::kPhoneIP); });
  OnGateway([&] { return fw_->AddBlockedDomainIP(T::kSiteIP2); });
  EXPECT_EQ(PhoneGet(T::kSiteIP2, 8080), "no answer");
  EXPECT_EQ(PhoneGet(T::kSiteIP2, 80), "no answer");
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");

  // Blocked wins over the walled garden too.
  OnGateway([&] { return fw_->AddWalledGardenIP(T::kSiteIP2); });
  EXPECT_EQ(PhoneGet(T::kSiteIP2, 8080), "no answer");

  OnGateway([&] { return fw_->RemoveBlockedDomainIP(T::kSiteIP2); });
  EXPECT_EQ(PhoneGet(T::kSiteIP2, 8080), "answered wan:8080");
}

TEST_F(PacketsNetnsTest, CleanupEndsAccessForEverybody) {
  OnGateway([&] { return fw_->AllowClient("02:51:4c:00:00:02", T::kPhoneIP); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  OnGateway([&] { return fw_->Cleanup(); });
  // Without the table nothing masquerades, and the WAN has no way back to the LAN.
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "no answer");
}

// A paying phone is let through by its MAC and address together: a phone
// that copies one of the two is captured like any other, on the same wire.
TEST_F(PacketsNetnsTest, APayingPhonesAccessCannotBeBorrowed) {
  OnGateway([&] { return fw_->AllowClient(T::kPhoneMAC, T::kPhoneIP); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");

  struct Copy {
    std::string label, mac, ip;
  } copies[] = {{"same-mac", T::kPhoneMAC, "10.201.0.20"}, {"same-ip", "02:51:4c:00:00:99", T::kPhoneIP}};
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.label);
    testing::Netns& copy = PhoneAs(c.label, c.mac, c.ip);
    EXPECT_EQ(GetFrom(copy, 8080), "refused");
    EXPECT_EQ(GetFrom(copy, 80), "answered portal");
  }

  // The genuine phone, back on the wire, still has its access, and keeps
  // it through a rebuild of the table.
  testing::Netns& genuine = PhoneAs("genuine", T::kPhoneMAC, T::kPhoneIP);
  EXPECT_EQ(GetFrom(genuine, 8080), "answered wan:8080");
  OnGateway([&] { return fw_->Rebuild(T::kLanIf, T::kWanIf, T::kGatewayLanIP); });
  EXPECT_EQ(GetFrom(genuine, 8080), "answered wan:8080");
  EXPECT_EQ(GetFrom(genuine, 80), "answered wan:80");
}

// Shaping is not what these tests look at.
class NoShaping final : public ClientShaper {
 public:
  Result<void> AddClientShaping(const std::string&, const std::string&, int64_t, int64_t) override { return {}; }
  Result<void> RemoveClientShaping(const std::string&) override { return {}; }
};

// A paying phone whose address changes (a DHCP renewal) keeps its Internet:
// identified at the new address, its session and firewall pair move there
// once the kernel finds the old address silent.
TEST_F(PacketsNetnsTest, APhoneWhoseAddressChangesKeepsItsInternet) {
  testing::TempDir dir;
  auto db = Database::Open(dir.Path("quenlark.db"));
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(autoMigrate(**db));
  NoShaping shaping;
  SessionManager sessions(**db, *fw_, shaping);
  ClientAddressTracker tracker(sessions, {.table = KernelNeighbours, .probe = ProbeNeighbour});
  const std::string mac = NormalizeMAC(T::kPhoneMAC);
  OnGateway([&] { return sessions.StartSessionSecs({.mac = mac, .ip = T::kPhoneIP, .secs = 600, .type = "coin"}); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  // The kernel's neighbour timers, shortened inside the test's gateway so
  // that a silent address is found out in about a second instead of a minute.
  for (const char* setting : {"base_reachable_time_ms=500", "delay_first_probe_time=1", "retrans_time_ms=100"}) {
    auto set = topo_->gateway().Exec("sysctl", {"-w", std::string("net.ipv4.neigh.") + T::kLanIf + "." + setting});
    ASSERT_TRUE(set) << set.error().message();
  }

  constexpr char kNewIP[] = "10.201.0.12";
  for (const Args& args : {Args{"addr", "flush", "dev", T::kPhoneIf},
                           Args{"addr", "add", std::string(kNewIP) + "/24", "dev", T::kPhoneIf},
                           Args{"route", "add", "default", "via", T::kGatewayLanIP}}) {
    auto done = topo_->phone().Exec("ip", args);
    ASSERT_TRUE(done) << done.error().message();
  }
  // The pair was for the old address: the phone lands on the portal, which identifies it.
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered portal");
  testing::WaitUntil(
      [&] {
        topo_->gateway().Run([&] { tracker.Identified(mac, kNewIP); });
        return sessions.GetActiveByMAC(mac)->IP == kNewIP;
      },
      "the session to move to the new address");
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  sessions.Stop();
}

// A trusted device needs no session: forwarded at any address, never
// captured; removed, it is captured like any phone.
TEST_F(PacketsNetnsTest, ATrustedDeviceIsForwardedWithoutASession) {
  OnGateway([&] { return fw_->AddTrustedMAC("02:51:4C:00:00:02"); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  EXPECT_EQ(PhoneGet(T::kWanIP, 80), "answered wan:80");
  testing::Netns& moved = PhoneAs("trusted-elsewhere", T::kPhoneMAC, "10.201.0.30");
  EXPECT_EQ(GetFrom(moved, 8080), "answered wan:8080");

  OnGateway([&] { return fw_->RemoveTrustedMAC("02:51:4C:00:00:02"); });
  EXPECT_EQ(GetFrom(moved, 8080), "refused");
  EXPECT_EQ(GetFrom(moved, 80), "answered portal");
}

}  // namespace
}  // namespace quenlark
