// Throwaway network namespaces for tests that need the real kernel: nft, tc,
// ip and real packets, never touching the host's own network.
//
// Netns is one namespace known only by a file descriptor of this process:
// it has no name, so parallel test processes never collide, and the kernel
// removes it (with its interfaces, nftables tables and qdiscs) as soon as the
// descriptor is closed and no process lives in it, even when the test
// process crashes. Code runs inside it in two ways:
//   - ns.Run(fn): fn runs on a fresh thread that has joined the namespace;
//     sockets it opens and processes it starts (ProcessRunner, ExecQueue)
//     belong to the namespace. Objects made there stay there afterwards.
//   - ns.path() ("/proc/<pid>/fd/<n>") names it to other programs:
//     `nsenter --net=<path> -- prog ...`, `ip link set dev X netns <path>`.
//
// HotspotTopology is the hotspot's world in three namespaces joined by veth
// pairs, with private addresses that exist only inside them:
//
//   phone                       gateway                          wan
//   ql-ph0 10.201.0.2/24 <--> ql-lan0 10.201.0.1/24
//   (default via 10.201.0.1)    ql-wan0 172.31.201.1/24 <--> ql-up0 172.31.201.2/24
//                               (default via 172.31.201.2)       + 172.31.201.3/.4/.5 (sites)
//
// With LanLayout::kBridge the gateway's LAN is the bridge ql-br0 (holding
// 10.201.0.1/24) with ql-lan0 as its first port, as on a board whose
// wired and Wi-Fi ports are bridged; lan() names the LAN either way. AddPhone
// puts a further phone on the same segment: a macvlan on the first phone's
// link, or a port of its own on the bridge.
//
// The gateway starts with IPv4 forwarding off and no filter: the product
// under test configures it (FirewallManager::Init in gateway().Run, the
// real binary under nsenter, ...). The phone's MAC is fixed (kPhoneMAC).
// The WAN has no route back to the LAN, so a phone reaches it only through
// the gateway's masquerade.
//
// HttpServer and HttpGet give the tests a tiny HTTP/1.0 service and client:
// the server answers every request with its own body, so a test can tell
// which host answered (a WAN site, or the gateway's portal after a capture).
//
// Prerequisites (root, nft, tc, ip, namespaces): NETNS_REQUIRE() skips a
// test when they are missing, and fails it when CI=true.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/json_text.h"
#include "core/result.h"

namespace quenlark::testing {

// Why namespace tests cannot run here, or nullopt when they can.
std::optional<std::string> NetnsUnavailable();
bool InCI();

#define NETNS_REQUIRE()                                                                      \
  do {                                                                                       \
    if (auto why_ = ::quenlark::testing::NetnsUnavailable()) {                               \
      if (::quenlark::testing::InCI()) FAIL() << "namespace prerequisites missing: " << *why_; \
      GTEST_SKIP() << *why_;                                                                 \
    }                                                                                        \
  } while (0)

class Netns {
 public:
  // A new namespace with its loopback up. `label` only names it in messages.
  [[nodiscard]] static Result<std::unique_ptr<Netns>> Create(std::string label);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& label() const { return label_; }
  std::string path() const;

  // Runs fn inside the namespace on a fresh thread and returns its value.
  // If the thread cannot join the namespace, fn does not run and the process
  // aborts: running it in the host's namespace instead is never acceptable.
  template <class F>
  auto Run(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      RunOnThread([&] { fn(); });
    } else {
      std::optional<R> out;
      RunOnThread([&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

  // Runs a program inside the namespace (30-second limit), as RunCmd does.
  [[nodiscard]] Result<std::string> Exec(const std::string& name, const Args& args);

 private:
  Netns(std::string label, int fd) : label_(std::move(label)), fd_(fd) {}
  void RunOnThread(const std::function<void()>& fn);

  std::string label_;
  int fd_;
};

enum class LanLayout { kVeth, kBridge };

class HotspotTopology {
 public:
  static constexpr char kPhoneIf[] = "ql-ph0";
  static constexpr char kLanIf[] = "ql-lan0";
  static constexpr char kBridgeIf[] = "ql-br0";
  static constexpr char kWanIf[] = "ql-wan0";
  static constexpr char kUpstreamIf[] = "ql-up0";
  static constexpr char kPhoneIP[] = "10.201.0.2";
  static constexpr char kGatewayLanIP[] = "10.201.0.1";
  static constexpr char kGatewayWanIP[] = "172.31.201.1";
  static constexpr char kWanIP[] = "172.31.201.2";
  // Further WAN addresses, for walled-garden and blocked-site tests.
  static constexpr char kSiteIP1[] = "172.31.201.3";
  static constexpr char kSiteIP2[] = "172.31.201.4";
  static constexpr char kSiteIP3[] = "172.31.201.5";
  static constexpr char kPhoneMAC[] = "02:51:4c:00:00:02";

  [[nodiscard]] static Result<std::unique_ptr<HotspotTopology>> Create(LanLayout layout = LanLayout::kVeth);

  Netns& phone() { return *phone_; }
  Netns& gateway() { return *gateway_; }
  Netns& wan() { return *wan_; }
  // The gateway's LAN interface: kLanIf, or kBridgeIf with kBridge.
  std::string lan() const { return layout_ == LanLayout::kBridge ? kBridgeIf : kLanIf; }

  // A new phone namespace on the LAN segment with its own MAC and address
  // (inside 10.201.0.0/24) on "ql-ph<n>", its default route via the
  // gateway; on a bridge its port is "ql-port<n>". `n` (1-9) tells phones apart.
  [[nodiscard]] Result<std::unique_ptr<Netns>> AddPhone(int n, const std::string& mac, const std::string& ip);

  // Turns the gateway's bridge netfilter calls (IPv4 and IPv6) on or off.
  // They exist only where the kernel has br_netfilter loaded; asked to turn
  // them on without it, this fails (off is then already the case).
  [[nodiscard]] Result<void> SetBridgeNetfilterCalls(bool on);

 private:
  LanLayout layout_ = LanLayout::kVeth;
  std::unique_ptr<Netns> phone_, gateway_, wan_;
};

// A tiny HTTP/1.0 server inside a namespace: every request, whatever its
// path, is answered 200 with `body`. Listens on `address`:`port` ("0.0.0.0"
// for every address); stops and joins its thread on destruction.
class HttpServer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Start(Netns& ns, const std::string& address, int port,
                                                                 std::string body);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  HttpServer(int fd, std::string body);
  void Serve();

  int fd_;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The outcome of one GET from inside `ns`.
struct HttpOutcome {
  enum class Kind { kAnswered, kRefused, kNoAnswer, kOtherError };
  Kind kind = Kind::kOtherError;
  std::string body;    // with kAnswered
  std::string detail;  // what went wrong otherwise
  // The Location of a redirect (an answer other than 200, so not kAnswered).
  std::string location;
};
std::string KindName(HttpOutcome::Kind kind);

// Connects from inside `ns` to ip:port and GETs "/". A connection refused
// (TCP reset or ICMP port unreachable) is kRefused; no answer within `wait` (a
// silently dropped packet) is kNoAnswer.
HttpOutcome HttpGet(Netns& ns, const std::string& ip, int port,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(1500));

// The socket address of a dotted IPv4 address and a port.
sockaddr_in SocketAddress(const std::string& ip, int port);

// A TCP socket listening on ip:port inside `ns` (SO_REUSEADDR), or -1 with
// errno set.
int ListenTcp(Netns& ns, const std::string& ip, int port, int backlog = 4);

// A bulk TCP transfer between a phone (which connects, as a phone behind the
// gateway's masquerade must) and a server in `server` listening on
// `server_ip`:`port`, in one direction: kilobits per second counted by the
// receiver over `window` after `warm_up` (HTB lets a first burst through and
// TCP needs a moment to fill a class), and every byte it received. kbps is
// negative when the connection could not be made.
struct BulkTransfer {
  double kbps = -1;
  int64_t bytes = 0;
};
enum class BulkDirection { kPhoneSends, kPhoneReceives };
BulkTransfer BulkKbps(Netns& phone, Netns& server, const std::string& server_ip, int port, BulkDirection direction,
                      std::chrono::milliseconds warm_up = std::chrono::seconds(1),
                      std::chrono::milliseconds window = std::chrono::seconds(3));

// Makes the kernel send frames of at most the MTU from `dev` in `ns`: a
// veth would pass 64 KB segments, each a third of a second at 1 Mbit/s, too
// coarse to measure over a few seconds (a phone on Wi-Fi sends MTU frames).
[[nodiscard]] Result<void> SendMtuFrames(Netns& ns, const std::string& dev);

// What a phone sees when it opens the WAN site (kWanIP:80) that answers
// `site_body`: "site", "portal" (a landing or status page, served there or
// behind a redirect to "/" of another address: captured), "other" (another
// answer), or "no answer: <why>".
std::string BrowseWanSite(Netns& phone, const std::string& site_body);

// The environment of the real binary as a test hotspot's gateway: its
// configuration file and data under `dir`, pages and the network set-up
// script from the source tree `source_dir`, the script's files under
// `dir`/root with no daemon started; `path_first` (if any) goes before PATH.
// A configuration for the real binary as that gateway: machine `name`, the
// test hotspot's WAN and LAN, its DHCP range and the admin `secret`.
Json GatewayBinaryConfig(const std::string& name, const std::string& secret);

std::vector<std::string> GatewayBinaryEnv(const std::string& dir, const std::string& source_dir,
                                          const std::string& path_first = "");

}  // namespace quenlark::testing
