// The firewall's limits against real packets: a phone, the gateway running
// the real ruleset (through libnftables, as the product does) and a WAN, each
// in its own namespace.
//   - From the WAN only replies reach a phone, whatever routes upstream.
//   - A phone's data limit holds in the kernel at any line rate.
//   - An unpaid phone's DNS through the gateway is bounded per phone.
//   - The real binary killed with SIGKILL loses none of a phone's usage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/mac.h"
#include "core/record_store.h"
#include "core/schema.h"
#include "network/firewall.h"
#include "network/nftables_runner.h"
#include "netns/topology.h"
#include "sessions/session_manager.h"
#include "support/binary_child.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

using testing::BinaryChild;
using testing::HotspotTopology;
using testing::HttpGet;
using testing::HttpOutcome;
using testing::HttpServer;
using testing::Netns;
using T = HotspotTopology;
using Clock = std::chrono::steady_clock;

constexpr int kSitePort = 8081;

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

// A socket made inside `ns` (it stays there), bound to `port` when given,
// reads and connects giving up after `wait`; -1 when it cannot be made.
int SocketIn(Netns& ns, int type, int port, std::chrono::milliseconds wait) {
  return ns.Run([&] {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // connect too
    if (port != 0) {
      const sockaddr_in addr = Address("0.0.0.0", port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
      }
    }
    return fd;
  });
}

// Connects from the phone to the WAN's bulk site and counts the bytes that
// arrive, until the site closes or nothing came for a second (the firewall
// drops the rest).
size_t BytesDownloaded(Netns& phone) {
  const int fd = SocketIn(phone, SOCK_STREAM, 0, std::chrono::milliseconds(1000));
  if (fd < 0) return 0;
  const sockaddr_in site = Address(T::kWanIP, kSitePort);
  size_t received = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&site), sizeof site) == 0) {
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) received += static_cast<size_t>(n);
  }
  ::close(fd);
  return received;
}

// A WAN site that sends `bytes` to whoever connects and closes. A connection
// whose bytes stop moving for a second (the firewall drops them) is given
// up, so that the next one is served.
class BulkSite {
 public:
  BulkSite(Netns& wan, int port, size_t bytes)
      : fd_(SocketIn(wan, SOCK_STREAM, port, std::chrono::milliseconds(100))), bytes_(bytes) {
    if (fd_ >= 0 && ::listen(fd_, 8) == 0) thread_ = std::thread([this] { Serve(); });
  }
  ~BulkSite() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return thread_.joinable(); }

 private:
  void Serve() {
    const std::string chunk(1 << 16, 'd');
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // gives up every 100 ms
      if (c < 0) continue;
      const timeval idle{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
      for (size_t left = bytes_; left > 0 && !stop_;) {
        const ssize_t n = ::send(c, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  const int fd_;
  const size_t bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The hotspot's three namespaces, made for each test.
class HotspotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = HotspotTopology::Create();
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
  }
  std::unique_ptr<HotspotTopology> topo_;
};

class FirewallLimitsTest : public HotspotTest {
 protected:
  void SetUp() override {
    HotspotTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nft_ = topo_->gateway().Run([&] { return std::make_unique<NftablesRunner>(processes_); });
    fw_ = std::make_unique<FirewallManager>(*nft_, T::kLanIf, T::kWanIf, T::kGatewayLanIP);
    auto init = topo_->gateway().Run([&] { return fw_->Init(); });
    ASSERT_TRUE(init) << init.error().message();
  }

  void Serve(Netns& ns, int port, std::string body) {
    auto server = HttpServer::Start(ns, "0.0.0.0", port, std::move(body));
    ASSERT_TRUE(server) << server.error().message();
    servers_.push_back(std::move(*server));
  }

  void Allow(const ClientData& data = {}) {
    auto allowed = topo_->gateway().Run([&] { return fw_->AllowClient(T::kPhoneMAC, T::kPhoneIP, data); });
    ASSERT_TRUE(allowed) << allowed.error().message();
  }

  ClientTraffic Counted() {
    auto read = topo_->gateway().Run([&] { return fw_->ReadClientTraffic(); });
    EXPECT_TRUE(read) << read.error().message();
    if (!read) return {};
    const auto found = read->find(NormalizeMAC(T::kPhoneMAC));
    return found == read->end() ? ClientTraffic{} : found->second;
  }

  ProcessRunner processes_{std::nullopt};
  std::unique_ptr<NftablesRunner> nft_;
  std::unique_ptr<FirewallManager> fw_;
  std::vector<std::unique_ptr<HttpServer>> servers_;
};

// A host on the shop's network with a route to the LAN: its new
// connections and datagrams never reach a phone, paying or not, nor count
// against its data; the phone's own flows still get their replies.
TEST_F(FirewallLimitsTest, FromTheWanOnlyRepliesReachAPhone) {
  Serve(topo_->phone(), 8000, "phone");
  Serve(topo_->wan(), 80, "wan:80");
  auto route = topo_->wan().Exec("ip", {"route", "add", "10.201.0.0/24", "via", T::kGatewayWanIP});
  ASSERT_TRUE(route) << route.error().message();
  Allow({.used = 0, .limit = 50'000'000});

  EXPECT_EQ(HttpGet(topo_->wan(), T::kPhoneIP, 8000).kind, HttpOutcome::Kind::kNoAnswer);
  const HttpOutcome browsed = HttpGet(topo_->phone(), T::kWanIP, 80);
  EXPECT_EQ(browsed.body, "wan:80") << testing::KindName(browsed.kind) << " " << browsed.detail;

  // The phone opens a flow to the WAN host's port 9999; then the host sends
  // 1,000 datagrams from another port straight to the phone's address, and
  // last one reply on the phone's own flow. Datagrams on one path arrive in
  // order: once the reply is in, anything let through would be in too.
  const int phone = SocketIn(topo_->phone(), SOCK_DGRAM, 9999, std::chrono::milliseconds(5000));
  const int host = SocketIn(topo_->wan(), SOCK_DGRAM, 9999, std::chrono::milliseconds(5000));
  const int stranger = SocketIn(topo_->wan(), SOCK_DGRAM, 7777, std::chrono::milliseconds(5000));
  ASSERT_GE(phone, 0);
  ASSERT_GE(host, 0);
  ASSERT_GE(stranger, 0);
  const sockaddr_in host_addr = Address(T::kWanIP, 9999);
  ASSERT_EQ(::sendto(phone, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&host_addr), sizeof host_addr), 5);
  sockaddr_in phone_outside{};
  socklen_t len = sizeof phone_outside;
  char buf[2048];
  ASSERT_EQ(::recvfrom(host, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&phone_outside), &len), 5);
  const ClientTraffic before = Counted();

  const std::string datagram(1000, 'x');
  const sockaddr_in phone_inside = Address(T::kPhoneIP, 9999);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(::sendto(stranger, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&phone_inside),
                       sizeof phone_inside),
              static_cast<ssize_t>(datagram.size()));
  }
  ASSERT_EQ(::sendto(host, "reply", 5, 0, reinterpret_cast<const sockaddr*>(&phone_outside), len), 5);
  int unsolicited = 0;
  bool replied = false;
  for (ssize_t n; !replied && (n = ::recv(phone, buf, sizeof buf, 0)) > 0;) {
    replied = n == 5 && std::string(buf, 5) == "reply";
    if (!replied) ++unsolicited;
  }
  EXPECT_TRUE(replied) << "the reply on the phone's own flow did not arrive";
  EXPECT_EQ(unsolicited, 0);
  const ClientTraffic after = Counted();
  EXPECT_LE(after.down - before.down, 100u) << "only the reply counts";
  for (const int fd : {phone, host, stranger}) ::close(fd);
}

// The kernel drops a phone's traffic once its bytes reach the limit, so a
// limit holds to within 1 % (or 64 KB) however fast the line is: unshaped
// (the veth's full rate) and shaped upstream. Raising the limit lets just
// the added bytes through; a rebuild of the table keeps the count.
class DataLimitTest : public FirewallLimitsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DataLimitTest, APhoneGetsAtMostItsLimit) {
  const bool shaped = GetParam();
  const uint64_t limit = shaped ? 1'000'000 : 5'000'000;
  if (shaped) {
    auto tbf = topo_->wan().Exec(
        "tc", {"qdisc", "add", "dev", T::kUpstreamIf, "root", "tbf", "rate", "8mbit", "burst", "16kb", "latency", "200ms"});
    ASSERT_TRUE(tbf) << tbf.error().message();
  }
  BulkSite site(topo_->wan(), kSitePort, 4 * limit);
  ASSERT_TRUE(site.ok());
  const auto slack = [](uint64_t bytes) { return std::max<uint64_t>(bytes / 100, 64 * 1024); };

  Allow({.used = 0, .limit = limit});
  const size_t first = BytesDownloaded(topo_->phone());
  RecordProperty("delivered_of_limit", std::to_string(first) + " of " + std::to_string(limit));
  EXPECT_LE(first, limit + slack(limit));
  // Headers, acknowledgements and retransmissions count too, so the payload
  // is less — by a few percent on a quiet machine, by up to a fifth when a
  // loaded one makes the shaped line drop and resend. Counting a byte twice
  // would halve it.
  EXPECT_GE(first, limit * 65 / 100);
  EXPECT_GE(Counted().total(), limit);

  // The owner adds data: only that much more comes.
  const uint64_t added = limit / 2;
  Allow({.used = 0, .limit = limit + added});
  const size_t second = BytesDownloaded(topo_->phone());
  EXPECT_LE(second, added + slack(added));
  // What was on its way when the limit struck (a queue upstream) arrives first.
  EXPECT_GE(second, added / 4);

  // A rebuild lays a new table: the count and the limit go on in it.
  auto rebuilt = topo_->gateway().Run([&] { return fw_->Rebuild(T::kLanIf, T::kWanIf, T::kGatewayLanIP); });
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_LE(BytesDownloaded(topo_->phone()), slack(added));
}

INSTANTIATE_TEST_SUITE_P(LineRates, DataLimitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shaped" : "Unshaped"; });

class NoShaping final : public ClientShaper {
 public:
  Result<void> AddClientShaping(const std::string&, const std::string&, int64_t, int64_t) override { return {}; }
  Result<void> RemoveClientShaping(const std::string&) override { return {}; }
};

// The session manager's metering on top: the kernel stops the phone at its
// limit, the next reading ends the session for its data (its usage stored,
// at least the limit), and the phone is captured again.
TEST_F(FirewallLimitsTest, ASessionEndsAtItsDataLimitAndThePhoneGotNoMore) {
  constexpr int64_t kLimit = 1'500'000;
  BulkSite site(topo_->wan(), kSitePort, 4 * kLimit);
  ASSERT_TRUE(site.ok());
  Serve(topo_->gateway(), 80, "portal");
  testing::TempDir dir;
  auto db = Database::Open(dir.Path("quenlark.db"));
  ASSERT_TRUE(db && autoMigrate(**db));
  NoShaping shaping;
  SessionManager sessions(**db, *fw_, shaping);
  sessions.SetTrafficCounters(*fw_);
  std::vector<std::string> expiries;
  sessions.SetEventCallback([&](const std::string& name, const Json& payload) {
    if (name == "session:expire") expiries.push_back(payload.at("reason").get<std::string>());
  });
  const std::string mac = NormalizeMAC(T::kPhoneMAC);
  auto started = topo_->gateway().Run([&] {
    return sessions.StartSessionSecs(
        {.mac = mac, .ip = T::kPhoneIP, .secs = 600, .type = SessionType::kVoucher, .dataLimitBytes = kLimit});
  });
  ASSERT_TRUE(started) << started.error().message();
  const uint32_t id = sessions.GetActiveByMAC(mac)->SessionID;

  EXPECT_LE(BytesDownloaded(topo_->phone()), static_cast<size_t>(kLimit + 64 * 1024));
  topo_->gateway().Run([&] { sessions.Tick(); });
  EXPECT_FALSE(sessions.GetActiveByMAC(mac).has_value());
  EXPECT_EQ(HttpGet(topo_->phone(), T::kWanIP, 80).body, "portal");
  auto row = SelectRecord<Session>(**db, "WHERE id = ?", {ToSql(int64_t{id})});
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->isActive);
  EXPECT_GE((*row)->dataUsedBytes, kLimit);
  auto client = SelectRecord<Client>(**db, "WHERE mac = ?", {ToSql(mac)});
  ASSERT_TRUE(client && *client);
  EXPECT_EQ((*client)->totalDataBytes, (*row)->dataUsedBytes);
  sessions.Stop();
  EXPECT_EQ(expiries, std::vector<std::string>{"data"});
}

// A DNS server stand-in on the gateway's port 53: answers every query with
// kAnswerBytes and counts the query bytes it got (IP and UDP headers
// included, as the firewall counts them).
constexpr size_t kQueryBytes = 100;
constexpr size_t kAnswerBytes = 480;
constexpr size_t kIPAndUDPHeaders = 28;

class DnsResponder {
 public:
  explicit DnsResponder(Netns& gateway)
      : fd_(SocketIn(gateway, SOCK_DGRAM, 53, std::chrono::milliseconds(100))), thread_([this] { Serve(); }) {}
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint64_t query_bytes() const { return query_bytes_; }

 private:
  void Serve() {
    const std::string answer(kAnswerBytes, 'a');
    char buf[2048];
    while (!stop_ && fd_ >= 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      query_bytes_ += static_cast<uint64_t>(n) + kIPAndUDPHeaders;
      (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> query_bytes_{0};
  std::thread thread_;
};

struct DnsFlood {
  uint64_t answer_bytes = 0;  // IP bytes of the answers the phone got
  uint64_t query_bytes = 0;   // IP bytes of the queries the gateway got
  double seconds = 0;         // from the first query to the last answer awaited
};

// The phone sends queries as fast as it can for `span` to a WAN address's
// port 53 (the gateway captures them) on one socket, as a tunnel would.
DnsFlood Flood(Netns& phone, const DnsResponder& responder, int socket, std::chrono::milliseconds span) {
  const uint64_t queries_before = responder.query_bytes();
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> answers{0};
  std::thread reader([&] {
    char buf[2048];
    for (ssize_t n; (n = ::recv(socket, buf, sizeof buf, 0)) > 0 || sending;) {
      if (n > 0) answers += static_cast<uint64_t>(n) + kIPAndUDPHeaders;
    }
  });
  const std::string query(kQueryBytes, 'q');
  const auto start = Clock::now();
  // About 100 KB of queries a second: fifty times the bound.
  for (int sent = 0; sent < 20'000 && Clock::now() - start < span; ++sent) {
    (void)::send(socket, query.data(), query.size(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sending = false;
  reader.join();  // ends once no answer came for the socket's read wait
  (void)phone;
  return {answers, responder.query_bytes() - queries_before, std::chrono::duration<double>(Clock::now() - start).count()};
}

// What a phone may have through DNS before paying: at most 2 KB a second
// each way (over and above one bucket of 4 KB that a burst may use), which
// still answers the names a phone asks for while it is captured. Once it
// pays, the very same flow is unbounded.
TEST_F(FirewallLimitsTest, AnUnpaidPhonesDnsIsBoundedAndAPayingPhonesIsNot) {
  DnsResponder responder(topo_->gateway());
  ASSERT_TRUE(responder.ok());
  const int socket = SocketIn(topo_->phone(), SOCK_DGRAM, 0, std::chrono::milliseconds(700));
  ASSERT_GE(socket, 0);
  const sockaddr_in resolver = Address(T::kWanIP, 53);
  ASSERT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver), 0);

  const DnsFlood unpaid = Flood(topo_->phone(), responder, socket, std::chrono::milliseconds(6000));
  RecordProperty("unpaid_dns_bytes_per_sec", std::to_string(unpaid.answer_bytes / unpaid.seconds) + " down, " +
                                                 std::to_string(unpaid.query_bytes / unpaid.seconds) + " up");
  const auto bound = [&](double seconds) { return 4096 + 2048 * seconds; };
  EXPECT_GT(unpaid.answer_bytes, 0u) << "an unpaid phone must still resolve names";
  EXPECT_LE(static_cast<double>(unpaid.answer_bytes), bound(unpaid.seconds)) << unpaid.seconds << " s";
  EXPECT_LE(static_cast<double>(unpaid.query_bytes), bound(unpaid.seconds)) << unpaid.seconds << " s";

  Allow();
  const DnsFlood paying = Flood(topo_->phone(), responder, socket, std::chrono::milliseconds(1500));
  RecordProperty("paying_dns_bytes_per_sec", std::to_string(paying.answer_bytes / paying.seconds));
  EXPECT_GT(static_cast<double>(paying.answer_bytes), 20 * bound(paying.seconds)) << paying.seconds << " s";
  EXPECT_GT(static_cast<double>(paying.query_bytes), 4 * bound(paying.seconds)) << paying.seconds << " s";
  ::close(socket);
}

// The real binary in the gateway: a phone pays with a data voucher, moves
// bytes, and the process is killed (SIGKILL, as a power cut would end it)
// long before it would have saved the usage. After the restart the phone's
// usage is the bytes it moved, within 1 %.
class CrashTest : public HotspotTest {
 protected:
  void SetUp() override {
    HotspotTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const Json config = testing::GatewayBinaryConfig("Crash Vendo", "crash-secret");
    dir_.Write("config/quenlark.json", JsonText(config, 2));
    Start();
  }

  void Start() {
    const std::vector<std::string> env = testing::GatewayBinaryEnv(dir_.Path(), QUENLARK_SOURCE_DIR);
    topo_->gateway().Run([&] { server_ = std::make_unique<BinaryChild>(QUENLARK_BINARY, dir_, env); });
    for (int i = 0; i < 300 && server_->Running(); ++i) {
      if (Api("GET", "/api/health").ends_with(" 200")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the server did not answer: " << testing::TempDir::Read(dir_.Path("stdout.log"));
  }

  // One request to the server's :3000 from the gateway; "<body> <status>".
  std::string Api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    Args args = {"-s", "--max-time", "20", "-X", method, "-w", " %{http_code}"};
    if (!token_.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token_});
    if (!body.is_null()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-raw", body.dump()});
    args.push_back("http://127.0.0.1:3000" + path);
    auto out = topo_->gateway().Exec("curl", args);
    return out ? *out : "curl failed: " + out.error().message();
  }
  static Json BodyOf(const std::string& answer) { return Json::parse(answer.substr(0, answer.rfind(' '))); }

  // The IP bytes through the phone's interface both ways (the link's own
  // header left out, as the firewall counts).
  uint64_t PhoneIPBytes() {
    auto shown = topo_->phone().Exec("ip", {"-s", "-j", "link", "show", "dev", T::kPhoneIf});
    EXPECT_TRUE(shown) << shown.error().message();
    if (!shown) return 0;
    const Json link = Json::parse(*shown);
    const Json& stats = link.at(0).at("stats64");
    uint64_t total = 0;
    for (const char* way : {"rx", "tx"}) {
      total += stats.at(way).at("bytes").get<uint64_t>() - 14 * stats.at(way).at("packets").get<uint64_t>();
    }
    return total;
  }

  int64_t PhonesUsage() {
    const std::string listed = Api("GET", "/api/admin/sessions");
    EXPECT_TRUE(listed.ends_with(" 200")) << listed;
    if (!listed.ends_with(" 200")) return -1;
    for (const Json& s : BodyOf(listed)) {
      if (s.at("mac") == NormalizeMAC(T::kPhoneMAC)) return s.at("dataUsedBytes").get<int64_t>();
    }
    ADD_FAILURE() << "no session for the phone: " << listed;
    return -1;
  }

  testing::TempDir dir_;
  std::unique_ptr<BinaryChild> server_;
  std::string token_;
};

TEST_F(CrashTest, AKillLosesNoneOfAPhonesUsage) {
  constexpr char kPassword[] = "Tindahan-2024!";
  const std::string setup_code = testing::TempDir::Read(dir_.Path("config/setup-code"));
  const Json setup = {{"setupCode", setup_code},
                      {"adminPassword", kPassword},  {"networkMode", "bridge"},      {"wanInterface", T::kWanIf},
                      {"lanInterface", T::kLanIf},   {"lanIp", T::kGatewayLanIP},   {"lanNetmask", "255.255.255.0"},
                      {"dhcpStart", "10.201.0.10"}, {"dhcpEnd", "10.201.0.250"}, {"machineName", "Crash Vendo"}};
  const std::string saved = Api("POST", "/setup", setup);
  ASSERT_TRUE(saved.ends_with(" 200")) << saved;
  const std::string login = Api("POST", "/api/admin/login", {{"password", kPassword}});
  ASSERT_TRUE(login.ends_with(" 200")) << login;
  token_ = BodyOf(login)["token"];
  const std::string made = Api("POST", "/api/admin/vouchers/generate",
                               {{"count", 1}, {"durationMins", 60}, {"pricePesos", 10}, {"dataLimitMb", 100}});
  ASSERT_TRUE(made.ends_with(" 201")) << made;
  const std::string code = BodyOf(made)["vouchers"][0]["code"];
  auto redeemed = topo_->phone().Exec(
      "curl", {"-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-raw", Json{{"code", code}}.dump(),
               "-w", " %{http_code}", std::string("http://") + T::kGatewayLanIP + "/api/portal/voucher"});
  ASSERT_TRUE(redeemed && redeemed->ends_with(" 200")) << (redeemed ? *redeemed : redeemed.error().message());

  constexpr size_t kBytes = 8'000'000;
  BulkSite site(topo_->wan(), kSitePort, kBytes);
  ASSERT_TRUE(site.ok());
  const uint64_t before = PhoneIPBytes();
  ASSERT_EQ(BytesDownloaded(topo_->phone()), kBytes);
  const uint64_t moved = PhoneIPBytes() - before;

  server_->Signal(SIGKILL);
  server_->Wait();
  Start();
  const int64_t used = PhonesUsage();
  RecordProperty("usage_after_kill_of_moved", std::to_string(used) + " of " + std::to_string(moved));
  EXPECT_GE(static_cast<double>(used), moved * 0.99);
  EXPECT_LE(static_cast<double>(used), moved * 1.01);
  // The phone goes on browsing where it was.
  EXPECT_EQ(BytesDownloaded(topo_->phone()), kBytes);
  server_->Signal(SIGTERM);
  server_->Wait();
}

}  // namespace
}  // namespace quenlark
