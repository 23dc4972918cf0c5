/*
 * Checks the defaults of the coin settings, then drives the coin acceptor task from a JSON config
 * through pin resolution and GPIO start-up to the coin callback, on a fake board in temporary
 * folders. The task works in the background, so a test starts it and waits for a log record or a
 * future before it asserts. The main log carries the monitor's start, failure and stop; the GPIO
 * log carries board detection and the choice of input. A run ends through a stop request and Join,
 * or through the task's destructor, and the closing records are checked after that.
 */
#include "hardware/coin_monitor.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "gpio_fakes.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::ExpectFields;
using testing::FakeClock;
using testing::FakeSysfs;
using testing::TempDir;
using testing::TriggeredEdges;

using namespace std::string_literals;

// The limit is the sign, not a minimum: 0.5 pulses per peso and a 1 ms debounce pass through
// unchanged, while 0 and -10 ms both become 50 ms.
TEST(CoinSettingsFromConfig, ZeroOrNegativeSettingsTakeTheDefaults) {
  struct Case {
    double pulse_value;
    int64_t debounce_ms;
    double want_pulse_per_peso;
    int64_t want_debounce_ms;
  };
  for (const Case& c : {Case{0, 0, 1, 50}, Case{-2, -10, 1, 50}, Case{2, 30, 2, 30}, Case{0.5, 1, 0.5, 1}}) {
    CoinslotConfig coinslot;
    coinslot.GPIOPin = 7;
    coinslot.PulseValue = c.pulse_value;
    coinslot.DebounceMs = c.debounce_ms;
    // The second argument is the resolved pin. It differs from the configured 7 so that a mix-up
    // of the two would show in coinPin.
    const GpioSettings settings = CoinSettingsFromConfig(coinslot, 6);
    EXPECT_EQ(settings.coinPin, 6);
    EXPECT_DOUBLE_EQ(settings.pulsePerPeso, c.want_pulse_per_peso);
    EXPECT_EQ(settings.debounceMs, c.want_debounce_ms);
  }
}

// The text goes into the file as it stands, so it must be a complete JSON value. A config that
// does not load is recorded as a non-fatal failure and gives null, since a fatal assertion cannot
// be used in a function that returns a value.
std::unique_ptr<Config> ConfigWithCoinslot(const TempDir& dir, const std::string& coinslot_json) {
  const std::string path = dir.Write("quenlark.json", R"({"coinslot": )" + coinslot_json + "}");
  auto config = Config::ReadFile(path);
  if (!config) ADD_FAILURE() << config.error().message();
  return config ? std::move(*config) : nullptr;
}

// No device tree, an empty GPIO root, no pause after export.
CoinAcceptorEnvironment EnvIn(const TempDir& dir) {
  CoinAcceptorEnvironment env;
  // Without a model file board detection fails and the configured number is used as the sysfs
  // number, unless a test puts a model file here.
  env.model_file = dir.Path("no-such-model");
  env.gpio.gpio_root = dir.Path("gpio");
  env.gpio.dev_root = dir.Path("dev");
  env.gpio.export_settle = std::chrono::milliseconds(0);
  return env;
}

TEST(CoinMonitor, UnexportablePinIsLoggedAndTheTaskWaitsForShutdown) {
  TempDir dir;
  auto config = ConfigWithCoinslot(dir, R"({"gpioPin": 17})");
  std::filesystem::create_directories(dir.path() / "gpio");  // no gpio17 appears after export
  LogCapture main_log{LogCapture::Source::kOwnLoggerOnly};
  LogCapture gpio_log{LogCapture::Source::kOwnLoggerOnly};
  const CoinAcceptorEnvironment env = EnvIn(dir);

  std::stop_source root;
  CoinAcceptorTask task(*config, [](double) { ADD_FAILURE() << "no coin can come"; }, main_log.logger(),
                        gpio_log.logger(), env);
  task.Start(root.get_token());

  const auto failed = main_log.WaitFor("GPIO monitor: failed to start");
  ASSERT_TRUE(failed);
  const std::string direction = dir.Path("gpio") + "/gpio17/direction";
  // The folder accepts the export write as a plain file, but nothing creates gpio17, so the first
  // step to fail is writing the direction. The outer text names the step and the pin, the inner
  // text the file and the system's reason.
  ExpectFields(*failed, {{"level", "ERROR"},
                         {"error", "export coin pin 17: write " + direction + ": open " + direction +
                                       ": No such file or directory"}});
  const auto starting = main_log.RecordsOf("GPIO monitor starting");
  ASSERT_EQ(starting.size(), 1u);
  ExpectFields(starting[0], {{"configPin", 17}, {"resolvedSysfsPin", 17}});
  EXPECT_EQ(gpio_log.RecordsOf("gpio: board detection failed, using raw pin number").size(), 1u);
  EXPECT_EQ(TempDir::Read(dir.path() / "gpio/export"), "17");

  root.request_stop();
  task.Join();
  // "GPIO monitor starting" is logged before the attempt, so it is present even here; the
  // "stopped" record belongs to a monitor that got going.
  EXPECT_TRUE(main_log.RecordsOf("GPIO monitor stopped").empty());
}

// A missing, a zero and a negative pin must all end in the same state, reported at INFO because
// running without a coin slot is a valid setup.
TEST(CoinMonitor, NoCoinPinIsAnInfoStateThatTouchesNoGpioAndEndsWithTheTask) {
  for (const char* coinslot : {R"({})", R"({"gpioPin": 0})", R"({"gpioPin": -3})"}) {
    SCOPED_TRACE(coinslot);
    TempDir dir;
    auto config = ConfigWithCoinslot(dir, coinslot);
    ASSERT_TRUE(config);
    // A GPIO root that would take an export, so a try would leave a trace.
    std::filesystem::create_directories(dir.path() / "gpio");
    // The logs live outside the inner block so that they outlast the task and can be searched once
    // it has ended.
    LogCapture main_log{LogCapture::Source::kOwnLoggerOnly};
    LogCapture gpio_log{LogCapture::Source::kOwnLoggerOnly};
    const CoinAcceptorEnvironment env = EnvIn(dir);
    // No stop is requested on this source, so leaving the inner block has to end the task through
    // its destructor.
    std::stop_source never;
    {
      CoinAcceptorTask task(*config, [](double) { ADD_FAILURE() << "no coin can come"; }, main_log.logger(),
                            gpio_log.logger(), env);
      task.Start(never.get_token());
      const auto none = main_log.WaitFor("GPIO monitor: no coin pin configured, coins are not counted");
      ASSERT_TRUE(none);
      EXPECT_EQ((*none)["level"], "INFO");
    }
    for (const auto& line : main_log.RecordsOf("GPIO monitor: failed to start")) ADD_FAILURE() << line.dump();
    EXPECT_TRUE(main_log.RecordsOf("GPIO monitor starting").empty());
    EXPECT_TRUE(gpio_log.RecordsOf("gpio: board detection failed, using raw pin number").empty());
    EXPECT_TRUE(gpio_log.RecordsOf("gpio: coin input").empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gpio/export"));
  }
}

TEST(CoinMonitor, CoinsReachTheCallbackUntilShutdown) {
  TempDir dir;
  auto config = ConfigWithCoinslot(dir, R"({"gpioPin": 12, "pulseValue": 2, "debounceMs": 0})");
  // The s suffix keeps the trailing NUL, which device tree strings carry; a plain literal would
  // lose it on conversion to std::string.
  const std::string model = dir.Write("model", "Raspberry Pi 3 Model B Plus Rev 1.3\0"s);
  FakeSysfs sysfs(18);  // header pin 12 of a Raspberry Pi is GPIO 18
  LogCapture main_log{LogCapture::Source::kOwnLoggerOnly};
  LogCapture gpio_log{LogCapture::Source::kOwnLoggerOnly};
  FakeClock clock;
  TriggeredEdges edges;
  CoinAcceptorEnvironment env = EnvIn(dir);
  env.model_file = model;
  env.gpio.gpio_root = sysfs.root();
  env.gpio.now = clock.AsClock();
  // dev_root still names a folder that does not exist, so the pin is read the sysfs way and this
  // opener is used rather than a line request.
  env.gpio.open_value = edges.Opener();

  // Declared before the task, so the callback's reference stays valid until the task is gone. A
  // promise takes one value: a second coin would make set_value throw.
  std::promise<double> coin;
  std::stop_source root;
  CoinAcceptorTask task(*config, [&coin](double pesos) { coin.set_value(pesos); }, main_log.logger(),
                        gpio_log.logger(), env);
  task.Start(root.get_token());
  // Edges must wait for this record, because the source is cleared once before detection starts.
  ASSERT_TRUE(gpio_log.WaitFor("gpio: coin detection started"));
  EXPECT_EQ(edges.opened_path(), sysfs.root() + "/gpio18/value");
  EXPECT_EQ(sysfs.Read("gpio18/edge"), "falling");

  // A debounce of 0 means 50 ms: the edge at 20 ms is a bounce.
  for (int64_t t : {0, 20, 100, 200}) {
    clock.Set(t);
    edges.Trigger();
  }
  // This is 301 ms after the last counted edge, long enough for the loop to close the coin. The
  // edges at 0, 100 and 200 count, and 3 pulses at 2 per peso give 1.5 pesos.
  clock.Set(501);
  // Taking the future this late loses nothing: the promise keeps a value that was set earlier.
  auto delivered = coin.get_future();
  ASSERT_EQ(delivered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_DOUBLE_EQ(delivered.get(), 1.5);

  root.request_stop();
  task.Join();
  EXPECT_EQ(sysfs.Read("unexport"), "18");
  const auto lines = main_log.Records();
  ASSERT_EQ(lines.size(), 2u);
  ExpectFields(lines[0], {{"msg", "GPIO monitor starting"}, {"configPin", 12}, {"resolvedSysfsPin", 18}});
  ExpectFields(lines[1], {{"msg", "GPIO monitor stopped"}, {"level", "INFO"}});
  EXPECT_EQ(gpio_log.RecordsOf("gpio: stopped").size(), 1u);
}

TEST(CoinMonitor, AHeaderPinReachesItsCharacterDeviceLine) {
  // An Orange Pi One on a kernel numbering from 512: header pin 7 is PA6,
  // sysfs 518, line 6 of the main controller's character device.
  TempDir dir;
  auto config = ConfigWithCoinslot(dir, R"({"gpioPin": 7})");
  const std::string model = dir.Write("model", "Xunlong Orange Pi One\0"s);
  FakeSysfs sysfs(518);
  sysfs.AddChip(512, 224, "1c20800.pinctrl", 0);
  sysfs.AddChip(736, 32, "1f02c00.pinctrl", 1);
  LogCapture main_log{LogCapture::Source::kOwnLoggerOnly};
  LogCapture gpio_log{LogCapture::Source::kOwnLoggerOnly};
  FakeClock clock;
  TriggeredEdges edges;
  CoinAcceptorEnvironment env = EnvIn(dir);
  env.model_file = model;
  env.gpio.gpio_root = sysfs.root();
  // With a dev folder that holds gpiochip entries the character device is chosen, so the edges
  // come through request_line and not through open_value.
  env.gpio.dev_root = sysfs.dev_root();
  env.gpio.now = clock.AsClock();
  env.gpio.request_line = edges.Requester();

  std::promise<double> coin;
  std::stop_source root;
  CoinAcceptorTask task(*config, [&coin](double pesos) { coin.set_value(pesos); }, main_log.logger(),
                        gpio_log.logger(), env);
  task.Start(root.get_token());
  ASSERT_TRUE(gpio_log.WaitFor("gpio: coin detection started"));
  EXPECT_EQ(edges.requested_chip(), sysfs.dev_root() + "/gpiochip0");
  EXPECT_EQ(edges.requested_offset(), 6);
  // One wake-up at 200 ms brings three stamped edges. They lie 100 ms apart, beyond the default 50
  // ms debounce, and at the default of 1 pulse per peso they make 3 pesos.
  clock.Set(200);
  edges.TriggerStamped({0, 100, 200});
  clock.Set(501);
  auto delivered = coin.get_future();
  ASSERT_EQ(delivered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_DOUBLE_EQ(delivered.get(), 3);

  root.request_stop();
  task.Join();
  ExpectFields(main_log.RecordsOf("GPIO monitor starting").at(0), {{"configPin", 7}, {"resolvedSysfsPin", 518}});
}

}  // namespace
}  // namespace quenlark
