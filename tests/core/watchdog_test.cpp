// The service manager's notifications and the watchdog, with a real
// datagram socket standing in for the service manager and a real loopback
// listener for the HTTP check.
#include "core/watchdog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/service_notify.h"
#include "support/log_capture.h"
#include "support/notify_listener.h"
#include "support/temp_dir.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;
using quenlark::testing::LogCapture;
using quenlark::testing::NotifyListener;
using quenlark::testing::TempDir;

constexpr auto kWait = 5s;  // only bounds a wait for something that must come

TEST(ServiceNotifierTest, SendsToPathAndAbstractSockets) {
  TempDir dir;
  // A leading @ stands for the zero byte of a Linux abstract socket, which has no file. The
  // process id keeps test runs at the same time from claiming the same name.
  for (const std::string& address : {dir.Path("notify"), "@quenlark-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    NotifyListener manager(address);
    ASSERT_TRUE(ServiceNotifier(address).Notify("READY=1"));
    EXPECT_EQ(manager.Receive(kWait), "READY=1");
  }
}

TEST(ServiceNotifierTest, OffWithoutAnAddressAndFailsWithoutAListener) {
  EXPECT_FALSE(ServiceNotifier("").enabled());
  // Without an address Notify succeeds and sends nothing, so callers need not ask enabled() first.
  EXPECT_TRUE(ServiceNotifier("").Notify("READY=1"));
  TempDir dir;
  auto sent = ServiceNotifier(dir.Path("nobody-listens")).Notify("READY=1");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("nobody-listens"), std::string::npos);
}

// The interval is given in microseconds, so 30000000 is 30 s. A value counts only if it is a whole
// positive number, which rules out "30s", "0" and the empty string, and if the process id is
// absent or our own.
TEST(ServiceNotifierTest, WatchdogIntervalFromEnvironment) {
  const std::string own = std::to_string(::getpid());
  struct Case {
    const char* usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"30000000", std::nullopt, 30s},
      {"30000000", own, 30s},
      {"30000000", "1", std::nullopt},  // meant for another process
      {"0", std::nullopt, std::nullopt},
      {"30s", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid.value_or("(unset)"));
    // Each case sets or clears both variables, so nothing carries over from the case before.
    c.usec ? ::setenv("WATCHDOG_USEC", c.usec, 1) : ::unsetenv("WATCHDOG_USEC");
    c.pid ? ::setenv("WATCHDOG_PID", c.pid->c_str(), 1) : ::unsetenv("WATCHDOG_PID");
    EXPECT_EQ(WatchdogIntervalFromEnv(), c.want);
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

// A probe whose outcome the test sets.
struct Switch {
  // Atomic because a started Watchdog runs the probe on its own thread while the test reads or
  // changes these fields.
  std::atomic<bool> healthy{true};
  std::atomic<int> runs{0};
  std::function<Result<void>()> Probe() {
    // The probe keeps a pointer to this Switch, so the Switch must outlive the Watchdog; the tests
    // declare it first for that reason.
    return [this]() -> Result<void> {
      ++runs;
      if (healthy) return {};
      return Fail("stuck on purpose");
    };
  }
};

class WatchdogTest : public ::testing::Test {
 protected:
  // The order of these members matters: the listener needs the directory for its socket, and the
  // notifier needs the listener's address. Destruction runs the other way round.
  TempDir dir_;
  NotifyListener manager_{dir_.Path("notify")};
  ServiceNotifier notifier_{manager_.Address()};
  LogCapture logs_;
};

TEST_F(WatchdogTest, ReadyOnceEveryCheckPassesThenPingsOnlyWhileAllPass) {
  Switch first, second;
  second.healthy = false;
  // The thread is not started here. RunOnce is called by hand, so the one-hour interval plays no
  // part and each step is deterministic.
  Watchdog dog(notifier_, {{"first", first.Probe()}, {"second", second.Probe()}}, 1h, DefaultLog());

  // Still starting: no notification, and nothing logged.
  EXPECT_FALSE(dog.RunOnce());
  // No waiting is needed to prove silence: RunOnce has returned, so anything it sent would already
  // be queued.
  EXPECT_EQ(manager_.Receive(0ms), std::nullopt);
  EXPECT_FALSE(logs_.Contains("watchdog"));

  second.healthy = true;
  EXPECT_TRUE(dog.RunOnce());
  EXPECT_EQ(manager_.Receive(kWait), "READY=1");
  // The first full pass announces readiness and later ones ping, so READY=1 is not repeated.
  EXPECT_TRUE(dog.RunOnce());
  EXPECT_EQ(manager_.Receive(kWait), "WATCHDOG=1");

  // A failure streak: no ping, one line naming the check and its error.
  second.healthy = false;
  EXPECT_FALSE(dog.RunOnce());
  // The second failure in a row must add no log line, hence the count of 1 below.
  EXPECT_FALSE(dog.RunOnce());
  EXPECT_EQ(manager_.Receive(0ms), std::nullopt);
  int failures = 0;
  // Each comparison adds 1 for a line with the message and 0 otherwise.
  for (const auto& line : logs_.Lines()) failures += line.find("watchdog: check failed") != std::string::npos;
  EXPECT_EQ(failures, 1) << logs_.All();
  EXPECT_TRUE(logs_.Has({"check=second", "stuck on purpose"})) << logs_.All();

  second.healthy = true;
  EXPECT_TRUE(dog.RunOnce());
  EXPECT_EQ(manager_.Receive(kWait), "WATCHDOG=1");
  // Recovery is logged once the streak ends, and the ping resumes in the same round.
  EXPECT_TRUE(logs_.Contains("watchdog: checks pass again"));
}

TEST_F(WatchdogTest, ThreadPingsEachIntervalAndSaysStoppingAtTheEnd) {
  Switch check;
  Watchdog dog(notifier_, {{"check", check.Probe()}}, 10ms, DefaultLog());
  std::stop_source stop;
  dog.Start(stop.get_token());
  EXPECT_EQ(manager_.Receive(kWait), "READY=1");
  EXPECT_EQ(manager_.Receive(kWait), "WATCHDOG=1");
  EXPECT_EQ(manager_.Receive(kWait), "WATCHDOG=1");
  stop.request_stop();
  dog.Join();
  // WaitFor is used in place of Receive because more pings may be queued ahead of the final
  // message.
  EXPECT_TRUE(manager_.WaitFor("STOPPING=1", kWait));
}

TEST_F(WatchdogTest, DoesNothingWithoutAServiceManager) {
  Switch check;
  const ServiceNotifier off("");
  Watchdog dog(off, {{"check", check.Probe()}}, 10ms, DefaultLog());
  std::stop_source stop;
  dog.Start(stop.get_token());
  stop.request_stop();
  dog.Join();
  // Read after Join, so a late run cannot be missed: with notifications off the checks are not run
  // at all.
  EXPECT_EQ(check.runs, 0);
}

// A loopback listener that answers each connection with `answer` (or not at
// all when it is empty), on a thread.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, which lets the kernel pick a free one; getsockname then reads
    // it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns, even if accept has not been reached.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      // Taken when Finish shuts the socket down before a client has come, which makes the blocked
      // accept fail.
      if (conn < 0) return;
      char buffer[1024];
      // recv returns -1 on an error; it is raised to 0 so that it does not turn into a huge
      // length.
      request_.assign(buffer, static_cast<size_t>(std::max<ssize_t>(::recv(conn, buffer, sizeof buffer, 0), 0)));
      // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
      // SIGPIPE.
      if (!answer_.empty()) (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      // Held open until the prober gives up, for the silent case.
      (void)::recv(conn, buffer, sizeof buffer, 0);
      ::close(conn);
    });
  }
  ~OneShotServer() {
    // The thread is joined before the descriptor is closed, so accept cannot run on a number that
    // has been reused.
    Finish();
    ::close(fd_);
  }
  // Stops listening and waits for the connection in hand to end.
  void Finish() {
    ::shutdown(fd_, SHUT_RDWR);
    // Finish may run twice, once from a test and once from the destructor; the second time there
    // is nothing left to join.
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return port_; }
  // Written by the thread, so read it only after Finish, whose join makes the write visible.
  const std::string& request() const { return request_; }

 private:
  std::string answer_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(ProbeHttpGetTest, PassesOnlyOnAnOkStatusInTime) {
  struct Case {
    std::string answer;
    std::string error;  // empty: passes
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "answered HTTP/1.1 503 Service Unavailable"},
      {"", "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    OneShotServer server(c.answer);
    // ProbeHttpGet only builds the check; the trailing call runs it. The silent server holds the
    // connection open, so that case ends through the 300 ms limit.
    auto result = ProbeHttpGet(server.port(), "/api/health", 300ms)();
    EXPECT_EQ(result.has_value(), c.error.empty()) << (result ? "" : result.error().message());
    if (!result) {
      EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
    }
  }
}

TEST(ProbeHttpGetTest, SendsAGetForThePathAndFailsWhenNothingListens) {
  OneShotServer server("HTTP/1.1 200 OK\r\n\r\n");
  const unsigned short port = server.port();
  ASSERT_TRUE(ProbeHttpGet(port, "/api/health", 2s)());
  // Joins the thread, which makes request() readable, and ends listening, so the next connection
  // to this port is refused.
  server.Finish();
  EXPECT_TRUE(server.request().starts_with("GET /api/health HTTP/1.1\r\n")) << server.request();
  // The same port with its listener gone.
  auto refused = ProbeHttpGet(port, "/api/health", 2s)();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connect"), std::string::npos) << refused.error().message();
}

TEST(ProbeRecentTest, FailsOnceTheLastBeatIsTooOld) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(ProbeRecent([now] { return now; }, 15s)());
  auto stale = ProbeRecent([now] { return now - 20s; }, 15s)();
  ASSERT_FALSE(stale);
  // The age is at least 20 s and grows with any delay before the check, so only the leading digit
  // is matched: 20 to 29 s all pass.
  EXPECT_NE(stale.error().message().find("last seen 2"), std::string::npos) << stale.error().message();
}

}  // namespace
}  // namespace quenlark
