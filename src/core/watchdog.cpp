/*
 * Tells the service manager that the process is ready and still well, as long as its probes pass.
 * Start hands the task two callbacks: one runs RunOnce and picks the next time, the other reports
 * stopping. RunOnce goes through the probes and keeps two flags, ready_ and failing_, which decide
 * the message sent, what is logged and how soon the next round comes. Two ready-made probes
 * follow: one fetches a local HTTP path, the other tests the age of a time stamp.
 */
#include "core/watchdog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenlark {

namespace {

// Before the server is ready, the probes are retried this often.
constexpr std::chrono::milliseconds kReadyRetry{200};

}  // namespace

Watchdog::Watchdog(const ServiceNotifier& notifier, std::vector<WatchdogProbe> probes,
                   std::chrono::steady_clock::duration interval, const Logger& log)
    : notifier_(notifier), probes_(std::move(probes)), interval_(interval), log_(log) {}

// Joins before the members go away, since the task's callbacks use `this`.
Watchdog::~Watchdog() { Join(); }

void Watchdog::Start(std::stop_token stop) {
  if (!notifier_.enabled()) return;
  task_.Start(
      stop, std::chrono::steady_clock::now(),
      [this]() -> std::optional<std::chrono::steady_clock::time_point> {
        RunOnce();
        // With a zero interval the readiness message is all that is wanted, so no next round is
        // given after it.
        if (ready_ && interval_ == std::chrono::steady_clock::duration::zero()) return std::nullopt;
        return std::chrono::steady_clock::now() + (ready_ ? interval_ : kReadyRetry);
      },
      [this] {
        // Stopping is reported only if READY=1 went out before.
        if (ready_) (void)notifier_.Notify("STOPPING=1");
      });
}

void Watchdog::Join() { task_.Stop(); }

// True means that the probes passed, even when the notification itself could not be sent.
bool Watchdog::RunOnce() {
  for (const WatchdogProbe& probe : probes_) {
    auto passed = probe.check();
    if (passed) continue;
    // Before readiness the server is still starting: not a failure to report.
    if (ready_ && !failing_) {
      log_.Warn("watchdog: check failed, not notifying", {{"check", probe.name}, {"error", passed.error().message()}});
    }
    // Stays false before readiness, so the first success does not log that checks pass "again".
    failing_ = ready_;
    return false;
  }
  if (failing_) log_.Info("watchdog: checks pass again");
  failing_ = false;
  // ready_ is set only after a successful send, so a failed READY=1 is tried again in the next
  // passing round, not replaced by WATCHDOG=1.
  const bool first = !ready_;
  if (auto sent = notifier_.Notify(first ? "READY=1" : "WATCHDOG=1"); !sent) {
    log_.Repeated(LogLevel::kWarn, "watchdog: notify failed", {{"error", sent.error().message()}});
    return true;
  }
  ready_ = true;
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; an error text otherwise.
Result<void> WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Worked out anew on each turn, so interrupted waits do not stretch the deadline; less than 1
    // ms left truncates to 0 and counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("timed out");
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // An error or hang-up on the socket also ends the wait here; the caller's next socket call
    // finds out which.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail(std::strerror(errno));
  }
}

Result<void> HttpGet(unsigned short port, const std::string& path, std::chrono::milliseconds timeout) {
  // One deadline covers connect, send and answer; the socket is non-blocking so that the waiting
  // happens in poll, under that deadline.
  const auto deadline = Clock::now() + timeout;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fail(std::string("connect: ") + std::strerror(errno));
    QL_CHECK_WRAP("connect", WaitFor(fd, POLLOUT, deadline));
    // Writable means only that the connect has ended; SO_ERROR says whether it worked.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return Fail(std::string("connect: ") + std::strerror(error));
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which by default ends
    // the process. A short send goes on from `sent`.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Fail(std::string("send: ") + std::strerror(errno));
    } else {
      QL_CHECK_WRAP("send", WaitFor(fd, POLLOUT, deadline));
    }
  }
  // The status line is all that is needed: "HTTP/1.1 200 ...".
  std::string answer;
  char buffer[256];
  // The status line may arrive in pieces, so they are joined until its line end shows up.
  while (answer.find("\r\n") == std::string::npos) {
    QL_CHECK_WRAP("answer", WaitFor(fd, POLLIN, deadline));
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return Fail("connection closed before an answer");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(std::string("recv: ") + std::strerror(errno));
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  const std::string status = answer.substr(0, answer.find("\r\n"));
  if (!status.starts_with("HTTP/1.1 200")) return Fail("answered " + status);
  return {};
}

}  // namespace

std::function<Result<void>()> ProbeHttpGet(unsigned short port, std::string path,
                                           std::chrono::milliseconds timeout) {
  return [port, path = std::move(path), timeout]() -> Result<void> {
    if (auto got = HttpGet(port, path, timeout); !got) return Wrap("GET " + path, got.error());
    return {};
  };
}

std::function<Result<void>()> ProbeRecent(std::function<Clock::time_point()> last, Clock::duration limit) {
  return [last = std::move(last), limit]() -> Result<void> {
    // `last` is called at each check, not when the probe is made; an age equal to the limit still
    // passes.
    const auto age = Clock::now() - last();
    if (age <= limit) return {};
    return Fail("last seen " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
                " s ago");
  };
}

}  // namespace quenlark
