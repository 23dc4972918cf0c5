/*
 * Builds private network namespaces, wires them into a phone, gateway and WAN layout, and runs
 * small HTTP and bulk TCP exchanges across them. A namespace is held through a descriptor, and
 * code enters it by running on a fresh thread that joins it, so the caller's own thread never
 * changes namespace. A socket keeps the namespace it was made in, which is why servers and
 * transfers create sockets inside Run and then use them from ordinary threads. The layouts are
 * ordered lists of ip commands, where later steps need the links, addresses and states set by
 * earlier ones. Failures come back as results, except a failed entry into a namespace, which
 * aborts.
 */
#include "netns/topology.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace quenlark::testing {
namespace {

// Walks PATH one entry at a time. With "/usr/sbin:/bin" the first colon is at 9, so the first
// entry is characters 0 to 8 and the next search starts at 10; finding no further colon ends the
// loop after "/bin". Empty entries are skipped, and an unset PATH finds nothing.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

ino_t InodeOfFd(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Uses thread-self because setns and unshare move one thread only; /proc/self would show the
// namespace of the process's main thread.
ino_t InodeOfThreadNetns() {
  struct stat st{};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// Reads errno at the moment of the call, so callers build the message before close or another
// system call can overwrite it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// Only the exact text "true" counts; CI=1 is treated as not being in CI.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Tools are looked up before the probe because Create itself runs ip, and a missing program then
// gets a plain reason. The probe is a complete namespace that goes away when this function
// returns.
std::optional<std::string> NetnsUnavailable() {
  if (::geteuid() != 0) return "needs root";
  for (const char* tool : {"nft", "tc", "ip"}) {
    if (!OnPath(tool)) return std::string(tool) + " is not installed";
  }
  auto probe = Netns::Create("probe");
  if (!probe) return "cannot create a network namespace: " + probe.error().message();
  return std::nullopt;
}

Result<std::unique_ptr<Netns>> Netns::Create(std::string label) {
  int fd = -1;
  std::string error;
  // unshare moves only the calling thread, so a short-lived thread makes the
  // namespace and hands back a descriptor of it.
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = Errno("unshare(CLONE_NEWNET)");
      return;
    }
    // Must happen before this thread ends: the thread is the new namespace's only user, and
    // without an open descriptor the kernel would drop the namespace with it.
    fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = Errno("open /proc/thread-self/ns/net");
  });
  // The join also orders the thread's writes to fd and error before they are read below.
  maker.join();
  if (fd < 0) return Fail(label + ": " + error);
  // From here the object owns the descriptor, so the early return below closes it and releases the
  // namespace.
  std::unique_ptr<Netns> ns(new Netns(std::move(label), fd));
  // A new namespace starts with its loopback down, and local connections inside it would fail.
  auto lo = ns->Exec("ip", {"link", "set", "lo", "up"});
  if (!lo) return Fail(ns->label() + ": " + lo.error().message());
  return ns;
}

Netns::~Netns() { ::close(fd_); }

// Spells out the process id instead of "self" because another program opens this path, and "self"
// would then mean that program. The path is good only while this object is alive.
std::string Netns::path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

// Blocks until fn has finished, so fn may refer to the caller's locals. The thread is thrown away
// afterwards, which spares any switch back to the old namespace. An exception leaving fn would end
// the process, as it does on any std::thread.
void Netns::RunOnThread(const std::function<void()>& fn) {
  std::thread worker([&] {
    // Besides the return value of setns, the inode of the namespace the thread now sits in is
    // compared with that of the descriptor, as equal inodes mean the same namespace.
    if (::setns(fd_, CLONE_NEWNET) != 0 || InodeOfThreadNetns() != InodeOfFd(fd_)) {
      std::fprintf(stderr, "netns %s: cannot enter the namespace (%s); refusing to run in the host's\n",
                   label_.c_str(), std::strerror(errno));
      std::abort();
    }
    fn();
  });
  worker.join();
}

// A child process inherits the network namespace of the thread that starts it, so running the
// command from the worker thread is enough.
Result<std::string> Netns::Exec(const std::string& name, const Args& args) {
  return Run([&] { return RunCmd(name, args); });
}

// Makes the three namespaces first, then runs the ip steps in order and stops at the first
// failure. Whatever was built by then disappears with the namespaces as topo is destroyed.
Result<std::unique_ptr<HotspotTopology>> HotspotTopology::Create(LanLayout layout) {
  auto topo = std::unique_ptr<HotspotTopology>(new HotspotTopology());
  // Set before lan() is called below, since lan() picks the interface name from it.
  topo->layout_ = layout;
  auto phone = Netns::Create("phone");
  if (!phone) return std::unexpected(phone.error());
  auto gateway = Netns::Create("gateway");
  if (!gateway) return std::unexpected(gateway.error());
  auto wan = Netns::Create("wan");
  if (!wan) return std::unexpected(wan.error());
  topo->phone_ = std::move(*phone);
  topo->gateway_ = std::move(*gateway);
  topo->wan_ = std::move(*wan);

  struct Step {
    Netns* ns;
    Args args;
  };
  Netns* ph = topo->phone_.get();
  Netns* gw = topo->gateway_.get();
  Netns* up = topo->wan_.get();
  const std::string lan = topo->lan();
  // Each veth pair is created from the gateway with its far end placed directly in the other
  // namespace. A default route comes after the address and the "up" of its interface, because the
  // kernel rejects a next hop it cannot reach yet. With kVeth, lan equals kLanIf and is set up
  // twice, which changes nothing; with kBridge the two steps raise the port and the bridge.
  std::vector<Step> steps = {
      {gw, {"link", "add", kLanIf, "type", "veth", "peer", "name", kPhoneIf, "netns", ph->path()}},
      {gw, {"link", "add", kWanIf, "type", "veth", "peer", "name", kUpstreamIf, "netns", up->path()}},
      {ph, {"link", "set", kPhoneIf, "address", kPhoneMAC}},
      {ph, {"addr", "add", std::string(kPhoneIP) + "/24", "dev", kPhoneIf}},
      {ph, {"link", "set", kPhoneIf, "up"}},
      {ph, {"route", "add", "default", "via", kGatewayLanIP}},
      {gw, {"addr", "add", std::string(kGatewayLanIP) + "/24", "dev", lan}},
      {gw, {"addr", "add", std::string(kGatewayWanIP) + "/24", "dev", kWanIf}},
      {gw, {"link", "set", kLanIf, "up"}},
      {gw, {"link", "set", lan, "up"}},
      {gw, {"link", "set", kWanIf, "up"}},
      {gw, {"route", "add", "default", "via", kWanIP}},
      {up, {"addr", "add", std::string(kWanIP) + "/24", "dev", kUpstreamIf}},
      {up, {"addr", "add", std::string(kSiteIP1) + "/24", "dev", kUpstreamIf}},
      {up, {"addr", "add", std::string(kSiteIP2) + "/24", "dev", kUpstreamIf}},
      {up, {"addr", "add", std::string(kSiteIP3) + "/24", "dev", kUpstreamIf}},
      {up, {"link", "set", kUpstreamIf, "up"}},
  };
  if (layout == LanLayout::kBridge) {
    const Step bridge[] = {{gw, {"link", "add", kBridgeIf, "type", "bridge"}},
                           {gw, {"link", "set", kLanIf, "master", kBridgeIf}}};
    // Position 1 is right after the LAN veth is made: the port must exist before it can join the
    // bridge, and the bridge must exist before the later steps give it the gateway's address.
    steps.insert(steps.begin() + 1, std::begin(bridge), std::end(bridge));
  }
  for (const Step& step : steps) {
    auto done = step.ns->Exec("ip", step.args);
    if (!done) return Fail("topology (" + step.ns->label() + "): " + done.error().message());
  }
  return topo;
}

// Both layouts end with an interface "ql-ph<n>" inside the new namespace, and the shared steps
// then give it an address and a route. For n = 2 on a bridge, the phone holds ql-ph2 and the
// gateway holds its other end, ql-port2. The caller owns the returned namespace.
Result<std::unique_ptr<Netns>> HotspotTopology::AddPhone(int n, const std::string& mac, const std::string& ip) {
  auto made = Netns::Create("phone" + std::to_string(n));
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<Netns> phone = std::move(*made);
  const std::string dev = "ql-ph" + std::to_string(n);
  struct Step {
    Netns* ns;
    Args args;
  };
  std::vector<Step> steps;
  if (layout_ == LanLayout::kBridge) {
    const std::string port = "ql-port" + std::to_string(n);
    steps = {{gateway_.get(), {"link", "add", port, "type", "veth", "peer", "name", dev, "netns", phone->path()}},
             {gateway_.get(), {"link", "set", port, "master", kBridgeIf}},
             {gateway_.get(), {"link", "set", port, "up"}},
             {phone.get(), {"link", "set", dev, "address", mac}}};
  } else {
    // The macvlan has to be created beside its parent link in the first phone's namespace and is
    // then moved out. It still sends through kPhoneIf, so it depends on that link staying there.
    steps = {{phone_.get(),
              {"link", "add", "link", kPhoneIf, "name", dev, "address", mac, "type", "macvlan", "mode", "bridge"}},
             {phone_.get(), {"link", "set", dev, "netns", phone->path()}}};
  }
  // Same order as for the first phone: the route is accepted only once the address is set and the
  // link is up.
  const Step inside[] = {{phone.get(), {"addr", "add", ip + "/24", "dev", dev}},
                         {phone.get(), {"link", "set", dev, "up"}},
                         {phone.get(), {"route", "add", "default", "via", kGatewayLanIP}}};
  steps.insert(steps.end(), std::begin(inside), std::end(inside));
  for (const Step& step : steps) {
    auto done = step.ns->Exec("ip", step.args);
    if (!done) return Fail("add phone (" + step.ns->label() + "): " + done.error().message());
  }
  return phone;
}

Result<void> HotspotTopology::SetBridgeNetfilterCalls(bool on) {
  // /proc/sys shows the namespace of the thread that opens it.
  return gateway_->Run([&]() -> Result<void> {
    for (const char* family : {"iptables", "ip6tables"}) {
      const std::string path = std::string("/proc/sys/net/bridge/bridge-nf-call-") + family;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        // A missing file already means what was asked for when turning off, so it is no error;
        // when turning on, the message names the module.
        if (errno == ENOENT && !on) continue;  // no br_netfilter: the calls are off
        return Fail(Errno(errno == ENOENT ? path + " (br_netfilter is not loaded)" : path));
      }
      const bool written = ::write(fd, on ? "1" : "0", 1) == 1;
      // Built before close, which could change errno, and used only if the write failed.
      const std::string error = Errno("write " + path);
      ::close(fd);
      if (!written) return Fail(error);
    }
    return {};
  });
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Netns& ns, const std::string& address, int port,
                                                      std::string body) {
  // The socket belongs to the namespace it was made in, whichever thread serves it.
  const auto fd = ns.Run([&]() -> Result<int> {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Fail(Errno("socket"));
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
      const std::string error = Errno("listen " + address + ":" + std::to_string(port));
      ::close(s);
      return Fail(error);
    }
    return s;
  });
  if (!fd) return std::unexpected(fd.error());
  // The socket is already listening here, so a client that connects as soon as Start returns waits
  // in the backlog until the thread accepts it. The server takes over the descriptor.
  return std::unique_ptr<HttpServer>(new HttpServer(*fd, std::move(body)));
}

// The thread starts in the body, after every member it reads, stop_ included, has been
// initialised.
HttpServer::HttpServer(int fd, std::string body) : fd_(fd), body_(std::move(body)) {
  thread_ = std::thread([this] { Serve(); });
}

// The order matters: the flag is set first so the loop ends once awake, shutdown wakes a waiting
// poll, and the descriptor is closed only after the join, so Serve never uses a number that has
// been reused.
HttpServer::~HttpServer() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

// Serves one client at a time. The answer is built once, as body_ does not change while the thread
// runs.
void HttpServer::Serve() {
  const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stop_ regularly even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Read the request head (bounded), then answer and close.
    std::string request;
    char buf[1024];
    pollfd q{c, POLLIN, 0};
    // Ends at the blank line after the head, at 8192 bytes, after 2 seconds of silence, or when
    // the client closes. The size is tested before each read of up to 1024 bytes, so a request can
    // reach 8191 + 1024 = 9215 bytes. The answer is sent in each case.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 && ::poll(&q, 1, 2000) > 0) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }
}

std::string KindName(HttpOutcome::Kind kind) {
  switch (kind) {
    case HttpOutcome::Kind::kAnswered: return "answered";
    case HttpOutcome::Kind::kRefused: return "refused";
    case HttpOutcome::Kind::kNoAnswer: return "no answer";
    case HttpOutcome::Kind::kOtherError: return "other error";
  }
  return "?";
}

// The wait applies to the connect and then to each read separately, so a slow but steady answer
// may take longer in total.
HttpOutcome HttpGet(Netns& ns, const std::string& ip, int port, std::chrono::milliseconds wait) {
  return ns.Run([&] {
    HttpOutcome out;
    // Non-blocking, so that connect returns at once and poll can bound it by wait instead of the
    // kernel's much longer retry time.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      out.detail = Errno("socket");
      return out;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (rc == 0) {
        out.kind = HttpOutcome::Kind::kNoAnswer;
        ::close(s);
        return out;
      }
      // A socket becomes writable on failure as well as on success; SO_ERROR tells which. Copying
      // it to errno lets the branch below treat immediate and delayed failures alike: a reset
      // gives ECONNREFUSED, rc -1 and so kRefused.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      errno = err;
      rc = err == 0 ? 0 : -1;
    }
    if (rc != 0) {
      out.kind = errno == ECONNREFUSED ? HttpOutcome::Kind::kRefused : HttpOutcome::Kind::kOtherError;
      out.detail = Errno("connect " + ip + ":" + std::to_string(port));
      ::close(s);
      return out;
    }
    const std::string request = "GET / HTTP/1.0\r\nHost: " + ip + "\r\n\r\n";
    (void)!::write(s, request.data(), request.size());
    std::string response;
    char buf[2048];
    pollfd p{s, POLLIN, 0};
    // Reads until the server closes or stays silent for wait; Content-Length is not consulted.
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      const ssize_t n = ::read(s, buf, sizeof buf);
      if (n <= 0) break;
      response.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    const size_t head_end = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.0 200") || head_end == std::string::npos) {
      out.detail = "unexpected answer: " + response;
      const size_t at = response.find("\r\nLocation: ");
      // Accepts the header only inside the head, not in a body that happens to contain the same
      // text. The match is 12 characters long, line break and space included, so the value starts
      // at at + 12 and runs to the next line break.
      if (at != std::string::npos && at < head_end) {
        const size_t from = at + 12;
        out.location = response.substr(from, response.find("\r\n", from) - from);
      }
      return out;
    }
    out.kind = HttpOutcome::Kind::kAnswered;
    // Skips the four characters of the blank line that ends the head.
    out.body = response.substr(head_end + 4);
    return out;
  });
}

namespace {

// Closes its descriptor at the end of the scope, which covers the early returns of BulkKbps; -1
// means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Takes numeric IPv4 addresses only, without name lookup; port and address are stored in network
// byte order.
sockaddr_in SocketAddress(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The listening socket stays in the namespace after the thread that made it has ended. The caller
// must close it.
int ListenTcp(Netns& ns, const std::string& ip, int port, int backlog) {
  return ns.Run([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = SocketAddress(ip, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0) {
      const int err = errno;
      ::close(s);
      errno = err;
      return -1;
    }
    return s;
  });
}

// Connects, accepts, lets a writer thread fill the connection and measures on the calling thread
// at the receiving end, so only data that crossed the path counts.
BulkTransfer BulkKbps(Netns& phone, Netns& server, const std::string& server_ip, int port, BulkDirection direction,
                      std::chrono::milliseconds warm_up, std::chrono::milliseconds window) {
  using Clock = std::chrono::steady_clock;
  Fd listener, client;
  listener.fd = ListenTcp(server, server_ip, port, 1);
  if (listener.fd < 0) return {};
  client.fd = phone.Run([&] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
    const sockaddr_in a = SocketAddress(server_ip, port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  if (client.fd < 0) return {};
  Fd accepted;
  // The kernel completes the handshake from the backlog, so connecting first and accepting
  // afterwards on one thread does not deadlock. The accepted socket belongs to the listener's
  // namespace.
  accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted.fd < 0) return {};
  const int sender = direction == BulkDirection::kPhoneSends ? client.fd : accepted.fd;
  const int receiver = direction == BulkDirection::kPhoneSends ? accepted.fd : client.fd;
  // A path that stops delivering ends the read loop after 5 seconds instead of blocking the test.
  const timeval read_limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const std::string chunk(16 * 1024, 'x');
    // MSG_NOSIGNAL turns the shutdown below into a failed send, which ends the loop, where SIGPIPE
    // would kill the process.
    while (!stop && ::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  BulkTransfer out;
  char buffer[64 * 1024];
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first;  // counted bytes arrive after this read
  Clock::time_point last;
  int64_t counted = 0;
  for (;;) {
    const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.bytes += n;
    const Clock::time_point now = Clock::now();
    if (now - start < warm_up) continue;
    // The first read after the warm-up only starts the clock. Its bytes arrived before that
    // moment, and counting them would overstate the rate. They are still part of out.bytes.
    if (!first) {
      first = last = now;
      continue;
    }
    counted += n;
    last = now;
    if (now - *first >= window) break;
  }
  // The shutdown frees a writer blocked in send on a full buffer; without it the join could hang.
  stop = true;
  ::shutdown(sender, SHUT_RDWR);
  writer.join();
  // Divides by the time between the first and last reads, not by the nominal window: 375000 bytes
  // over 3 seconds give 1000 kbit/s. With fewer than two reads after the warm-up no time has
  // passed, and kbps keeps its -1.
  const double seconds = first ? std::chrono::duration<double>(last - *first).count() : 0;
  if (seconds > 0) out.kbps = counted * 8.0 / 1000.0 / seconds;
  return out;
}

// Lowers the largest segment the kernel hands to the device in one piece; only the error of ip is
// passed on, not its output.
Result<void> SendMtuFrames(Netns& ns, const std::string& dev) {
  auto small = ns.Exec("ip", {"link", "set", "dev", dev, "gso_max_size", "1500"});
  if (!small) return std::unexpected(small.error());
  return {};
}

// Follows one redirect at most, and the result then describes the second answer alone.
std::string BrowseWanSite(Netns& phone, const std::string& site_body) {
  HttpOutcome o = HttpGet(phone, HotspotTopology::kWanIP, 80, std::chrono::milliseconds(3000));
  // A portal that sends the phone to its own address: follow to that "/".
  constexpr std::string_view kHttp = "http://";
  if (o.location.starts_with(kHttp)) {
    const std::string host = o.location.substr(kHttp.size(), o.location.find('/', kHttp.size()) - kHttp.size());
    if (o.location.substr(kHttp.size() + host.size()).starts_with("/")) {
      o = HttpGet(phone, host, 80, std::chrono::milliseconds(3000));
    }
  }
  if (o.kind != HttpOutcome::Kind::kAnswered) return "no answer: " + KindName(o.kind);
  // Compared before the portal markers, so a site whose own body contains one is still reported as
  // "site".
  if (o.body == site_body) return "site";
  const bool portal = o.body.find("data-page=\"landing\"") != std::string::npos ||
                      o.body.find("data-page=\"status\"") != std::string::npos;
  return portal ? "portal" : "other";
}

// The DHCP range runs from .10 to .250, which keeps the gateway's .1 and the first phone's .2 out
// of the pool.
Json GatewayBinaryConfig(const std::string& name, const std::string& secret) {
  using T = HotspotTopology;
  return {
      {"machine", {{"name", name}, {"timezone", "Asia/Manila"}}},
      {"network",
       {{"mode", "bridge"},
        {"wan", {{"interface", T::kWanIf}, {"type", "dhcp"}, {"dns", "8.8.8.8"}}},
        {"lan",
         {{"interface", T::kLanIf},
          {"ip", T::kGatewayLanIP},
          {"netmask", "255.255.255.0"},
          {"dhcpStart", "10.201.0.10"},
          {"dhcpEnd", "10.201.0.250"}}}}},
      {"admin", {{"secret", secret}}},
  };
}

// Only builds the list and leaves this process's environment alone. PATH is read at the time of
// the call, so a change to it, such as the one TcWrapper::Install makes, has to come first. An
// empty path_first adds no colon, since an empty PATH entry would mean the current directory.
std::vector<std::string> GatewayBinaryEnv(const std::string& dir, const std::string& source_dir,
                                          const std::string& path_first) {
  const char* path = std::getenv("PATH");
  return {
      "QUENLARK_CONFIG=" + dir + "/config/quenlark.json",
      "QUENLARK_DB_DIR=" + dir + "/data",
      "QUENLARK_BASE_DIR=" + source_dir,
      "QUENLARK_NETWORK_SCRIPT=" + source_dir + "/packaging/network-setup.sh",
      "QUENLARK_NETSETUP_ROOT=" + dir + "/root",
      "QUENLARK_NETSETUP_SERVICES=0",
      "PATH=" + (path_first.empty() ? "" : path_first + ":") + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
  };
}

}  // namespace quenlark::testing
