// Crowds against the real binary: bursts of connections from one phone and
// from many, opened back to back without waiting for the server, with the
// server under a small descriptor limit as on a board. Whatever the crowd
// does, each address keeps to its cap, the whole to the listener's, the
// admin app and the watchdog's own check still answer from this machine, and
// the memory a flood took goes back once it is over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process/process_fixture.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace quenlark::process_testing {
namespace {

using quenlark::testing::Loopback;
using quenlark::testing::TempDir;
using namespace std::chrono_literals;

// A board's usual descriptor limit.
constexpr unsigned kServerDescriptors = 1024;
constexpr size_t kPerAddressCap = 32;

// The test itself holds thousands of client sockets.
void RaiseOwnDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_max, 8192u) << "the test needs 8192 descriptors of its own";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
}

// Opens `count` connections from `source` one right after the other, each
// sending `first_bytes` (if any) and never reading; the connected sockets.
std::vector<int> Burst(const std::string& source, size_t count, std::string_view first_bytes = "") {
  std::vector<int> fds;
  const sockaddr_in from = Loopback(source, 0);
  const sockaddr_in to = Loopback("127.0.0.1", kPort);
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      continue;
    }
    if (!first_bytes.empty()) (void)::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

// The LAN as many phones: 127.0.1.1, 127.0.1.2, ...
std::vector<std::string> PhoneAddresses(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= count; ++i) out.push_back("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250 + 1));
  return out;
}

// Every address bursts at once, a thread per address: the connections of
// each address, by address.
std::map<std::string, std::vector<int>> CrowdBurst(const std::vector<std::string>& sources, size_t each,
                                                   std::string_view first_bytes = "") {
  std::vector<std::vector<int>> opened(sources.size());
  std::vector<std::thread> phones;
  for (size_t i = 0; i < sources.size(); ++i) {
    phones.emplace_back([&, i] { opened[i] = Burst(sources[i], each, first_bytes); });
  }
  for (auto& t : phones) t.join();
  std::map<std::string, std::vector<int>> by_source;
  for (size_t i = 0; i < sources.size(); ++i) by_source[sources[i]] = std::move(opened[i]);
  return by_source;
}

void CloseAll(std::map<std::string, std::vector<int>>& crowd) {
  for (auto& [source, fds] : crowd) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
  }
}

// Whether the server still holds the connection: neither its end of the
// stream nor a reset has arrived.
bool StillOpen(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) == 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

size_t CountOpen(const std::vector<int>& fds) { return std::ranges::count_if(fds, StillOpen); }

size_t CountOpen(const std::map<std::string, std::vector<int>>& crowd) {
  size_t n = 0;
  for (const auto& [source, fds] : crowd) n += CountOpen(fds);
  return n;
}

size_t DescriptorsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits until the server has taken every pending connection and the counts
// hold still (at most ten seconds: a hung server, not a slow one).
void Settle(pid_t pid, const std::function<size_t()>& open_count) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  size_t last = SIZE_MAX, last_fds = SIZE_MAX;
  int steady = 0;
  while (steady < 5 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
    const size_t now = open_count(), fds = DescriptorsOf(pid);
    steady = now == last && fds == last_fds ? steady + 1 : 0;
    last = now;
    last_fds = fds;
  }
}

// GET /api/health from `source` as the watchdog asks it: the status, or 0
// when no answer came within the watchdog's five seconds.
int Health(const std::string& source = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const timeval wait{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const sockaddr_in from = Loopback(source, 0);
  const sockaddr_in to = Loopback("127.0.0.1", kPort);
  std::string answer;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    const std::string_view req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

class CrowdTest : public ::testing::Test {
 protected:
  void SetUp() override { RaiseOwnDescriptorLimit(); }

  // The server under the board's descriptor limit, answering.
  std::unique_ptr<Child> StartServer(unsigned descriptors) {
    auto child = std::make_unique<Child>(dir_, dir_.Write("config/quenlark.json", R"({"admin": {"secret": "s3cret"}})"),
                                         std::vector<std::string>{}, descriptors);
    EXPECT_TRUE(WaitListening(*child)) << TempDir::Read(dir_.Path("stderr.log"));
    EXPECT_EQ(Health(), 200);
    return child;
  }

  // The test fails with the server's complaints when it died.
  void ExpectAlive(Child& child) {
    EXPECT_TRUE(child.Running()) << TempDir::Read(dir_.Path("stderr.log")).substr(0, 4000);
  }

  TempDir dir_;
};

// One phone opens 1,100 connections back to back, more than the server has
// descriptors: it keeps exactly its 32, the server's descriptors stay near
// where they were, and the admin app answers during the burst and after.
TEST_F(CrowdTest, OnePhonesBurstKeepsToItsCapAndTheAdminAppAnswers) {
  auto child = StartServer(kServerDescriptors);
  const size_t before = DescriptorsOf(child->pid());
  const int64_t rss_before = MemoryKb(child->pid(), "VmRSS:");
  std::atomic<bool> bursting{true};
  std::atomic<size_t> most{before};
  std::thread watch([&] {
    while (bursting) {
      most = std::max<size_t>(most, DescriptorsOf(child->pid()));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<int> burst = Burst("127.0.0.2", 1100);
  EXPECT_EQ(Health(), 200) << "the admin app answers while the phone's connections are open";
  Settle(child->pid(), [&] { return CountOpen(burst); });
  bursting = false;
  watch.join();
  const size_t after = DescriptorsOf(child->pid());
  std::printf("one phone, %zu connections: server descriptors %zu before, %zu most, %zu after; %zu left open; "
              "RSS %lld kB before, %lld kB after\n",
              burst.size(), before, most.load(), after, CountOpen(burst), static_cast<long long>(rss_before),
              static_cast<long long>(MemoryKb(child->pid(), "VmRSS:")));
  EXPECT_GT(burst.size(), kServerDescriptors) << "the burst must outnumber the server's descriptors";
  EXPECT_EQ(CountOpen(burst), kPerAddressCap) << "the phone keeps its newest 32";
  EXPECT_LE(after, before + kPerAddressCap + 2);
  EXPECT_EQ(Health(), 200);
  for (const int fd : burst) ::close(fd);
  ExpectAlive(*child);
}

// Eighty phones burst 20 connections each at once (1,600 in all, more than
// the server's descriptors): no address holds more than its cap, the
// listener holds at most a third of the descriptors, and the admin app
// answers during the crowd and after.
TEST_F(CrowdTest, ManyPhonesBurstingTogetherLeaveTheAdminAppAnswering) {
  auto child = StartServer(kServerDescriptors);
  const size_t before = DescriptorsOf(child->pid());
  const int64_t rss_before = MemoryKb(child->pid(), "VmRSS:");
  auto crowd = CrowdBurst(PhoneAddresses(80), 20);
  EXPECT_EQ(Health(), 200) << "the admin app answers while the crowd's connections are open";
  Settle(child->pid(), [&] { return CountOpen(crowd); });
  size_t opened = 0, most_from_one = 0;
  for (const auto& [source, fds] : crowd) {
    opened += fds.size();
    most_from_one = std::max(most_from_one, CountOpen(fds));
  }
  const size_t held = CountOpen(crowd), after = DescriptorsOf(child->pid());
  std::printf("80 phones, %zu connections: server descriptors %zu before, %zu after; %zu held, at most %zu from one; "
              "RSS %lld kB before, %lld kB after\n",
              opened, before, after, held, most_from_one, static_cast<long long>(rss_before),
              static_cast<long long>(MemoryKb(child->pid(), "VmRSS:")));
  EXPECT_GT(opened, kServerDescriptors);
  EXPECT_LE(most_from_one, kPerAddressCap);
  EXPECT_LE(held, kServerDescriptors / 3) << "a listener's share of the descriptors";
  EXPECT_LT(after, kServerDescriptors - 128) << "room is left for the database, commands and the other listener";
  EXPECT_EQ(Health(), 200);
  CloseAll(crowd);
  ExpectAlive(*child);
}

// The LAN fills the listener with requests it never finishes (every
// connection busy, none to close for room): a new phone is turned away at
// once, yet the watchdog's check from this machine is still answered.
TEST_F(CrowdTest, BusyConnectionsFromTheLanLeaveRoomForTheWatchdogsCheck) {
  auto child = StartServer(kServerDescriptors);
  auto crowd = CrowdBurst(PhoneAddresses(80), 5, "GET /api/health HTTP/1.1\r\n");
  Settle(child->pid(), [&] { return CountOpen(crowd); });
  const size_t held = CountOpen(crowd);
  std::printf("80 phones with half-sent requests: %zu held, server descriptors %zu\n", held,
              DescriptorsOf(child->pid()));
  ASSERT_LT(held, 400u) << "the crowd must reach the listener's cap";
  std::vector<int> late = Burst("127.0.3.1", 1);
  ASSERT_EQ(late.size(), 1u);
  Settle(child->pid(), [&] { return CountOpen(late); });
  EXPECT_EQ(CountOpen(late), 0u) << "every connection is busy: a new phone's is closed";
  EXPECT_EQ(Health(), 200) << "the watchdog's check is answered";
  EXPECT_EQ(Health(), 200);
  ::close(late[0]);
  CloseAll(crowd);
  ExpectAlive(*child);
}

// 6,000 connections from 80 addresses, each sending a request and never
// reading the answer, then all closed: within half a minute the server's
// resident memory is back near what it was before the flood. What stays is
// the I/O layer's record of each socket it held at once (it keeps them for
// reuse) and the heap pages those records share.
TEST_F(CrowdTest, MemoryAFloodTookIsGivenBack) {
  auto child = StartServer(0);
  const pid_t pid = child->pid();
  // Warm: the first answers allocate what every later one reuses.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Health(), 200);
  const int64_t before = MemoryKb(pid, "VmRSS:");
  auto crowd = CrowdBurst(PhoneAddresses(80), 75, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  Settle(pid, [&] { return CountOpen(crowd); });
  const int64_t flooded = MemoryKb(pid, "VmRSS:");
  const size_t held = CountOpen(crowd);
  CloseAll(crowd);
  int64_t now = MemoryKb(pid, "VmRSS:");
  const auto flood_over = std::chrono::steady_clock::now();
  constexpr int64_t kKeptKb = 6 * 1024;
  while (now > before + kKeptKb && std::chrono::steady_clock::now() - flood_over < 30s) {
    std::this_thread::sleep_for(250ms);
    now = MemoryKb(pid, "VmRSS:");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flood_over);
  std::printf("flood of 6000 from 80 addresses (%zu held): RSS %lld kB before, %lld kB flooded, %lld kB %lld ms after\n",
              held, static_cast<long long>(before), static_cast<long long>(flooded), static_cast<long long>(now),
              static_cast<long long>(took.count()));
  EXPECT_GT(flooded, before) << "the flood must have taken memory for the test to mean anything";
  EXPECT_LE(now, before + kKeptKb) << "kB, 30 s after the flood";
  EXPECT_EQ(Health(), 200);
  ExpectAlive(*child);
}

}  // namespace
}  // namespace quenlark::process_testing
