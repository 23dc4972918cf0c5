/*
 * Turns falling edges on the coin line into callback calls. Start picks a source, the character
 * device first and sysfs when that fails, and launches the detection thread; detectCoins waits on
 * the source with epoll, feeds edge times to a PulseCounter and delivers the coins it reports. The
 * source is shared without a lock, so it must be set before the thread starts and kept until the
 * thread has been joined. The mutex covers the callback, which may be replaced while detection
 * runs.
 */
#include "hardware/gpio_service.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "hardware/pulse_counter.h"

namespace quenlark {
namespace {

// Replaces a file's content, as sysfs attributes expect (one write).
Result<void> WriteText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is tried again, and a short one continues from done, so success means
    // the whole text was written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail("write " + path + ": " + ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail("close " + path + ": " + ErrnoText(errno));
  return {};
}

class SysfsValue final : public EdgeSource {
 public:
  explicit SysfsValue(int fd) : fd_(fd) {}
  ~SysfsValue() override { ::close(fd_); }
  int fd() const override { return fd_; }
  // sysfs signals an edge as priority data and re-arms it on the next read
  // from offset 0.
  uint32_t events() const override { return EPOLLPRI | EPOLLET; }
  void Discard() override { rewindAndRead(); }
  // The level itself does not matter: every edge counts, at the wake-up.
  Result<std::vector<EdgeTime>> TakeEdges(EdgeTime woke) override {
    // The read acknowledges the edge so that the next one can be signalled. One time is returned
    // per wake-up, so edges that arrive between two wake-ups count as one.
    rewindAndRead();
    return std::vector<EdgeTime>{woke};
  }

 private:
  void rewindAndRead() {
    char buf[2];
    ::lseek(fd_, 0, SEEK_SET);
    [[maybe_unused]] const ssize_t n = ::read(fd_, buf, sizeof buf);
  }

  int fd_;
};

class EpollFd {
 public:
  EpollFd() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~EpollFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EpollFd(const EpollFd&) = delete;
  EpollFd& operator=(const EpollFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<EdgeSource>> OpenSysfsValue(const std::string& value_path) {
  const int fd = ::open(value_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + value_path + ": " + ErrnoText(errno));
  return std::make_unique<SysfsValue>(fd);
}

GpioService::GpioService(GpioSettings settings, GpioEnvironment env, const Logger& log)
    : settings_(settings), env_(std::move(env)), log_(log) {}

GpioService::~GpioService() {
  if (detection_.joinable()) {
    detection_.request_stop();
    detection_.join();
  }
}

void GpioService::SetCoinCallback(CoinCallback callback) {
  MutexLock lock(mu_);
  onCoin_ = std::move(callback);
}

Result<void> GpioService::Start() {
  const int64_t pin = settings_.coinPin;
  // No lamp is wired on this product; the lamp pins are always "none".
  log_.Info("gpio: initializing pins", {{"coinPin", pin}, {"ledGreen", 0}, {"ledRed", 0}, {"ledBlue", 0}});
  auto line = requestCharDevLine();
  if (line) {
    source_ = std::move(*line);
  } else {
    // A failure on the character-device path ends up here as a logged reason, not as Start's
    // error; only a sysfs failure reaches the caller.
    log_.Info("gpio: coin input", {{"path", "sysfs"}, {"pin", pin}, {"reason", line.error().message()}});
    source_ = QL_TRY(openSysfsLine());
  }
  // Started last, since detectCoins uses source_ at once; a failed open returns above with no
  // thread running.
  detection_ = std::jthread([this](std::stop_token stop) { detectCoins(std::move(stop)); });
  log_.Info("gpio: started");
  return {};
}

Result<std::unique_ptr<EdgeSource>> GpioService::requestCharDevLine() {
  const int64_t pin = settings_.coinPin;
  // 0 or below is "not configured", never a line to claim on chip 0.
  if (pin <= 0) return Fail("no coin pin configured");
  if (!HasGpioCharDevice(env_.dev_root)) return Fail("no " + env_.dev_root + "/gpiochip*");
  const ChipLine where = QL_TRY(FindChipLine(env_.gpio_root, env_.dev_root, pin));
  // A line still exported through sysfs (an earlier run that used it) is
  // busy for the character device.
  std::error_code ec;
  if (std::filesystem::exists(env_.gpio_root + "/gpio" + std::to_string(pin), ec)) unexportPin(pin);
  auto source = QL_TRY(env_.request_line(where.chip_path, where.offset));
  log_.Info("gpio: coin input", {{"path", "chardev"},
                                 {"pin", pin},
                                 {"chip", where.chip_path},
                                 {"label", where.label},
                                 {"offset", where.offset}});
  return source;
}

Result<std::unique_ptr<EdgeSource>> GpioService::openSysfsLine() {
  const int64_t pin = settings_.coinPin;
  const std::string pin_text = std::to_string(pin);
  QL_CHECK_WRAP("export coin pin " + pin_text, exportPin(pin, "in"));
  // Set before the edge and value steps, so that a Stop after either of them failed still
  // unexports the pin.
  exported_ = true;
  QL_CHECK_WRAP("set edge coin pin " + pin_text, writeGPIO(pin, "edge", "falling"));
  const std::string value_path = env_.gpio_root + "/gpio" + pin_text + "/value";
  return QL_TRY_WRAP("open coin pin value", env_.open_value(value_path));
}

void GpioService::Stop() {
  if (detection_.joinable()) {
    detection_.request_stop();
    detection_.join();  // the task uses the source until it ends
  }
  // Closes the value file or releases the line before the pin is unexported.
  source_.reset();
  if (exported_ && settings_.coinPin > 0) unexportPin(settings_.coinPin);
  log_.Info("gpio: stopped");
}

Result<void> GpioService::exportPin(int64_t pin, const std::string& direction) {
  (void)WriteText(env_.gpio_root + "/export", std::to_string(pin));
  // Without the pause the direction write could find no gpio<N> directory yet and fail.
  std::this_thread::sleep_for(env_.export_settle);
  return writeGPIO(pin, "direction", direction);
}

void GpioService::unexportPin(int64_t pin) { (void)WriteText(env_.gpio_root + "/unexport", std::to_string(pin)); }

Result<void> GpioService::writeGPIO(int64_t pin, const std::string& attribute, const std::string& value) {
  const std::string path = env_.gpio_root + "/gpio" + std::to_string(pin) + "/" + attribute;
  QL_CHECK_WRAP("write " + path, WriteText(path, value));
  return {};
}

void GpioService::detectCoins(std::stop_token stop) {
  EpollFd epoll;
  if (epoll.get() < 0) {
    log_.Error("gpio: failed to create epoll", {{"error", ErrnoText(errno)}});
    return;
  }
  source_->Discard();  // clears the edge state left from before
  epoll_event want{};
  want.events = source_->events();
  want.data.fd = source_->fd();
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, source_->fd(), &want) != 0) {
    log_.Error("gpio: epoll_ctl failed", {{"error", ErrnoText(errno)}});
    return;
  }
  log_.Info("gpio: coin detection started", {{"pin", settings_.coinPin}});

  PulseCounter counter(settings_.pulsePerPeso, std::chrono::milliseconds(settings_.debounceMs), env_.coin_quiet);
  // Bounds both how long a stop request goes unnoticed while waiting and how late a finished coin
  // is seen: with the defaults, a coin is over after 300 ms of silence and the next wake-up comes
  // about 100 ms later at most.
  const int timeout_ms = static_cast<int>(env_.wait_timeout.count());
  while (!stop.stop_requested()) {
    epoll_event got{};
    const int n = ::epoll_wait(epoll.get(), &got, 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_.Error("gpio: epoll_wait failed", {{"error", ErrnoText(errno)}});
      return;
    }
    // One reading serves as the wake time for the edges and as the time Poll judges silence by.
    const auto now = env_.now();
    if (n > 0) {
      auto edges = source_->TakeEdges(now);
      if (!edges) {
        log_.Error("gpio: edge read failed", {{"error", edges.error().message()}});
        return;
      }
      for (const EdgeTime t : *edges) {
        if (counter.OnEdge(t)) log_.Debug("gpio: pulse detected", {{"count", counter.count()}});
      }
    }
    // Runs on timeouts too, because the silence that ends a coin produces no event. It follows the
    // edge loop so that edges just read are counted before silence is judged.
    for (const Coin& coin : counter.Poll(now)) {
      log_.Info("gpio: coin detected", {{"pulses", coin.pulses}, {"pesos", coin.pesos}});
      deliverCoin(coin.pesos);
    }
  }
}

void GpioService::deliverCoin(double pesos) {
  CoinCallback callback;
  {
    // Copied so the lock is free during the call: a slow callback does not hold up
    // SetCoinCallback, and one that calls it does not deadlock.
    MutexLock lock(mu_);
    callback = onCoin_;
  }
  // Calling an empty std::function throws, so without a callback the coin ends at its log line.
  if (callback) callback(pesos);
}

}  // namespace quenlark
