#include "network/bandwidth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

BandwidthConfig Rates(int64_t up, int64_t down) { return BandwidthConfig{.DefaultUpKbps = up, .DefaultDownKbps = down}; }

std::vector<std::string> InitLines(const std::string& default_rate) {
  return {
      "tc qdisc del dev br-lan root",
      "tc qdisc add dev br-lan root handle 1: htb default 99",
      "tc class add dev br-lan parent 1: classid 1:1 htb rate 100000kbit ceil 100000kbit",
      "tc class add dev br-lan parent 1:1 classid 1:99 htb rate " + default_rate + " ceil " + default_rate,
      "tc qdisc add dev br-lan parent 1:99 fq_codel",
  };
}

// tc arguments hold no spaces, so whole lines compare argument vectors exactly.
std::vector<std::string> AddLines(int n, const std::string& rate, const std::string& ip) {
  const std::string id = "1:" + std::to_string(n);
  return {
      "tc class add dev br-lan parent 1:1 classid " + id + " htb rate " + rate + " ceil " + rate,
      "tc qdisc add dev br-lan parent " + id + " fq_codel",
      "tc filter add dev br-lan parent 1:0 prio " + std::to_string(n) + " protocol ip u32 match ip dst " + ip +
          "/32 flowid " + id,
  };
}

std::vector<std::string> RemoveLines(int n) {
  const std::string id = "1:" + std::to_string(n);
  return {
      "tc filter del dev br-lan parent 1:0 prio " + std::to_string(n),
      "tc qdisc del dev br-lan parent " + id,
      "tc class del dev br-lan classid " + id,
  };
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BandwidthTest, InitBuildsTheHtbTreeInOrder) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  EXPECT_THAT(runner.Commands(), IsEmpty());
  ASSERT_TRUE(bw.Init());
  EXPECT_EQ(runner.Lines(), InitLines("5000kbit"));
  EXPECT_FALSE(logs.Has({"upload limit"}));
  EXPECT_TRUE(logs.Has({"INFO bandwidth: initializing traffic shaping", "interface=br-lan"}));
}

TEST(BandwidthTest, ZeroDefaultRateMeansUnlimitedWithAWarning) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(512, 0));
  EXPECT_TRUE(logs.Has({"WARN bandwidth: defaultDownKbps is 0, defaulting to 100 Mbps (no effective limit)"}));
  ASSERT_TRUE(bw.Init());
  EXPECT_EQ(runner.Lines(), InitLines("100000kbit"));
  EXPECT_TRUE(logs.Has({"WARN bandwidth: upload limit is configured but NOT enforced", "configuredUpKbps=512"}));
  // A client without a rate gets the default one.
  runner.Clear();
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.0.0.2", 0, 0));
  EXPECT_EQ(runner.Lines(), AddLines(10, "100000kbit", "10.0.0.2"));
}

TEST(BandwidthTest, FailingInitStepReturnsItsErrorAndKeepsEarlierSteps) {
  const auto all = InitLines("5000kbit");
  const std::string contexts[] = {"add root qdisc", "add root class", "add default class", "add default fq_codel"};
  for (size_t k = 1; k < all.size(); ++k) {
    SCOPED_TRACE(all[k]);
    RecordingRunner runner;
    runner.OnPrefix(all[k], "", "exit status 2");
    BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
    auto result = bw.Init();
    ASSERT_FALSE(result);
    const auto cmd = runner.Commands().back();
    EXPECT_EQ(result.error().message(), contexts[k - 1] + ": tc " + FormatArgs(cmd.args) + ": exit status 2 (stderr: )");
    EXPECT_EQ(runner.Lines(), std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(k) + 1));
  }
}

TEST(BandwidthTest, RootDeletionFailureIsIgnored) {
  RecordingRunner runner;
  runner.OnPrefix("tc qdisc del", "", "exit status 2");
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  EXPECT_TRUE(bw.Init());
  EXPECT_EQ(runner.Lines().size(), 5u);
}

TEST(BandwidthTest, ClientsGetClassesFrom10UpwardsAndUploadIsNeverShaped) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.0.0.2", 1024, 2048));
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:02", "10.0.0.3", 0, 3000));
  EXPECT_EQ(runner.Lines(), Concat({AddLines(10, "2048kbit", "10.0.0.2"), AddLines(11, "3000kbit", "10.0.0.3")}));
  EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 10u);
  EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:02"), 11u);
}

TEST(BandwidthTest, FreedNumbersAreReusedLastInFirstOut) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", 0, 1000));
  ASSERT_TRUE(bw.AddClientShaping("B", "10.0.0.3", 0, 1000));
  runner.Clear();
  ASSERT_TRUE(bw.RemoveClientShaping("A"));
  ASSERT_TRUE(bw.RemoveClientShaping("B"));
  EXPECT_EQ(runner.Lines(), Concat({RemoveLines(10), RemoveLines(11)}));
  ASSERT_TRUE(bw.AddClientShaping("C", "10.0.0.4", 0, 1000));
  ASSERT_TRUE(bw.AddClientShaping("D", "10.0.0.5", 0, 1000));
  ASSERT_TRUE(bw.AddClientShaping("E", "10.0.0.6", 0, 1000));
  EXPECT_EQ(bw.ClassIDOf("C"), 11u);
  EXPECT_EQ(bw.ClassIDOf("D"), 10u);
  EXPECT_EQ(bw.ClassIDOf("E"), 12u);
}

// "1:99" is the default class: a client given 99 would fail to be created
// and, on removal, take the default leaf and class with it.
TEST(BandwidthTest, TheDefaultClassNumberIsNeverHandedOut) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  std::set<uint32_t> seen;
  for (int i = 0; i < 95; ++i) {
    const std::string mac = "client-" + std::to_string(i);
    ASSERT_TRUE(bw.AddClientShaping(mac, "10.0.1." + std::to_string(i + 1), 0, 1000));
    seen.insert(bw.ClassIDOf(mac));
  }
  EXPECT_EQ(seen.size(), 95u);
  EXPECT_FALSE(seen.contains(99));
  EXPECT_FALSE(seen.contains(1));
  EXPECT_EQ(*seen.begin(), 10u);
  EXPECT_EQ(*seen.rbegin(), 105u);  // 10..98 and 100..105
  for (const auto& line : runner.Lines()) EXPECT_EQ(line.find(" 1:99 "), std::string::npos) << line;
}

// A resume adds shaping again for a MAC that still has its class: the old
// filter, leaf and class go, the new ones take the same number.
TEST(BandwidthTest, AddingAgainReplacesTheClientsClassWithoutLeaks) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", 0, 1000));
  runner.Clear();
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.7", 0, 4000));
  EXPECT_EQ(runner.Lines(), Concat({RemoveLines(10), AddLines(10, "4000kbit", "10.0.0.7")}));
  EXPECT_TRUE(logs.Has({"INFO bandwidth: replacing client shaping", "mac=A", "classId=10"}));

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.7", 0, 4000));
  EXPECT_EQ(bw.ClassIDOf("A"), 10u);
  ASSERT_TRUE(bw.AddClientShaping("B", "10.0.0.8", 0, 1000));
  EXPECT_EQ(bw.ClassIDOf("B"), 11u);

  // Removal frees the one number the client held, exactly once.
  ASSERT_TRUE(bw.RemoveClientShaping("A"));
  ASSERT_TRUE(bw.AddClientShaping("C", "10.0.0.9", 0, 1000));
  ASSERT_TRUE(bw.AddClientShaping("D", "10.0.0.10", 0, 1000));
  EXPECT_EQ(bw.ClassIDOf("C"), 10u);
  EXPECT_EQ(bw.ClassIDOf("D"), 12u);
}

TEST(BandwidthTest, RemovingAnUnknownMacRunsNothing) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  EXPECT_TRUE(bw.RemoveClientShaping("AA:BB:CC:DD:EE:FF"));
  EXPECT_THAT(runner.Commands(), IsEmpty());
  EXPECT_TRUE(logs.Has({"WARN bandwidth: no shaping found for client", "mac=AA:BB:CC:DD:EE:FF"}));
}

TEST(BandwidthTest, RemoveNeverFails) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.AddClientShaping("A", "10.0.0.2", 0, 1000));
  runner.OnPrefix("tc", "", "exit status 2");
  EXPECT_TRUE(bw.RemoveClientShaping("A"));
  EXPECT_EQ(bw.ClassIDOf("A"), 0u);
}

TEST(BandwidthTest, FailedAddKeepsTheNumberUntilRemoved) {
  struct Case {
    std::string failing_prefix, context;
    size_t commands;
  } cases[] = {
      {"tc class add", "add client class", 1},
      {"tc qdisc add", "add client fq_codel", 2},
      {"tc filter add", "add client filter", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    RecordingRunner runner;
    runner.OnPrefix(c.failing_prefix, "", "exit status 2");
    BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
    auto result = bw.AddClientShaping("AA:00:00:00:00:01", "", 0, 1000);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(c.context + " AA:00:00:00:00:01: tc [")) << result.error().message();
    EXPECT_EQ(runner.Commands().size(), c.commands);
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 10u);
    runner.Clear();
    ASSERT_TRUE(bw.RemoveClientShaping("AA:00:00:00:00:01"));
    EXPECT_EQ(runner.Lines(), RemoveLines(10));
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 0u);
  }
}

}  // namespace
}  // namespace quenlark
