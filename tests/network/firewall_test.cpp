#include "network/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A command as one vector: the program name, then its arguments.
using Cmd = std::vector<std::string>;

std::vector<Cmd> Recorded(const RecordingRunner& runner) {
  std::vector<Cmd> out;
  for (const auto& c : runner.Commands()) {
    Cmd cmd{c.name};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    out.push_back(std::move(cmd));
  }
  return out;
}

Cmd Nft(std::initializer_list<std::string> args) {
  Cmd cmd{"nft"};
  cmd.insert(cmd.end(), args);
  return cmd;
}

// The 28 build steps with their error contexts, for LAN "wlan0", WAN "eth0"
// and gateway `gw`.
std::vector<std::pair<Cmd, std::string>> BuildSteps(const std::string& gw) {
  const std::string lan = "wlan0";
  return {
      {Nft({"delete", "table", "inet", "quenlark"}), ""},
      {Nft({"create", "table", "inet", "quenlark"}), "create table"},
      {Nft({"add", "set", "inet", "quenlark", "allowed_macs", "{ type ether_addr; }"}), "create allowed_macs set"},
      {Nft({"add", "set", "inet", "quenlark", "wan_interfaces", "{ type ifname; }"}), "create wan_interfaces set"},
      {Nft({"add", "element", "inet", "quenlark", "wan_interfaces", "{ eth0 }"}), "add wan interface"},
      {Nft({"add", "set", "inet", "quenlark", "walled_garden", "{ type ipv4_addr; flags interval; }"}),
       "create walled_garden set"},
      {Nft({"add", "set", "inet", "quenlark", "allowed_ips", "{ type ipv4_addr; }"}), "create allowed_ips set"},
      {Nft({"add", "set", "inet", "quenlark", "blocked_sites", "{ type ipv4_addr; flags interval; }"}),
       "create blocked_sites set"},
      {Nft({"add", "chain", "inet", "quenlark", "forward", "{ type filter hook forward priority 0; policy drop; }"}),
       "create forward chain"},
      {Nft({"add", "rule", "inet", "quenlark", "forward", "ct", "state", "established,related", "accept"}),
       "forward established rule"},
      {Nft({"add", "rule", "inet", "quenlark", "forward", "iifname", "@wan_interfaces", "accept"}),
       "forward wan-in rule"},
      {Nft({"add", "rule", "inet", "quenlark", "forward", "ip", "daddr", "@blocked_sites", "oifname",
            "@wan_interfaces", "drop"}),
       "forward blocked sites rule"},
      {Nft({"add", "rule", "inet", "quenlark", "forward", "ip", "daddr", "@walled_garden", "oifname",
            "@wan_interfaces", "accept"}),
       "forward walled garden rule"},
      {Nft({"add", "rule", "inet", "quenlark", "forward", "ether", "saddr", "@allowed_macs", "oifname",
            "@wan_interfaces", "accept"}),
       "forward allowed macs rule"},
      {Nft({"add", "rule", "inet", "quenlark", "forward", "ip", "saddr", "@allowed_ips", "oifname",
            "@wan_interfaces", "accept"}),
       "forward allowed ips rule"},
      {Nft({"add", "rule", "inet", "quenlark", "forward", "oifname", "@wan_interfaces", "reject"}),
       "forward reject rule"},
      {Nft({"add", "rule", "inet", "quenlark", "forward", "accept"}), "forward lan accept rule"},
      {Nft({"add", "chain", "inet", "quenlark", "prerouting",
            "{ type nat hook prerouting priority dstnat; policy accept; }"}),
       "create prerouting chain"},
      {Nft({"add", "rule", "inet", "quenlark", "prerouting", "iifname", lan, "ether", "saddr", "@allowed_macs",
            "accept"}),
       "prerouting skip authed mac"},
      {Nft({"add", "rule", "inet", "quenlark", "prerouting", "iifname", lan, "ip", "saddr", "@allowed_ips", "accept"}),
       "prerouting skip authed ip"},
      {Nft({"add", "rule", "inet", "quenlark", "prerouting", "iifname", lan, "ip", "daddr", "@walled_garden",
            "accept"}),
       "prerouting skip walled garden"},
      {Nft({"add", "rule", "inet", "quenlark", "prerouting", "iifname", lan, "ip", "daddr", gw, "accept"}),
       "prerouting skip gateway"},
      {Nft({"add", "rule", "inet", "quenlark", "prerouting", "iifname", lan, "udp", "dport", "53", "dnat", "ip", "to",
            gw + ":53"}),
       "dns udp redirect"},
      {Nft({"add", "rule", "inet", "quenlark", "prerouting", "iifname", lan, "tcp", "dport", "53", "dnat", "ip", "to",
            gw + ":53"}),
       "dns tcp redirect"},
      {Nft({"add", "rule", "inet", "quenlark", "prerouting", "iifname", lan, "tcp", "dport", "80", "dnat", "ip", "to",
            gw + ":80"}),
       "http redirect"},
      {Nft({"add", "rule", "inet", "quenlark", "prerouting", "iifname", lan, "tcp", "dport", "443", "dnat", "ip", "to",
            gw + ":80"}),
       "https redirect"},
      {Nft({"add", "chain", "inet", "quenlark", "postrouting",
            "{ type nat hook postrouting priority srcnat; policy accept; }"}),
       "create postrouting chain"},
      {Nft({"add", "rule", "inet", "quenlark", "postrouting", "oifname", "@wan_interfaces", "masquerade"}),
       "masquerade rule"},
  };
}

std::vector<Cmd> InitCommands(const std::string& gw) {
  std::vector<Cmd> cmds{{"sysctl", "-w", "net.ipv4.ip_forward=1"}, Nft({"delete", "table", "inet", "quenlark"})};
  for (auto& [cmd, context] : BuildSteps(gw)) cmds.push_back(cmd);
  return cmds;
}

TEST(FirewallTest, InitEnablesForwardingThenBuildsTheTableInOrder) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "192.168.50.1");
  ASSERT_TRUE(fw.Init());
  EXPECT_EQ(Recorded(runner), InitCommands("192.168.50.1"));
}

TEST(FirewallTest, StaleTableDeletionsNeverFailInit) {
  RecordingRunner runner;
  runner.OnPrefix("nft delete table", "", "exit status 1");
  LogCapture logs;
  FirewallManager fw(runner, "wlan0", "eth0", "10.9.0.1");
  ASSERT_TRUE(fw.Init());
  EXPECT_EQ(Recorded(runner).size(), 30u);
  EXPECT_TRUE(logs.Has({"WARN", "exec failed (ignored)", "delete table inet quenlark"}));
  EXPECT_TRUE(logs.Has({"INFO firewall: initialization complete"}));
}

TEST(FirewallTest, EmptyGatewayDefaultsTo10001) {
  LogCapture logs;
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "");
  EXPECT_EQ(fw.gateway_ip(), "10.0.0.1");
  EXPECT_TRUE(logs.Has({"WARN firewall: no gateway IP configured, defaulting to 10.0.0.1"}));
  EXPECT_THAT(runner.Commands(), IsEmpty());  // construction runs nothing
  ASSERT_TRUE(fw.Init());
  EXPECT_EQ(Recorded(runner), InitCommands("10.0.0.1"));
}

TEST(FirewallTest, HttpsIsRedirectedToPort80OfTheGateway) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.5.5.1");
  ASSERT_TRUE(fw.Init());
  int https_rules = 0;
  for (const auto& c : runner.Commands()) {
    const auto dport = std::ranges::find(c.args, "dport");
    if (dport == c.args.end() || *(dport + 1) != "443") continue;
    ++https_rules;
    EXPECT_EQ(c.args.back(), "10.5.5.1:80");
  }
  EXPECT_EQ(https_rules, 1);
}

TEST(FirewallTest, ForwardingFailureStopsBeforeAnyNftCommand) {
  RecordingRunner runner;
  runner.OnPrefix("sysctl", "", "exit status 255");
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  auto result = fw.Init();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "enable ip forwarding: sysctl [-w net.ipv4.ip_forward=1]: exit status 255 (stderr: )");
  EXPECT_EQ(runner.Commands().size(), 1u);
}

// Each build step from 2 to 28 fails in turn: the error names that step, the
// steps before it ran (nothing is rolled back) and nothing after it runs.
TEST(FirewallTest, FailingBuildStepReturnsItsErrorAndKeepsEarlierSteps) {
  const auto steps = BuildSteps("10.0.0.1");
  const auto all = InitCommands("10.0.0.1");
  for (size_t k = 1; k < steps.size(); ++k) {
    SCOPED_TRACE("step " + std::to_string(k + 1) + " " + steps[k].second);
    RecordingRunner runner;
    const Cmd failing = steps[k].first;
    runner.On([&](const std::string& name, const Args& args) {
      Cmd cmd{name};
      cmd.insert(cmd.end(), args.begin(), args.end());
      return cmd == failing;
    }, "", "exit status 1");
    FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
    auto result = fw.Init();
    ASSERT_FALSE(result);
    const Args failing_args(failing.begin() + 1, failing.end());
    EXPECT_EQ(result.error().message(),
              steps[k].second + ": nft " + FormatArgs(failing_args) + ": exit status 1 (stderr: )");
    // sysctl, the first deletion, then steps 1..k+1.
    const std::vector<Cmd> expected(all.begin(), all.begin() + static_cast<long>(k) + 3);
    EXPECT_EQ(Recorded(runner), expected);
  }
}

TEST(FirewallTest, AllowAndBlockWriteLowerCaseMacAndTheIp) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.AllowClient("AA:BB:CC:0D:0E:0F", "10.0.0.23"));
  ASSERT_TRUE(fw.BlockClient("AA:BB:CC:0D:0E:0F", "10.0.0.23"));
  EXPECT_THAT(Recorded(runner),
              ElementsAre(Nft({"add", "element", "inet", "quenlark", "allowed_macs", "{ aa:bb:cc:0d:0e:0f }"}),
                          Nft({"add", "element", "inet", "quenlark", "allowed_ips", "{ 10.0.0.23 }"}),
                          Nft({"delete", "element", "inet", "quenlark", "allowed_macs", "{ aa:bb:cc:0d:0e:0f }"}),
                          Nft({"delete", "element", "inet", "quenlark", "allowed_ips", "{ 10.0.0.23 }"})));
}

TEST(FirewallTest, EmptyIpTouchesOnlyTheMacSet) {
  RecordingRunner runner;
  LogCapture logs;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.AllowClient("3C:22:FB:01:02:03", ""));
  EXPECT_THAT(Recorded(runner),
              ElementsAre(Nft({"add", "element", "inet", "quenlark", "allowed_macs", "{ 3c:22:fb:01:02:03 }"})));
  EXPECT_TRUE(logs.Has({"INFO firewall: allowing client", "mac=3c:22:fb:01:02:03"}));
}

TEST(FirewallTest, ClientCommandFailuresAreLoggedNeverReturned) {
  RecordingRunner runner;
  runner.OnPrefix("nft delete element", "", "exit status 1");
  LogCapture logs;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  EXPECT_TRUE(fw.BlockClient("AA:BB:CC:DD:EE:FF", "10.0.0.9"));
  EXPECT_EQ(runner.Commands().size(), 2u);
  EXPECT_TRUE(logs.Has({"WARN exec failed (ignored)", "allowed_macs"}));
  EXPECT_TRUE(logs.Has({"WARN exec failed (ignored)", "allowed_ips"}));
}

// nft reads its arguments as one command text: a MAC or an address that is
// not one must never reach it.
TEST(FirewallTest, MalformedClientAddressesNeverReachNft) {
  struct Case {
    std::string mac, ip;
    size_t commands;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff }; flush table inet quenlark; add element inet quenlark allowed_macs {", "", 0},
      {"aa:bb:cc:dd:ee:ff", "10.0.0.5 }; delete table inet quenlark; add element inet quenlark allowed_ips { 1.1.1.1",
       1},
      {"not-a-mac", "10.0.0.5", 1},
      {"aa:bb:cc:dd:ee:ff", "10.0.0.256", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac + " / " + c.ip);
    RecordingRunner runner;
    LogCapture logs;
    FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
    EXPECT_TRUE(fw.AllowClient(c.mac, c.ip));
    EXPECT_EQ(runner.Commands().size(), c.commands);
    for (const auto& cmd : runner.Commands()) EXPECT_EQ(cmd.args.back().find(';'), std::string::npos);
    EXPECT_TRUE(logs.Has({"WARN firewall: invalid client"}));
  }
}

TEST(FirewallTest, HyphenatedMacIsWrittenWithColons) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.AllowClient("AA-BB-CC-DD-EE-FF", ""));
  EXPECT_EQ(runner.Commands().at(0).args.back(), "{ aa:bb:cc:dd:ee:ff }");
}

TEST(FirewallTest, AddressSetOperations) {
  using Op = Result<void> (FirewallManager::*)(const std::string&);
  struct Case {
    Op op;
    std::string verb, set, log, error;
  } cases[] = {
      {&FirewallManager::AddWalledGardenIP, "add", "walled_garden", "firewall: adding walled garden IP",
       "add walled garden ip"},
      {&FirewallManager::RemoveWalledGardenIP, "delete", "walled_garden", "firewall: removing walled garden IP",
       "remove walled garden ip"},
      {&FirewallManager::AddBlockedDomainIP, "add", "blocked_sites", "firewall: adding blocked site IP",
       "add blocked site ip"},
      {&FirewallManager::RemoveBlockedDomainIP, "delete", "blocked_sites", "firewall: removing blocked site IP",
       "remove blocked site ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    {
      RecordingRunner runner;
      LogCapture logs;
      FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
      ASSERT_TRUE((fw.*c.op)("93.184.216.34"));
      EXPECT_THAT(Recorded(runner), ElementsAre(Nft({c.verb, "element", "inet", "quenlark", c.set, "{ 93.184.216.34 }"})));
      EXPECT_TRUE(logs.Has({"INFO " + c.log, "ip=93.184.216.34"}));
    }
    {
      RecordingRunner runner;
      runner.OnPrefix("nft", "", "exit status 1");
      FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
      auto result = (fw.*c.op)("93.184.216.34");
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error + " 93.184.216.34: nft [" + c.verb + " element inet quenlark " +
                                              c.set + " { 93.184.216.34 }]: exit status 1 (stderr: )");
    }
    {
      RecordingRunner runner;
      FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
      auto result = (fw.*c.op)("1.2.3.4 }; flush ruleset; add element inet quenlark walled_garden { 5.6.7.8");
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message().starts_with(c.error + " 1.2.3.4 }"));
      EXPECT_THAT(runner.Commands(), IsEmpty());
    }
  }
}

TEST(FirewallTest, AddressSetsAcceptPrefixes) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  EXPECT_TRUE(fw.AddWalledGardenIP("157.240.0.0/16"));
  EXPECT_FALSE(fw.AddWalledGardenIP("157.240.0.0/33"));
  EXPECT_FALSE(fw.AddWalledGardenIP("157.240.0.0/"));
  EXPECT_FALSE(fw.AddBlockedDomainIP(""));
  EXPECT_EQ(runner.Commands().size(), 1u);
}

TEST(FirewallTest, CleanupDeletesTheTableAndNeverFails) {
  RecordingRunner runner;
  runner.OnPrefix("nft", "", "exit status 1");
  LogCapture logs;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  EXPECT_TRUE(fw.Cleanup());
  EXPECT_THAT(Recorded(runner), ElementsAre(Nft({"delete", "table", "inet", "quenlark"})));
  EXPECT_TRUE(logs.Has({"INFO firewall: cleaning up"}));
  EXPECT_TRUE(logs.Has({"INFO firewall: cleanup complete"}));
}

}  // namespace
}  // namespace quenlark
