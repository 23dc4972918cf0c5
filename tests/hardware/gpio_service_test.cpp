#include "hardware/gpio_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "gpio_fakes.h"

namespace quenlark {
namespace {

using testing::CapturedLog;
using testing::ExpectFields;
using testing::FakeClock;
using testing::FakeSysfs;
using testing::TriggeredEdges;

constexpr int64_t kPin = 17;

GpioEnvironment EnvFor(const FakeSysfs& sysfs) {
  GpioEnvironment env;
  env.gpio_root = sysfs.root();
  env.export_settle = std::chrono::milliseconds(0);
  return env;
}

TEST(GpioService, StartPreparesThePinAndStopReleasesIt) {
  FakeSysfs sysfs(kPin);
  CapturedLog log;
  GpioService service(GpioSettings{kPin, 1, 50}, EnvFor(sysfs), log.logger());

  ASSERT_TRUE(service.Start());
  EXPECT_EQ(sysfs.Read("export"), "17");
  EXPECT_EQ(sysfs.Read("gpio17/direction"), "in");
  EXPECT_EQ(sysfs.Read("gpio17/edge"), "falling");
  const auto init = log.All("gpio: initializing pins");
  ASSERT_EQ(init.size(), 1u);
  ExpectFields(init[0], {{"coinPin", 17}, {"ledGreen", 0}, {"ledRed", 0}, {"ledBlue", 0}});
  EXPECT_EQ(log.All("gpio: started").size(), 1u);
  // A regular file cannot be watched for priority events: the detection
  // task reports it and ends, the service itself stays up.
  const auto refused = log.WaitFor("gpio: epoll_ctl failed");
  ASSERT_TRUE(refused);
  ExpectFields(*refused, {{"level", "ERROR"}, {"error", "Operation not permitted"}});

  service.Stop();
  EXPECT_EQ(sysfs.Read("unexport"), "17");
  EXPECT_EQ(log.All("gpio: stopped").size(), 1u);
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
    CapturedLog log;
    GpioService service(GpioSettings{kPin, 1, 50}, EnvFor(sysfs), log.logger());
    auto started = service.Start();
    ASSERT_FALSE(started);
    std::string want = c.want;
    for (size_t at; (at = want.find("<root>")) != std::string::npos;) want.replace(at, 6, sysfs.root());
    EXPECT_EQ(started.error().message(), want);
    EXPECT_TRUE(log.All("gpio: started").empty());
  }
}

TEST(GpioService, AnExportThatFailsIsNotAnError) {
  // Already exported pins make the kernel refuse the export write.
  FakeSysfs sysfs(kPin);
  std::filesystem::create_directory(sysfs.dir().path() / "gpio/export");
  CapturedLog log;
  GpioService service(GpioSettings{kPin, 1, 50}, EnvFor(sysfs), log.logger());
  ASSERT_TRUE(service.exportPin(kPin, "in"));
  EXPECT_EQ(sysfs.Read("gpio17/direction"), "in");
}

// The real detection loop (epoll, waits, stop signal) fed by edges the test
// raises at instants of a clock it sets.
class DetectionTest : public ::testing::Test {
 protected:
  void StartService(double pulse_per_peso, int64_t debounce_ms, bool with_callback = true) {
    GpioEnvironment env = EnvFor(sysfs_);
    env.now = clock_.AsClock();
    env.open_value = edges_.Opener();
    service_ = std::make_unique<GpioService>(GpioSettings{kPin, pulse_per_peso, debounce_ms}, env, log_.logger());
    if (with_callback) {
      service_->SetCoinCallback([this](double pesos) {
        std::lock_guard lock(mu_);
        coins_.push_back(pesos);
        if (coins_.size() == 1) first_coin_.set_value();
      });
    }
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(log_.WaitFor("gpio: coin detection started"));
  }

  void EdgeAt(int64_t ms) {
    clock_.Set(ms);
    edges_.Trigger();
  }

  // Lets the quiet time pass on the clock; the loop's next wake-up closes the coin.
  std::vector<double> CoinsAfterQuietAt(int64_t ms) {
    clock_.Set(ms);
    EXPECT_EQ(first_coin_.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::lock_guard lock(mu_);
    return coins_;
  }

  FakeSysfs sysfs_{kPin};
  CapturedLog log_;
  FakeClock clock_;
  TriggeredEdges edges_;
  std::unique_ptr<GpioService> service_;
  std::mutex mu_;
  std::vector<double> coins_;
  std::promise<void> first_coin_;
};

TEST_F(DetectionTest, FiveEdgesAndABounceMakeOneFivePesoCoin) {
  StartService(1, 50);
  EXPECT_EQ(edges_.opened_path(), sysfs_.root() + "/gpio17/value");
  for (int64_t t : {1000, 1100, 1200, 1300, 1400, 1420}) EdgeAt(t);
  EXPECT_EQ(CoinsAfterQuietAt(1701), std::vector<double>{5.0});

  const auto pulses = log_.All("gpio: pulse detected");
  ASSERT_EQ(pulses.size(), 5u);  // the bounce at 1420 is not among them
  EXPECT_EQ(pulses.back()["count"], 5);
  const auto coin = log_.All("gpio: coin detected");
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
  EXPECT_TRUE(log_.All("gpio: epoll_wait failed").empty());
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

}  // namespace
}  // namespace quenlark
