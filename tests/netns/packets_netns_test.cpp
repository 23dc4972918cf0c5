// The customer's traffic through the real ruleset: a phone, the gateway
// running the firewall and a WAN with web servers, each in its own namespace.
// The firewall drives nftables as the product does: in this process, through
// libnftables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "core/mac.h"
#include "core/neighbour.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "network/firewall.h"
#include "network/nftables_runner.h"
#include "netns/topology.h"
#include "sessions/address_tracker.h"
#include "sessions/away_detector.h"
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

  // The phone takes a new address (a DHCP renewal) and keeps its route out.
  void MovePhoneTo(const std::string& ip) {
    for (const Args& args : {Args{"addr", "flush", "dev", T::kPhoneIf}, Args{"addr", "add", ip + "/24", "dev", T::kPhoneIf},
                             Args{"route", "add", "default", "via", T::kGatewayLanIP}}) {
      auto done = topo_->phone().Exec("ip", args);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  // The kernel's neighbour timers, shortened inside the test's gateway so
  // that a silent address is found out in about a second instead of a minute.
  void ShortenNeighbourTimers() {
    for (const char* setting : {"base_reachable_time_ms=500", "delay_first_probe_time=1", "retrans_time_ms=100"}) {
      auto set = topo_->gateway().Exec("sysctl", {"-w", std::string("net.ipv4.neigh.") + T::kLanIf + "." + setting});
      ASSERT_TRUE(set) << set.error().message();
    }
  }

  // A migrated database in the fixture's directory; null (and the test failed) when it cannot be made.
  std::unique_ptr<Database> MigratedDatabase() {
    auto db = Database::Open(dir_.Path("quenlark.db"));
    EXPECT_TRUE(db) << db.error().message();
    if (!db || !autoMigrate(**db)) return nullptr;
    return std::move(*db);
  }

  testing::TempDir dir_;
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
  auto db = MigratedDatabase();
  ASSERT_TRUE(db);
  NoShaping shaping;
  SessionManager sessions(*db, *fw_, shaping);
  ClientAddressTracker tracker(sessions, {.table = KernelNeighbours, .probe = ProbeNeighbour});
  const std::string mac = NormalizeMAC(T::kPhoneMAC);
  OnGateway([&] { return sessions.StartSessionSecs({.mac = mac, .ip = T::kPhoneIP, .secs = 600, .type = SessionType::kCoin}); });
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  ShortenNeighbourTimers();

  constexpr char kNewIP[] = "10.201.0.12";
  MovePhoneTo(kNewIP);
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

// A paying phone that leaves (its link down, the gateway's neighbour entry
// gone) and sent nothing for the owner's minutes has its time paused and its
// traffic blocked; back on the wire, it is found in the neighbour table and
// its time and its Internet run again. The minutes pass on a clock the test
// moves; the kernel, the counters and the firewall are real.
TEST_F(PacketsNetnsTest, APhoneThatLeavesIsPausedUntilItComesBack) {
  auto db = MigratedDatabase();
  ASSERT_TRUE(db);
  ASSERT_TRUE(SetSetting(*db, "away_pause_enabled", "true", "general"));
  ShortenNeighbourTimers();
  NoShaping shaping;
  SessionManager sessions(*db, *fw_, shaping);
  sessions.SetTrafficCounters(*fw_);
  std::chrono::steady_clock::time_point steady{};
  AwayDetector away(sessions, *db, {.table = KernelNeighbours, .probe = ProbeNeighbour}, [&] { return steady; });
  const std::string mac = NormalizeMAC(T::kPhoneMAC);
  OnGateway([&] { return sessions.StartSessionSecs({.mac = mac, .ip = T::kPhoneIP, .secs = 3600, .type = SessionType::kCoin}); });
  // The counters are read every few ticks; each scan sees the bytes read just before it.
  const auto read_then_scan = [&] {
    topo_->gateway().Run([&] {
      for (int i = 0; i < kUsageReadEverySecs; ++i) sessions.Tick();
      away.Scan();
    });
  };
  const auto paused_by = [&]() -> std::optional<PauseReason> {
    const auto s = sessions.GetActiveByMAC(mac);
    return s && s->PausedAt ? std::optional(s->PausedBy) : std::nullopt;
  };

  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "answered wan:8080");
  read_then_scan();
  ASSERT_GT(sessions.GetActiveByMAC(mac)->DataUsed, 0);
  // Silent for the minutes, but still on the wire: its entry goes stale,
  // is probed, and the phone answers. It stays running throughout.
  steady += std::chrono::minutes(kDefaultAwayPauseMins);
  for (int scan = 0; scan < 3; ++scan) {
    read_then_scan();
    EXPECT_EQ(paused_by(), std::nullopt) << "scan " << scan;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the kernel's timers move on
  }

  // It leaves.
  for (const auto& [ns, args] : {std::pair{&topo_->phone(), Args{"link", "set", T::kPhoneIf, "down"}},
                                 std::pair{&topo_->gateway(), Args{"neigh", "flush", "dev", T::kLanIf}}}) {
    auto done = ns->Exec("ip", args);
    ASSERT_TRUE(done) << FormatArgs(args) << ": " << done.error().message();
  }
  testing::WaitUntil(
      [&] {
        read_then_scan();
        return paused_by() == PauseReason::kAway;
      },
      "the phone that left to be paused as away");
  auto row = SelectRecord<Session>(*db, "WHERE mac = ? AND is_active = ?", {ToSql(mac), ToSql(true)});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->pauseReason, "away");

  // Back on the wire: blocked until the machine sees it again.
  for (const Args& args : {Args{"link", "set", T::kPhoneIf, "up"},
                           Args{"route", "replace", "default", "via", T::kGatewayLanIP}}) {
    auto done = topo_->phone().Exec("ip", args);
    ASSERT_TRUE(done) << FormatArgs(args) << ": " << done.error().message();
  }
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");
  testing::WaitUntil(
      [&] {
        (void)PhoneGet(T::kGatewayLanIP, 80);  // the phone's own traffic to the gateway
        read_then_scan();
        return !paused_by();
      },
      "the returning phone to be resumed");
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

// Sends `bytes` bytes from `phone` to a listener of `wan` on `port` that
// reads them to the end; returns how many arrived.
size_t Upload(testing::Netns& phone, testing::Netns& wan, int port, size_t bytes) {
  const int listener = wan.Run([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  if (listener < 0) return 0;
  size_t received = 0;
  std::thread sink([&] {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return;
    char buf[16384];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) received += static_cast<size_t>(n);
    ::close(conn);
  });
  phone.Run([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, T::kWanIP, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string chunk(16384, 'u');
      for (size_t left = bytes; left > 0;) {
        const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char end;
      while (::read(fd, &end, 1) > 0) {
      }
    }
    ::close(fd);
  });
  // A refused connection never reaches accept: closing the listener ends it.
  ::shutdown(listener, SHUT_RDWR);
  sink.join();
  ::close(listener);
  return received;
}

// Bytes counted in the kernel cover the payload and its IP and TCP headers
// (and the other direction's acknowledgements): a few percent above it.
void ExpectAbout(uint64_t counted, uint64_t payload, const char* what) {
  EXPECT_GE(counted, payload) << what;
  EXPECT_LE(counted, payload + payload / 12) << what;
}

constexpr size_t kDownloadBytes = 1'000'000;
constexpr size_t kUploadBytes = 600'000;

// A paying phone's bytes are counted in the kernel both ways, read for all
// phones at once; its counters follow it to a new address and through a
// rebuild of the table, and go when it is blocked.
TEST_F(PacketsNetnsTest, APayingPhonesBytesAreCountedBothWays) {
  Serve(topo_->wan(), "0.0.0.0", 8081, std::string(kDownloadBytes, 'd'));
  const std::string mac = NormalizeMAC(T::kPhoneMAC);
  const auto read = [&] {
    auto counted = topo_->gateway().Run([&] { return fw_->ReadClientTraffic(); });
    EXPECT_TRUE(counted) << counted.error().message();
    return counted.value_or(std::map<std::string, ClientTraffic>{});
  };
  // Not paying: captured, and nothing is counted for it.
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");
  EXPECT_TRUE(read().empty());

  OnGateway([&] { return fw_->AllowClient(mac, T::kPhoneIP); });
  const HttpOutcome got = HttpGet(topo_->phone(), T::kWanIP, 8081);
  ASSERT_EQ(got.body.size(), kDownloadBytes) << Seen(got);
  ASSERT_EQ(Upload(topo_->phone(), topo_->wan(), 9000, kUploadBytes), kUploadBytes);
  auto counted = read();
  ASSERT_TRUE(counted.contains(mac));
  const ClientTraffic first = counted[mac];
  // The upload's acknowledgements ride on the download side and the other way round.
  ExpectAbout(first.down, kDownloadBytes, "download");
  ExpectAbout(first.up, kUploadBytes, "upload");
  EXPECT_LE(first.total(), (kDownloadBytes + kUploadBytes) * 108 / 100);

  // A new address (a DHCP renewal): the pair moves, the count goes on.
  constexpr char kNewIP[] = "10.201.0.12";
  MovePhoneTo(kNewIP);
  OnGateway([&] { return fw_->AllowClient(mac, kNewIP); });
  ASSERT_EQ(HttpGet(topo_->phone(), T::kWanIP, 8081).body.size(), kDownloadBytes);
  const ClientTraffic moved = read()[mac];
  ExpectAbout(moved.down - first.down, kDownloadBytes, "download at the new address");
  EXPECT_GE(moved.up, first.up);

  // A rebuild lays a new table whose counters start at nothing: the old counts carry over.
  OnGateway([&] { return fw_->Rebuild(T::kLanIf, T::kWanIf, T::kGatewayLanIP); });
  const ClientTraffic rebuilt = read()[mac];
  EXPECT_GE(rebuilt.down, moved.down);
  EXPECT_GE(rebuilt.up, moved.up);
  ASSERT_EQ(HttpGet(topo_->phone(), T::kWanIP, 8081).body.size(), kDownloadBytes);
  ExpectAbout(read()[mac].down - rebuilt.down, kDownloadBytes, "download after the rebuild");

  OnGateway([&] { return fw_->BlockClient(mac, kNewIP); });
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(PhoneGet(T::kWanIP, 8080), "refused");
}

}  // namespace
}  // namespace quenlark
