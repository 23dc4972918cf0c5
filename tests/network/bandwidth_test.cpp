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

// Each operation runs as `tc -batch FILE` processes; RecordingRunner's
// ScriptLines shows each as its command followed by the file's lines.
// Deletions run with -force: every line is tried, failures are ignored.
// tc arguments hold no spaces, so whole lines compare argument vectors exactly.
std::vector<std::string> Batch(std::string command, std::initializer_list<std::string> lines) {
  std::vector<std::string> out{std::move(command)};
  for (const auto& line : lines) out.push_back("  " + line);
  return out;
}

std::vector<std::string> InitLines(const std::string& default_rate) {
  std::vector<std::string> lines = Batch("tc -force -batch", {"qdisc del dev br-lan root"});
  const auto build = Batch("tc -batch", {
                                            "qdisc add dev br-lan root handle 1: htb default 99",
                                            "class add dev br-lan parent 1: classid 1:1 htb rate 100000kbit ceil 100000kbit",
                                            "class add dev br-lan parent 1:1 classid 1:99 htb rate " + default_rate +
                                                " ceil " + default_rate,
                                            "qdisc add dev br-lan parent 1:99 fq_codel",
                                        });
  lines.insert(lines.end(), build.begin(), build.end());
  return lines;
}

std::vector<std::string> AddLines(int n, const std::string& rate, const std::string& ip) {
  const std::string id = "1:" + std::to_string(n);
  return Batch("tc -batch", {
                                "class add dev br-lan parent 1:1 classid " + id + " htb rate " + rate + " ceil " + rate,
                                "qdisc add dev br-lan parent " + id + " fq_codel",
                                "filter add dev br-lan parent 1:0 prio " + std::to_string(n) +
                                    " protocol ip u32 match ip dst " + ip + "/32 flowid " + id,
                            });
}

std::vector<std::string> RemoveLines(int n) {
  const std::string id = "1:" + std::to_string(n);
  return Batch("tc -force -batch", {
                                       "filter del dev br-lan parent 1:0 prio " + std::to_string(n),
                                       "qdisc del dev br-lan parent " + id,
                                       "class del dev br-lan classid " + id,
                                   });
}

bool IsBuildBatch(const std::string& name, const Args& args) { return name == "tc" && args.at(0) == "-batch"; }

// Answers a build batch as tc does when line `line` fails (0: a failure
// that names no line).
testing::RecordingRunner::Answer FailsAtLine(int line) {
  return [line](const testing::RecordedCommand& c) -> Result<std::string> {
    const std::string err = "RTNETLINK answers: File exists\n" +
                            (line > 0 ? "Command failed " + c.args.back() + ":" + std::to_string(line) + "\n" : "");
    return Fail(DescribeFailure(c.name, c.args, "exit status 1", err));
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
  EXPECT_EQ(runner.ScriptLines(), InitLines("5000kbit"));
  EXPECT_FALSE(logs.Has({"upload limit"}));
  EXPECT_TRUE(logs.Has({"INFO bandwidth: initializing traffic shaping", "interface=br-lan"}));
}

TEST(BandwidthTest, ZeroDefaultRateMeansUnlimitedWithAWarning) {
  RecordingRunner runner;
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(512, 0));
  EXPECT_TRUE(logs.Has({"WARN bandwidth: defaultDownKbps is 0, defaulting to 100 Mbps (no effective limit)"}));
  ASSERT_TRUE(bw.Init());
  EXPECT_EQ(runner.ScriptLines(), InitLines("100000kbit"));
  EXPECT_TRUE(logs.Has({"WARN bandwidth: upload limit is configured but NOT enforced", "configuredUpKbps=512"}));
  // A client without a rate gets the default one.
  runner.Clear();
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.0.0.2", 0, 0));
  EXPECT_EQ(runner.ScriptLines(), AddLines(10, "100000kbit", "10.0.0.2"));
}

// tc -batch stops at the first failing line and names it; the error is
// reported under that line's step (a failure naming no line: the first's).
TEST(BandwidthTest, FailingInitLineIsReportedUnderItsStep) {
  const std::pair<int, std::string> cases[] = {
      {1, "add root qdisc"}, {2, "add root class"}, {3, "add default class"}, {4, "add default fq_codel"},
      {0, "add root qdisc"},
  };
  for (const auto& [line, context] : cases) {
    SCOPED_TRACE(context);
    RecordingRunner runner;
    runner.OnAnswer(IsBuildBatch, FailsAtLine(line));
    BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
    auto result = bw.Init();
    ASSERT_FALSE(result);
    const auto cmd = runner.Commands().back();
    const std::string named = line > 0 ? "Command failed " + cmd.args.back() + ":" + std::to_string(line) + "\n" : "";
    EXPECT_EQ(result.error().message(), context + ": tc " + FormatArgs(cmd.args) +
                                            ": exit status 1 (stderr: RTNETLINK answers: File exists\n" + named + ")");
    EXPECT_EQ(runner.ScriptLines(), InitLines("5000kbit"));
    EXPECT_FALSE(bw.built());
  }
}

TEST(BandwidthTest, RootDeletionFailureIsIgnored) {
  RecordingRunner runner;
  runner.OnPrefix("tc -force -batch", "", "exit status 1");
  LogCapture logs;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  EXPECT_TRUE(bw.Init());
  EXPECT_EQ(runner.ScriptLines(), InitLines("5000kbit"));
  EXPECT_TRUE(logs.Has({"WARN exec failed (ignored)", "cmd=tc"}));
}

TEST(BandwidthTest, ClientsGetClassesFrom10UpwardsAndUploadIsNeverShaped) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:01", "10.0.0.2", 1024, 2048));
  ASSERT_TRUE(bw.AddClientShaping("AA:00:00:00:00:02", "10.0.0.3", 0, 3000));
  EXPECT_EQ(runner.ScriptLines(),
            Concat({AddLines(10, "2048kbit", "10.0.0.2"), AddLines(11, "3000kbit", "10.0.0.3")}));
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
  EXPECT_EQ(runner.ScriptLines(), Concat({RemoveLines(10), RemoveLines(11)}));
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
  for (const auto& line : runner.ScriptLines()) EXPECT_EQ((line + " ").find(" 1:99 "), std::string::npos) << line;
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
  EXPECT_EQ(runner.ScriptLines(), Concat({RemoveLines(10), AddLines(10, "4000kbit", "10.0.0.7")}));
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
  const std::pair<int, std::string> cases[] = {
      {1, "add client class"},
      {2, "add client fq_codel"},
      {3, "add client filter"},
  };
  for (const auto& [line, context] : cases) {
    SCOPED_TRACE(context);
    RecordingRunner runner;
    runner.OnAnswer(IsBuildBatch, FailsAtLine(line));
    BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
    auto result = bw.AddClientShaping("AA:00:00:00:00:01", "", 0, 1000);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(context + " AA:00:00:00:00:01: tc [-batch "))
        << result.error().message();
    EXPECT_EQ(runner.Commands().size(), 1u);
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 10u);
    runner.Clear();
    ASSERT_TRUE(bw.RemoveClientShaping("AA:00:00:00:00:01"));
    EXPECT_EQ(runner.ScriptLines(), RemoveLines(10));
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 0u);
  }
}

// Each argument is one word of a batch line: an address that is not one
// never reaches tc, where it could add words or whole lines of its own.
TEST(BandwidthTest, MalformedClientAddressesNeverReachTc) {
  for (const std::string ip : {"10.0.0.2/32 flowid 1:99", "10.0.0.2\nqdisc del dev br-lan root", "10.0.0.256"}) {
    SCOPED_TRACE(ip);
    RecordingRunner runner;
    BandwidthManager bw(runner, "br-lan", Rates(0, 5000));
    auto result = bw.AddClientShaping("AA:00:00:00:00:01", ip, 0, 1000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "add client filter AA:00:00:00:00:01: invalid client IP " + ip);
    EXPECT_THAT(runner.Commands(), IsEmpty());
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 0u);
  }
}

}  // namespace
}  // namespace quenlark
