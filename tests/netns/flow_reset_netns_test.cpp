// A phone's open connections when its access changes, through the real
// firewall and the real `conntrack` program in the gateway's namespace:
// a connection captured before payment does not stay captured after it, and
// a connection to the WAN does not outlive the phone's time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "netns/topology.h"
#include "network/firewall.h"
#include "network/flow_reset.h"

namespace quenlark {
namespace {

using testing::HotspotTopology;
using testing::Netns;
using T = HotspotTopology;

// A socket that closes itself; reads give up after 5 s (a guard, not a timing check).
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {
    const timeval limit{.tv_sec = 5, .tv_usec = 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

  bool Send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What one read brought: the bytes, or "error: <errno text>".
  std::string Receive() {
    char buf[64];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::string("error: ") + std::strerror(errno);
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

// A listening socket made inside `ns`.
std::unique_ptr<Socket> Listen(Netns& ns, const std::string& ip, int port) {
  return std::make_unique<Socket>(ListenTcp(ns, ip, port));
}

// A connection from inside `ns` (from the address `from` when given); fd -1
// when it failed.
std::unique_ptr<Socket> Connect(Netns& ns, const std::string& ip, int port, const std::string& from = "") {
  return ns.Run([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!from.empty()) {
      const sockaddr_in source = testing::SocketAddress(from, 0);
      if (::bind(s, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        ::close(s);
        return std::make_unique<Socket>(-1);
      }
    }
    const sockaddr_in addr = testing::SocketAddress(ip, port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      return std::make_unique<Socket>(-1);
    }
    return std::make_unique<Socket>(s);
  });
}

// A connection from `client_ns` to dst_ip:port, accepted by a listener on
// listen_ip:port in `server_ns` (the same socket when the capture sends it
// elsewhere than the address dialled).
struct Connection {
  std::unique_ptr<Socket> listener, client, server;
  bool open() const { return listener->fd() >= 0 && client->fd() >= 0 && server->fd() >= 0; }
};
Connection Open(Netns& client_ns, const std::string& dst_ip, Netns& server_ns, const std::string& listen_ip,
                int port, const std::string& from = "") {
  Connection c;
  c.listener = Listen(server_ns, listen_ip, port);
  c.client = c.listener->fd() >= 0 ? Connect(client_ns, dst_ip, port, from) : std::make_unique<Socket>(-1);
  const int served = c.client->fd() >= 0 ? ::accept4(c.listener->fd(), nullptr, nullptr, SOCK_CLOEXEC) : -1;
  c.server = std::make_unique<Socket>(served);
  return c;
}

class FlowResetNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NETNS_REQUIRE();
    auto topo = T::Create();
    ASSERT_TRUE(topo) << topo.error().message();
    topo_ = std::move(*topo);
    firewall_ = std::make_unique<FirewallManager>(runner_, T::kLanIf, T::kWanIf, T::kGatewayLanIP);
    flows_ = std::make_unique<FlowResettingFirewall>(*firewall_, runner_);
    together_ = std::make_unique<FlowResettingFirewall>(
        *firewall_, runner_, [this](const std::set<std::string>& sources, FlowNat nat) -> Result<size_t> {
          auto deleted = DeleteTrackedFlows(sources, nat);
          if (deleted) deleted_in_process_ += *deleted;
          return deleted;
        });
    auto init = topo_->gateway().Run([&] { return firewall_->Init(); });
    ASSERT_TRUE(init) << init.error().message();
  }

  void Allow() { ASSERT_TRUE(topo_->gateway().Run([&] { return flows_->AllowClient(T::kPhoneMAC, T::kPhoneIP); })); }
  void Block() { ASSERT_TRUE(topo_->gateway().Run([&] { return flows_->BlockClient(T::kPhoneMAC, T::kPhoneIP); })); }

  ProcessRunner runner_{std::nullopt};
  std::unique_ptr<HotspotTopology> topo_;
  std::unique_ptr<FirewallManager> firewall_;
  std::unique_ptr<FlowResettingFirewall> flows_;
  // As the server builds it: many phones' flows deleted in-process at once.
  std::unique_ptr<FlowResettingFirewall> together_;
  size_t deleted_in_process_ = 0;
};

TEST_F(FlowResetNetnsTest, PaymentEndsTheCapturedConnection) {
  // Unpaid: a connection to the WAN site is answered by the gateway.
  Connection c = Open(topo_->phone(), T::kWanIP, topo_->gateway(), T::kGatewayLanIP, 80);
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.client->Send("before"));
  EXPECT_EQ(c.server->Receive(), "before");

  Allow();
  // The kept-alive connection no longer reaches the portal: its next packet
  // goes to the WAN, which knows no such connection and resets it.
  ASSERT_TRUE(c.client->Send("after"));
  EXPECT_EQ(c.client->Receive(), "error: Connection reset by peer");
}

TEST_F(FlowResetNetnsTest, BlockingEndsTheConnectionToTheWan) {
  Allow();
  Connection c = Open(topo_->phone(), T::kWanIP, topo_->wan(), "0.0.0.0", 8080);
  ASSERT_TRUE(c.open());
  ASSERT_TRUE(c.server->Send("downloading"));
  EXPECT_EQ(c.client->Receive(), "downloading");

  Block();
  // The site's next bytes meet no forwarded flow at the gateway: the
  // connection is reset instead of reaching the phone.
  ASSERT_TRUE(c.server->Send("still downloading"));
  EXPECT_EQ(c.server->Receive(), "error: Connection reset by peer");
}

// Phones paying together have their captured connections ended in one go,
// in-process; a phone still unpaid (here a second address of the phone
// namespace) keeps its connection to the portal.
TEST_F(FlowResetNetnsTest, PhonesPayingTogetherEachLoseOnlyTheirOwnCapturedConnections) {
  constexpr char kUnpaidIP[] = "10.201.0.77";
  ASSERT_TRUE(topo_->phone().Exec("ip", {"addr", "add", std::string(kUnpaidIP) + "/24", "dev", T::kPhoneIf}));
  // Both captured to the portal's port on the gateway: one listener, two connections.
  auto listener = Listen(topo_->gateway(), T::kGatewayLanIP, 80);
  ASSERT_GE(listener->fd(), 0);
  const auto accept = [&](std::unique_ptr<Socket>& client, const std::string& from) {
    client = Connect(topo_->phone(), T::kWanIP, 80, from);
    return std::make_unique<Socket>(client->fd() >= 0 ? ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
  };
  std::unique_ptr<Socket> paid, unpaid;
  const auto paid_server = accept(paid, "");
  const auto unpaid_server = accept(unpaid, kUnpaidIP);
  ASSERT_GE(paid_server->fd(), 0);
  ASSERT_GE(unpaid_server->fd(), 0);
  for (const auto& [client, server] : {std::pair{paid.get(), paid_server.get()}, std::pair{unpaid.get(), unpaid_server.get()}}) {
    ASSERT_TRUE(client->Send("before"));
    ASSERT_EQ(server->Receive(), "before");
  }

  const std::vector<ClientAddress> paying = {{T::kPhoneMAC, T::kPhoneIP, {}}, {"02:51:4c:00:00:09", "10.201.0.9", {}}};
  ASSERT_TRUE(topo_->gateway().Run([&] { return together_->AllowClients(paying); }));
  EXPECT_EQ(deleted_in_process_, 1u) << "the paid phone's one captured flow, deleted without the conntrack program";
  ASSERT_TRUE(paid->Send("after"));
  EXPECT_EQ(paid->Receive(), "error: Connection reset by peer");
  ASSERT_TRUE(unpaid->Send("still here"));
  EXPECT_EQ(unpaid_server->Receive(), "still here") << "an unpaid phone's connection to the portal was ended";
}

}  // namespace
}  // namespace quenlark
