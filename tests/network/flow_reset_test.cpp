// The flow deletion around the real firewall manager, both recorded by one
// runner: the order of the commands shows that flows go only after the
// access changed.
#include "network/flow_reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/firewall.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kMac = "AA:BB:CC:DD:EE:01";
// conntrack prints this and exits with a failure when a deletion matched no entry, so it arrives
// as an error although nothing went wrong.
constexpr const char* kNothingDeleted = "conntrack v1.4.7 (conntrack-tools): 0 flow entries have been deleted.";

// Goes by the program's name, so that an answer prepared with it leaves the nft commands alone.
bool IsConntrack(const std::string& name, const Args&) { return name == "conntrack"; }

std::vector<std::string> ConntrackLines(const RecordingRunner& runner) {
  std::vector<std::string> out;
  for (const auto& line : runner.Lines()) {
    if (line.starts_with("conntrack")) out.push_back(line);
  }
  return out;
}

// The members are built in this order and need it: the firewall uses the runner, and the flow
// wrapper uses both. One shared runner puts nft and conntrack commands into a single sequence.
struct Gateway {
  RecordingRunner runner;
  FirewallManager firewall{runner, "wlan0", "eth0", "10.0.0.1"};
  FlowResettingFirewall flows{firewall, runner};
};

TEST(FlowResetTest, DeletesTheFlowsTheAccessChangeLeftBehind) {
  struct Case {
    std::string name;
    bool allow;
    std::string ip;
    std::vector<std::string> conntrack;
  };
  // A connection keeps the address translation it began with. An allowed client's flows that were
  // redirected to the gateway (--dst-nat) therefore have to go, and so do a blocked client's
  // masqueraded ones (--src-nat), which the rule for established connections could keep passing.
  // The last four cases give no IPv4 address and so run no conntrack.
  const Case cases[] = {
      {"allowed: captured flows", true, "10.0.0.23", {"conntrack -D -s 10.0.0.23 --dst-nat"}},
      {"blocked: forwarded flows", false, "10.0.0.23", {"conntrack -D -s 10.0.0.23 --src-nat"}},
      {"allowed without ip", true, "", {}},
      {"blocked without ip", false, "", {}},
      {"an option is no address", true, "--flush", {}},
      {"ipv6 names no lan flow", false, "fe80::1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    auto changed = c.allow ? gw.flows.AllowClient(kMac, c.ip) : gw.flows.BlockClient(kMac, c.ip);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(ConntrackLines(gw.runner), c.conntrack);
    if (!c.conntrack.empty()) {
      // If the flows went first, a packet arriving in between could set the same flow up again
      // under the old rules.
      const auto lines = gw.runner.Lines();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_TRUE(lines.front().starts_with("nft")) << lines.front();  // the access first
      EXPECT_EQ(lines.back(), c.conntrack.back());
    }
  }
}

TEST(FlowResetTest, FailuresNeverFailTheAccessAndWarnOncePerOutage) {
  LogCapture log;
  Gateway gw;
  gw.runner.On(IsConntrack, "", kNothingDeleted);  // conntrack's "nothing matched"
  ASSERT_TRUE(gw.flows.AllowClient(kMac, "10.0.0.23"));
  EXPECT_FALSE(log.Contains("open connections not reset")) << log.All();

  Gateway broken;
  broken.runner.On(IsConntrack, "", "conntrack: Operation not supported");
  // Three rounds of allow and block make six failed deletions in a row, which count as one outage.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(broken.flows.AllowClient(kMac, "10.0.0.23"));
    ASSERT_TRUE(broken.flows.BlockClient(kMac, "10.0.0.23"));
  }
  // The deletion is still tried each time; it is the warning that is held back.
  EXPECT_EQ(ConntrackLines(broken.runner).size(), 6u);
  std::vector<std::string> warns;
  for (const auto& line : log.Lines()) {
    if (line.find("WARN") != std::string::npos) warns.push_back(line);
  }
  // The capture also holds the lines of the first gateway, so a total of one shows that it gave no
  // warning.
  ASSERT_EQ(warns.size(), 1u) << log.All();
  EXPECT_NE(warns[0].find("open connections not reset"), std::string::npos);
  EXPECT_NE(warns[0].find("Operation not supported"), std::string::npos);
}

TEST(FlowResetTest, WarnsAgainAfterItWorkedInBetween) {
  LogCapture log;
  Gateway gw;
  bool fail = true;
  // Holds the flag by reference, so that the test can switch between failing and working without
  // preparing a new answer.
  gw.runner.OnAnswer(IsConntrack, [&fail](const testing::RecordedCommand&) -> Result<std::string> {
    if (fail) return std::unexpected(Error("conntrack: netlink unavailable"));
    return std::string();
  });
  ASSERT_TRUE(gw.flows.AllowClient(kMac, "10.0.0.23"));
  fail = false;
  // This success ends the outage, so the next failure warns again: fail, work, fail gives two
  // warnings.
  ASSERT_TRUE(gw.flows.BlockClient(kMac, "10.0.0.23"));
  fail = true;
  ASSERT_TRUE(gw.flows.AllowClient(kMac, "10.0.0.23"));
  int warns = 0;
  for (const auto& line : log.Lines()) warns += line.find("WARN") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warns, 2) << log.All();
}

}  // namespace
}  // namespace quenlark
