// The start-up restore of many clients at once: the firewall's one nft
// transaction, the shaper's one tc process, and the flow deletions for only
// the phones the kernel lists. Commands are recorded, not run (the netns
// tests run them for real).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "network/bandwidth.h"
#include "network/firewall.h"
#include "network/flow_reset.h"
#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace quenlark {
namespace {

using testing::RecordedCommand;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<ClientAddress> Phones(int n) {
  std::vector<ClientAddress> out;
  for (int i = 0; i < n; ++i) out.push_back({"AA:00:00:00:00:0" + std::to_string(i), "10.0.0." + std::to_string(10 + i)});
  return out;
}

// getline drops the newline, so a script gives the same lines with or without a final one. A blank
// line in the middle stays as an empty string, and an empty script gives no lines.
std::vector<std::string> ScriptLinesOf(const RecordedCommand& c) {
  std::vector<std::string> lines;
  std::istringstream in(c.script);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FirewallRestore, NewClientsTakeOneTransactionAndHeldOnesTheirOwn) {
  RecordingRunner runner;
  FirewallManager fw(runner, "br-lan", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.Init());
  ASSERT_TRUE(fw.AllowClient("AA:00:00:00:00:09", "10.0.0.99"));  // held before the restore
  runner.Clear();

  std::vector<ClientAddress> allowed = Phones(3);
  allowed.push_back({"AA:00:00:00:00:09", "10.0.0.98"});  // held: moves on its own
  const std::vector<ClientAddress> ended = {{"AA:00:00:00:00:07", "10.0.0.77"}};  // not held: nothing to clear
  ASSERT_TRUE(fw.RestoreClients(allowed, ended));

  const auto commands = runner.Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].args.front(), "-f");
  // The whole script is compared because its order matters: the map elements name the counters,
  // and nft refuses a reference to a counter that does not exist yet. A counter's name is the MAC
  // in lower case without colons, so AA:00:00:00:00:01 gives c_aa0000000001_up. The client_up map
  // is keyed by MAC and address, client_down by address alone.
  EXPECT_EQ(ScriptLinesOf(commands[0]),
            (std::vector<std::string>{
                "add counter inet quenlark c_aa0000000000_up", "add counter inet quenlark c_aa0000000000_down",
                "add counter inet quenlark c_aa0000000001_up", "add counter inet quenlark c_aa0000000001_down",
                "add counter inet quenlark c_aa0000000002_up", "add counter inet quenlark c_aa0000000002_down",
                "add element inet quenlark allowed_clients { aa:00:00:00:00:00 . 10.0.0.10, aa:00:00:00:00:01 . "
                "10.0.0.11, aa:00:00:00:00:02 . 10.0.0.12 }",
                "add element inet quenlark client_up { aa:00:00:00:00:00 . 10.0.0.10 : \"c_aa0000000000_up\", "
                "aa:00:00:00:00:01 . 10.0.0.11 : \"c_aa0000000001_up\", aa:00:00:00:00:02 . 10.0.0.12 : "
                "\"c_aa0000000002_up\" }",
                "add element inet quenlark client_down { 10.0.0.10 : \"c_aa0000000000_down\", 10.0.0.11 : "
                "\"c_aa0000000001_down\", 10.0.0.12 : \"c_aa0000000002_down\" }",
            }));
  EXPECT_THAT(commands[1].Line(), HasSubstr("aa:00:00:00:00:09 . 10.0.0.98"));

  // The restored clients are held: an ended one that is gets blocked.
  runner.Clear();
  ASSERT_TRUE(fw.RestoreClients({}, std::vector<ClientAddress>{Phones(1)}));
  // With nobody to allow, no add transaction runs beside the deletion.
  ASSERT_EQ(runner.Commands().size(), 1u);
  EXPECT_THAT(runner.Commands()[0].Line(), HasSubstr("delete element inet quenlark allowed_clients { aa:00:00:00:00:00 . 10.0.0.10 }"));
}

TEST(FirewallRestore, AFailedTransactionLeavesTheClientsAllowedWithoutAPair) {
  RecordingRunner runner;
  FirewallManager fw(runner, "br-lan", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.Init());
  // Set after Init, so the refusal meets the restore's transaction and not the set-up.
  runner.OnPrefix("nft -f", "", "Error: refused");
  auto restored = fw.RestoreClients(Phones(2), {});
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().message().starts_with("restore clients: ")) << restored.error().message();
  // Allowed again with their address, they get their pair then.
  runner.Clear();
  ASSERT_TRUE(fw.AllowClient("AA:00:00:00:00:00", "10.0.0.10"));
  // This is the MAC and address of the refused batch, so an add here shows that the pair was not
  // taken as already in place.
  EXPECT_THAT(runner.Commands().back().Line(), HasSubstr("add element inet quenlark allowed_clients { aa:00:00:00:00:00 . 10.0.0.10 }"));
}

// The 1000 comes back as "ceil 1000kbit" in the class lines, so a client's own figure wins over
// the configured default of 5000.
std::vector<ClientRate> Rates(int n) {
  std::vector<ClientRate> out;
  for (const ClientAddress& p : Phones(n)) out.push_back({p.mac, p.ip, 0, 1000});
  return out;
}

TEST(ShapingRestore, EveryClientInOneForcedBatch) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(bw.Init());
  runner.Clear();
  ASSERT_TRUE(bw.RestoreClientShaping(Rates(3)));

  const auto commands = runner.Commands();
  ASSERT_EQ(commands.size(), 1u);
  // The first 16 characters stop before the batch file's name. With -force tc carries on after a
  // failing line, so one client's error does not cost the later ones their shaping.
  EXPECT_EQ(commands[0].Line().substr(0, 16), "tc -force -batch");
  const std::vector<std::string> lines = ScriptLinesOf(commands[0]);
  // Three lines for each client: class at 3i, leaf at 3i+1, filter at 3i+2. The leaf's text is not
  // compared here.
  ASSERT_EQ(lines.size(), 9u);
  for (int i = 0; i < 3; ++i) {
    const std::string id = "1:" + std::to_string(10 + i);
    EXPECT_EQ(lines[3 * i], "class add dev br-lan parent 1:1 classid " + id + " htb rate 8kbit ceil 1000kbit quantum 1514");
    // Each filter in the bucket of its address's last byte (hex), under its class number (hex).
    const std::string bucket = std::string(1, static_cast<char>('a' + i));
    // Both handle parts are the same letter only because addresses and class numbers both start at
    // 10: client 2 has last byte 12 and class 12, hence 100:c:c, while its flowid is written 1:12.
    EXPECT_EQ(lines[3 * i + 2], "filter add dev br-lan parent 1:0 prio 1 handle 100:" + bucket + ":" + bucket +
                                    " protocol ip u32 ht 100:" + bucket + ": match ip dst 10.0.0." +
                                    std::to_string(10 + i) + "/32 flowid " + id);
    EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:0" + std::to_string(i)), 10u + i);
  }
}

// Clients that leave together: one forced batch deletes every one's filter,
// leaf and class, and their numbers are free again.
TEST(ShapingRestore, ClientsRemovedTogetherGoInOneForcedBatch) {
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(bw.Init());
  ASSERT_TRUE(bw.RestoreClientShaping(Rates(3)));
  runner.Clear();
  // The first and third leave, so the one between them shows that only the named clients are
  // touched.
  const std::vector<std::string> leaving = {"AA:00:00:00:00:00", "AA:00:00:00:00:02"};
  ASSERT_TRUE(bw.RemoveClientsShaping(leaving));

  const auto commands = runner.Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Line().substr(0, 16), "tc -force -batch");
  // The filter goes before the class because the kernel refuses to delete an HTB class that a
  // filter still points to.
  EXPECT_EQ(ScriptLinesOf(commands[0]),
            (std::vector<std::string>{"filter del dev br-lan parent 1:0 prio 1 handle 100:a:a protocol ip u32",
                                      "qdisc del dev br-lan parent 1:10", "class del dev br-lan classid 1:10",
                                      "filter del dev br-lan parent 1:0 prio 1 handle 100:c:c protocol ip u32",
                                      "qdisc del dev br-lan parent 1:12", "class del dev br-lan classid 1:12"}));
  // Zero means the client has no class. The one that stays keeps number 11; numbers are not closed
  // up after a removal.
  EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:00"), 0u);
  EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:01"), 11u);
  EXPECT_EQ(bw.ClassIDOf("AA:00:00:00:00:02"), 0u);
}

TEST(ShapingRestore, EachFailingLineIsItsClientsError) {
  testing::LogCapture log;
  RecordingRunner runner;
  BandwidthManager bw(runner, "br-lan", BandwidthConfig{.DefaultUpKbps = 0, .DefaultDownKbps = 5000});
  ASSERT_TRUE(bw.Init());
  runner.Clear();
  // tc goes on past failures and names each: the second client's class and
  // leaf, and the third client's filter.
  runner.OnAnswer([](const std::string& name, const Args& args) { return name == "tc" && args.at(0) == "-force"; },
                  [](const RecordedCommand& c) -> Result<std::string> {
                    // tc names a failure by batch file and line, and the file's name is known only
                    // when the command runs, so the answer is built from its last argument.
                    const std::string& file = c.args.back();
                    return Fail(DescribeFailure(c.name, c.args, "exit status 1",
                                                "RTNETLINK answers: File exists\nCommand failed " + file +
                                                    ":4\nError: no leaf\nCommand failed " + file +
                                                    ":5\nError: bad filter\nCommand failed " + file + ":9\n"));
                  });
  auto restored = bw.RestoreClientShaping(Rates(3));
  ASSERT_FALSE(restored);
  // The returned error is the first failure in script order. The same client's leaf error and the
  // third client's filter error are not in it.
  EXPECT_EQ(restored.error().message(), "add client class AA:00:00:00:00:01: tc: RTNETLINK answers: File exists");
  EXPECT_TRUE(log.Contains("bandwidth: failed to restore client shaping mac=AA:00:00:00:00:01"));
  EXPECT_TRUE(log.Contains("bandwidth: failed to restore client shaping mac=AA:00:00:00:00:02 error=\"add client filter "
                           "AA:00:00:00:00:02: tc: Error: bad filter\""));
  EXPECT_FALSE(log.Contains("failed to restore client shaping mac=AA:00:00:00:00:00"));
  // A failed line is not tried again in a command of its own.
  EXPECT_EQ(runner.Commands().size(), 1u);
}

TEST(FlowRestore, OnlyThePhonesTheKernelListsHaveFlowsDeleted) {
  RecordingRunner inner_runner, runner;
  FirewallManager fw(inner_runner, "br-lan", "eth0", "10.0.0.1");
  FlowResettingFirewall flows(fw, runner);
  runner.OnPrefix("conntrack -L --dst-nat",
                  "tcp      6 117 SYN_SENT src=10.0.0.11 dst=93.184.216.34 sport=40000 dport=80 [UNREPLIED] "
                  "src=10.0.0.1 dst=10.0.0.11 sport=80 dport=40000 mark=0 use=1\n"
                  "udp      17 29 src=10.0.0.200 dst=8.8.8.8 sport=5353 dport=53 src=10.0.0.1 dst=10.0.0.200\n");
  runner.OnPrefix("conntrack -L --src-nat",
                  "tcp      6 431999 ESTABLISHED src=10.0.0.77 dst=1.1.1.1 sport=1 dport=443 src=1.1.1.1 "
                  "dst=192.0.2.1 sport=443 dport=1 [ASSURED] mark=0 use=1\n");
  const std::vector<ClientAddress> ended = {{"AA:00:00:00:00:07", "10.0.0.77"}, {"AA:00:00:00:00:08", "10.0.0.88"}};
  ASSERT_TRUE(flows.RestoreClients(Phones(3), ended));

  const auto commands = runner.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].Line(), "conntrack -L --dst-nat");
  EXPECT_EQ(commands[1].Line(), "conntrack -L --src-nat");
  EXPECT_EQ(commands[2].args.front(), "-R");
  // Each deletion keeps the NAT kind of the listing it came from, so the phone's other flows are
  // left alone. Both go through one conntrack process.
  EXPECT_THAT(ScriptLinesOf(commands[2]), ElementsAre("-D -s 10.0.0.11 --dst-nat", "-D -s 10.0.0.77 --src-nat"));
}

TEST(FlowRestore, NothingListedRunsNoDeletion) {
  RecordingRunner inner_runner, runner;
  FirewallManager fw(inner_runner, "br-lan", "eth0", "10.0.0.1");
  FlowResettingFirewall flows(fw, runner);
  ASSERT_TRUE(flows.RestoreClients(Phones(2), {}));
  // With no ended clients the --src-nat listing is not even asked for, and with no phone found no
  // -R batch follows.
  ASSERT_EQ(runner.Commands().size(), 1u);
  EXPECT_EQ(runner.Commands()[0].Line(), "conntrack -L --dst-nat");
}

}  // namespace
}  // namespace quenlark
