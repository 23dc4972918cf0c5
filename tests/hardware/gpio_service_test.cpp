#include "hardware/gpio_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <mutex>
#include <vector>

#include "gpio_fakes.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::ExpectFields;
using testing::FakeClock;
using testing::FakeSysfs;
using testing::TriggeredEdges;

constexpr int64_t kPin = 17;

GpioEnvironment EnvFor(const FakeSysfs& sysfs) {
  GpioEnvironment env;
  env.gpio_root = sysfs.root();
  env.dev_root = sysfs.dev_root();
  env.export_settle = std::chrono::milliseconds(0);
  env.request_line = [](const std::string&, int64_t) -> Result<std::unique_ptr<EdgeSource>> {
    ADD_FAILURE() << "no character device to request a line from";
    return Fail("unexpected");
  };
  return env;
}

TEST(GpioService, StartPreparesThePinAndStopReleasesIt) {
  FakeSysfs sysfs(kPin);
  LogCapture log{LogCapture::Source::kOwnLoggerOnly};
  GpioService service(GpioSettings{kPin, 1, 50}, EnvFor(sysfs), log.logger());

  ASSERT_TRUE(service.Start());
  EXPECT_EQ(sysfs.Read("export"), "17");
  EXPECT_EQ(sysfs.Read("gpio17/direction"), "in");
  EXPECT_EQ(sysfs.Read("gpio17/edge"), "falling");
  const auto init = log.RecordsOf("gpio: initializing pins");
  ASSERT_EQ(init.size(), 1u);
  ExpectFields(init[0], {{"coinPin", 17}, {"ledGreen", 0}, {"ledRed", 0}, {"ledBlue", 0}});
  EXPECT_EQ(log.RecordsOf("gpio: started").size(), 1u);
  // A regular file cannot be watched for priority events: the detection
  // task reports it and ends, the service itself stays up.
  const auto refused = log.WaitFor("gpio: epoll_ctl failed");
  ASSERT_TRUE(refused);
  ExpectFields(*refused, {{"level", "ERROR"}, {"error", "Operation not permitted"}});

  service.Stop();
  EXPECT_EQ(sysfs.Read("unexport"), "17");
  EXPECT_EQ(log.RecordsOf("gpio: stopped").size(), 1u);
}

TEST(GpioService, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(const FakeSysfs&)> break_tree;
    std::string want;  // with <root> for the GPIO root
  };
  const std::vector<Case> cases = {
      {"not exported",
       [](const FakeSysfs& s) { std::filesystem::remove_all(s.dir().path() / "gpio/gpio17"); },
       "export coin pin 17: write <root>/gpio17/direction: open <root>/gpio17/direction: No such file or directory"},
      {"edge refused",
       [](const FakeSysfs& s) {
         std::filesystem::remove(s.dir().path() / "gpio/gpio17/edge");
         std::filesystem::create_directory(s.dir().path() / "gpio/gpio17/edge");
       },
       "set edge coin pin 17: write <root>/gpio17/edge: open <root>/gpio17/edge: Is a directory"},
      {"no value file",
       [](const FakeSysfs& s) { std::filesystem::remove(s.dir().path() / "gpio/gpio17/value"); },
       "open coin pin value: open <root>/gpio17/value: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs sysfs(kPin);
    c.break_tree(sysfs);
    LogCapture log{LogCapture::Source::kOwnLoggerOnly};
    GpioService service(GpioSettings{kPin, 1, 50}, EnvFor(sysfs), log.logger());
    auto started = service.Start();
    ASSERT_FALSE(started);
    std::string want = c.want;
    for (size_t at; (at = want.find("<root>")) != std::string::npos;) want.replace(at, 6, sysfs.root());
    EXPECT_EQ(started.error().message(), want);
    EXPECT_TRUE(log.RecordsOf("gpio: started").empty());
  }
}

TEST(GpioService, AnExportThatFailsIsNotAnError) {
  // Already exported pins make the kernel refuse the export write.
  FakeSysfs sysfs(kPin);
  std::filesystem::create_directory(sysfs.dir().path() / "gpio/export");
  LogCapture log{LogCapture::Source::kOwnLoggerOnly};
  GpioService service(GpioSettings{kPin, 1, 50}, EnvFor(sysfs), log.logger());
  ASSERT_TRUE(service.exportPin(kPin, "in"));
  EXPECT_EQ(sysfs.Read("gpio17/direction"), "in");
}

// Which way to the coin line Start takes, and why: the one "gpio: coin
// input" line says it, and only the sysfs way exports the pin.
TEST(GpioService, CharacterDeviceOrSysfs) {
  struct Case {
    std::string name;
    std::function<void(FakeSysfs&)> board;
    std::optional<std::string> refuse;  // the line request's failure
    std::string want_path;
    std::string want_reason;  // sysfs only; <root> and <dev> stand for the roots
  };
  const auto main_and_r = [](FakeSysfs& s) {
    s.AddChip(0, 16, "1c20800.pinctrl", 0);
    s.AddChip(16, 8, "1f02c00.pinctrl", 1);
  };
  const std::vector<Case> cases = {
      {"no character device", [](FakeSysfs&) {}, std::nullopt, "sysfs", "no <dev>/gpiochip*"},
      {"the pin's chip", main_and_r, std::nullopt, "chardev", ""},
      {"no chip holds the pin", [](FakeSysfs& s) { s.AddChip(0, 16, "1c20800.pinctrl", 0); }, std::nullopt,
       "sysfs", "gpio 17: no GPIO chip holds it"},
      {"library missing", main_and_r, "load libgpiod.so.2: libgpiod.so.2: cannot open shared object file", "sysfs",
       "load libgpiod.so.2: libgpiod.so.2: cannot open shared object file"},
      {"line busy", main_and_r, "line 1 of <dev>/gpiochip1: Device or resource busy", "sysfs",
       "line 1 of <dev>/gpiochip1: Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs sysfs(kPin);
    c.board(sysfs);
    const auto fill = [&](std::string text) {
      for (const auto& [token, value] : {std::pair{"<root>", sysfs.root()}, std::pair{"<dev>", sysfs.dev_root()}}) {
        for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, std::strlen(token), value);
      }
      return text;
    };
    LogCapture log{LogCapture::Source::kOwnLoggerOnly};
    TriggeredEdges edges;
    GpioEnvironment env = EnvFor(sysfs);
    env.open_value = edges.Opener();
    env.request_line = edges.Requester(c.refuse ? std::optional(fill(*c.refuse)) : std::nullopt);
    GpioService service(GpioSettings{kPin, 1, 50}, env, log.logger());
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(log.WaitFor("gpio: coin detection started"));

    const auto chosen = log.RecordsOf("gpio: coin input");
    ASSERT_EQ(chosen.size(), 1u);
    ExpectFields(chosen[0], {{"level", "INFO"}, {"path", c.want_path}, {"pin", kPin}});
    const bool sysfs_way = c.want_path == "sysfs";
    EXPECT_EQ(chosen[0].value("reason", ""), sysfs_way ? fill(c.want_reason) : "");
    EXPECT_EQ(std::filesystem::exists(sysfs.dir().path() / "gpio/export"), sysfs_way);
    EXPECT_EQ(edges.opened_path(), sysfs_way ? sysfs.root() + "/gpio17/value" : "");
    if (!sysfs_way) {
      // Line 17 is line 1 of the chip based at 16, whose device is gpiochip1.
      EXPECT_EQ(edges.requested_chip(), sysfs.dev_root() + "/gpiochip1");
      EXPECT_EQ(edges.requested_offset(), 1);
      ExpectFields(chosen[0], {{"chip", sysfs.dev_root() + "/gpiochip1"}, {"label", "1f02c00.pinctrl"}, {"offset", 1}});
    }
    // Only the sysfs way gives the pin back at the end (a line left over
    // from an earlier sysfs run was released at start; see below).
    std::filesystem::remove(sysfs.dir().path() / "gpio/unexport");
    service.Stop();
    EXPECT_EQ(std::filesystem::exists(sysfs.dir().path() / "gpio/unexport"), sysfs_way);
  }
}

TEST(GpioService, AnUnconfiguredPinNeverClaimsALine) {
  FakeSysfs sysfs(kPin);
  sysfs.AddChip(0, 32, "1c20800.pinctrl", 0);
  LogCapture log{LogCapture::Source::kOwnLoggerOnly};
  TriggeredEdges edges;
  GpioEnvironment env = EnvFor(sysfs);
  env.request_line = edges.Requester();
  GpioService service(GpioSettings{0, 1, 50}, env, log.logger());
  auto started = service.Start();
  ASSERT_FALSE(started);  // sysfs has no gpio0 either
  EXPECT_TRUE(started.error().message().starts_with("export coin pin 0: ")) << started.error().message();
  EXPECT_EQ(edges.requested_chip(), "");
  ExpectFields(log.RecordsOf("gpio: coin input").at(0), {{"path", "sysfs"}, {"reason", "no coin pin configured"}});
}

TEST(GpioService, ALineLeftExportedBySysfsIsReleasedForTheCharacterDevice) {
  FakeSysfs sysfs(kPin);  // gpio17/ is there: an earlier run exported it
  sysfs.AddChip(0, 32, "1c20800.pinctrl", 0);
  LogCapture log{LogCapture::Source::kOwnLoggerOnly};
  TriggeredEdges edges;
  GpioEnvironment env = EnvFor(sysfs);
  env.request_line = edges.Requester();
  GpioService service(GpioSettings{kPin, 1, 50}, env, log.logger());
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(sysfs.Read("unexport"), "17");
  EXPECT_EQ(edges.requested_offset(), 17);
  service.Stop();
}

// The real detection loop (epoll, waits, stop signal) fed by edges the test
// raises at instants of a clock it sets.
struct DetectionRig {
  void StartService(double pulse_per_peso, int64_t debounce_ms, bool with_callback = true,
                    bool char_device = false) {
    if (char_device) sysfs_.AddChip(0, 32, "1c20800.pinctrl", 0);
    GpioEnvironment env = EnvFor(sysfs_);
    env.now = clock_.AsClock();
    env.open_value = edges_.Opener();
    env.request_line = edges_.Requester();
    service_ = std::make_unique<GpioService>(GpioSettings{kPin, pulse_per_peso, debounce_ms}, env, log_.logger());
    if (with_callback) {
      service_->SetCoinCallback([this](double pesos) {
        std::lock_guard lock(mu_);
        coins_.push_back(pesos);
        cv_.notify_all();
      });
    }
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(log_.WaitFor("gpio: coin detection started"));
  }

  void EdgeAt(int64_t ms) {
    clock_.Set(ms);
    edges_.Trigger();
  }

  // Lets the quiet time pass on the clock; the loop's next wake-up closes the
  // coin. Returns the coins delivered once there are `count` (or after a
  // guard against hangs).
  std::vector<double> CoinsAfterQuietAt(int64_t ms, size_t count = 1) {
    clock_.Set(ms);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return coins_.size() >= count; });
    return coins_;
  }

  FakeSysfs sysfs_{kPin};
  LogCapture log_{LogCapture::Source::kOwnLoggerOnly};
  FakeClock clock_;
  TriggeredEdges edges_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<double> coins_;
  std::unique_ptr<GpioService> service_;  // last: its task uses everything above
};

class DetectionTest : public ::testing::Test, protected DetectionRig {};

TEST_F(DetectionTest, FiveEdgesAndABounceMakeOneFivePesoCoin) {
  StartService(1, 50);
  EXPECT_EQ(edges_.opened_path(), sysfs_.root() + "/gpio17/value");
  for (int64_t t : {1000, 1100, 1200, 1300, 1400, 1420}) EdgeAt(t);
  EXPECT_EQ(CoinsAfterQuietAt(1701), std::vector<double>{5.0});

  const auto pulses = log_.RecordsOf("gpio: pulse detected");
  ASSERT_EQ(pulses.size(), 5u);  // the bounce at 1420 is not among them
  EXPECT_EQ(pulses.back()["count"], 5);
  const auto coin = log_.RecordsOf("gpio: coin detected");
  ASSERT_EQ(coin.size(), 1u);
  ExpectFields(coin[0], {{"pulses", 5}, {"pesos", 5.0}});

  service_->Stop();
  EXPECT_EQ(sysfs_.Read("unexport"), "17");
}

TEST_F(DetectionTest, SignalsDoNotEndDetection) {
  StartService(2, 50);
  struct sigaction action{};
  action.sa_handler = [](int) {};
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  for (int64_t t : {0, 100, 200}) {
    EdgeAt(t);
    for (int i = 0; i < 3; ++i) ::pthread_kill(edges_.detection_thread(), SIGUSR1);
  }
  EXPECT_EQ(CoinsAfterQuietAt(600), std::vector<double>{1.5});
  EXPECT_TRUE(log_.RecordsOf("gpio: epoll_wait failed").empty());
  service_->Stop();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(DetectionTest, CoinsWithoutACallbackAreLoggedAndDropped) {
  StartService(1, 50, /*with_callback=*/false);
  EdgeAt(0);
  clock_.Set(400);
  const auto coin = log_.WaitFor("gpio: coin detected");
  ASSERT_TRUE(coin);
  EXPECT_EQ((*coin)["pulses"], 1);
  service_->Stop();
}


// Through the character device an edge is timed by the kernel's stamp, not
// by when the task woke: wake-ups may bunch edges together (a busy board, a
// long callback) and still count as the stamps say.
TEST(Detection, CharacterDeviceEdgesCountByTheirStamps) {
  struct Case {
    std::string name;
    double pulse_per_peso;
    int64_t debounce_ms;
    std::vector<std::pair<int64_t, std::vector<int64_t>>> wakeups;  // wake time, edge stamps
    int64_t quiet_at;
    std::vector<double> want;
  };
  // No wake-up comes later than the quiet time after the last counted
  // stamp, so the loop's own time-outs cannot close a coin early.
  const std::vector<Case> cases = {
      {"five pulses in one wake-up", 1, 50, {{1400, {1000, 1100, 1200, 1300, 1400}}}, 1701, {5}},
      {"bounces inside one wake-up", 1, 50, {{150, {0, 20, 60, 100}}}, 361, {2}},
      {"a bounce read one wake-up late", 1, 50, {{10, {0}}, {290, {30}}}, 301, {1}},
      {"woken late, a gap between coins", 1, 50, {{900, {0, 100, 200, 600, 700}}}, 1001, {3, 2}},
      {"half pesos", 2, 50, {{300, {0, 100}}, {310, {200}}}, 501, {1.5}},
      {"pulses 250 ms apart make one coin", 1, 30, {{0, {0}}, {250, {250}}, {500, {500}}}, 801, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectionRig rig;
    rig.StartService(c.pulse_per_peso, c.debounce_ms, /*with_callback=*/true, /*char_device=*/true);
    ASSERT_EQ(rig.log_.RecordsOf("gpio: coin input").at(0)["path"], "chardev");
    for (const auto& [wake, stamps] : c.wakeups) {
      rig.clock_.Set(wake);
      rig.edges_.TriggerStamped(stamps);
    }
    EXPECT_EQ(rig.CoinsAfterQuietAt(c.quiet_at, c.want.size()), c.want);
    rig.service_->Stop();
  }
}

TEST_F(DetectionTest, AFailedReadEndsDetectionWithItsCause) {
  StartService(1, 50, /*with_callback=*/true, /*char_device=*/true);
  edges_.FailNextRead("read line events: Bad file descriptor");
  const auto failed = log_.WaitFor("gpio: edge read failed");
  ASSERT_TRUE(failed);
  ExpectFields(*failed, {{"level", "ERROR"}, {"error", "read line events: Bad file descriptor"}});
  service_->Stop();
  EXPECT_EQ(log_.RecordsOf("gpio: stopped").size(), 1u);
}

}  // namespace
}  // namespace quenlark
