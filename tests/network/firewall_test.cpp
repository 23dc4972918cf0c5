/*
 * Checks FirewallManager by the commands it hands to a RecordingRunner, compared as text, with
 * failures prepared through OnPrefix and OnAnswer. Init and Rebuild lay the whole table as one
 * `nft -f` script, read back through BuildScript or ScriptLines, while client, trusted-device and
 * address changes are single `nft` commands. The manager remembers what it has allowed, so the
 * order of calls inside a test matters: later commands and rebuilds depend on earlier ones.
 * Clearing the runner drops the commands recorded so far but not what the manager holds.
 */
#include "network/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_runner.h"

namespace quenlark {
namespace {

using testing::LogCapture;
using testing::RecordedCommand;
using testing::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A command as one vector: the program name, then its arguments.
using Cmd = std::vector<std::string>;

// Keeps each argument separate, so that a test can check the exact boundaries between arguments,
// which a joined line would hide.
std::vector<Cmd> Recorded(const RecordingRunner& runner) {
  std::vector<Cmd> out;
  for (const auto& c : runner.Commands()) {
    Cmd cmd{c.name};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    out.push_back(std::move(cmd));
  }
  return out;
}

// Builds an expected command in the same form as Recorded, with the program name first.
Cmd Nft(std::initializer_list<std::string> args) {
  Cmd cmd{"nft"};
  cmd.insert(cmd.end(), args);
  return cmd;
}

// The error context of each line of the build script after its first
// ("add table"), in order: "" for the stale table's deletion, which has none.
const std::vector<std::string> kStepContexts = {
    "", "create table", "create allowed_clients set", "create trusted_macs set", "create wan_interfaces set",
    "add wan interface", "create walled_garden set", "create blocked_sites set", "create forward chain",
    "create client_up map", "create client_down map", "create client_quota_up map", "create client_quota_down map",
    "forward count upload rule", "forward count download rule", "forward established rule", "forward wan-in rule", "forward blocked sites rule",
    "forward walled garden rule", "forward allowed clients rule", "forward trusted macs rule", "forward reject rule",
    "forward lan accept rule", "create prerouting chain", "prerouting skip allowed clients",
    "prerouting skip trusted macs", "prerouting skip walled garden", "prerouting skip gateway", "dns udp redirect",
    "dns tcp redirect", "http redirect", "https redirect", "create postrouting chain", "masquerade rule",
    "create dns_queries set", "create dns_answers set", "create input chain", "input dns allowed clients",
    "input dns trusted macs", "input dns unpaid limit", "create output chain", "output dns unpaid limit"
};

// The build script's lines as Init hands them to `nft -f`.
std::vector<std::string> BuildScript(const RecordingRunner& runner) {
  std::vector<std::string> script;
  // ScriptLines shows a script's lines below the "nft -f" header, indented by two spaces. The
  // first line without that indent ends the script, so indented text counts only below such a
  // header; the indent is cut off to leave plain nft text.
  bool in_script = false;
  for (const auto& line : runner.ScriptLines()) {
    if (line == "nft -f") {
      in_script = true;
    } else if (in_script && line.starts_with("  ")) {
      script.push_back(line.substr(2));
    } else {
      in_script = false;
    }
  }
  return script;
}

// The name is tested first, so that args.at(0), which throws on an empty list, is evaluated for
// nft alone.
bool IsNftScript(const std::string& name, const Args& args) { return name == "nft" && args.at(0) == "-f"; }

TEST(FirewallTest, InitEnablesForwardingThenBuildsTheTableInOneTransaction) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "192.168.50.1");
  ASSERT_TRUE(fw.Init());
  const auto lines = runner.ScriptLines();
  // Guards the range taken below: begin() + 4 on a shorter vector would be undefined.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"sysctl -w net.ipv4.ip_forward=1", "nft -j list counters table inet quenlark",
                                      "nft delete table inet quenlark", "nft -f"}));
  const auto script = BuildScript(runner);
  // With 42 contexts the script has 43 lines: the table's own, then one for each step, counting
  // the first step, whose context is empty.
  ASSERT_EQ(script.size(), kStepContexts.size() + 1) << "one script line per step, after the table's";
  EXPECT_EQ(script.front(), "add table inet quenlark");
  // Four commands and 43 script lines make 47, so a command run after the script would break the
  // sum.
  EXPECT_EQ(lines.size(), 4 + script.size()) << "nothing runs after the script";
}

TEST(FirewallTest, StaleTableDeletionsNeverFailInit) {
  RecordingRunner runner;
  // nft reports an error when the table to delete does not exist, as on a first start, so Init has
  // to go on past it and log it as a warning.
  runner.OnPrefix("nft delete table", "", "exit status 1");
  LogCapture logs;
  FirewallManager fw(runner, "wlan0", "eth0", "10.9.0.1");
  ASSERT_TRUE(fw.Init());
  // All four still run: sysctl, the counter listing, the failed deletion and the script.
  EXPECT_EQ(Recorded(runner).size(), 4u);
  EXPECT_TRUE(logs.Has({"WARN", "exec failed (ignored)", "delete table inet quenlark"}));
  EXPECT_TRUE(logs.Has({"INFO firewall: initialization complete"}));
}

TEST(FirewallTest, EmptyGatewayDefaultsTo10001) {
  // The capture has to exist before the manager, because the default is chosen and logged in the
  // constructor.
  LogCapture logs;
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "");
  EXPECT_EQ(fw.gateway_ip(), "10.0.0.1");
  EXPECT_TRUE(logs.Has({"WARN firewall: no gateway IP configured, defaulting to 10.0.0.1"}));
  EXPECT_THAT(runner.Commands(), IsEmpty());  // construction runs nothing
  ASSERT_TRUE(fw.Init());
  const auto script = BuildScript(runner);
  const std::string dns = "add rule inet quenlark prerouting iifname wlan0 udp dport 53 dnat ip to 10.0.0.1:53";
  EXPECT_NE(std::ranges::find(script, dns), script.end());
}

TEST(FirewallTest, HttpsIsRedirectedToPort80OfTheGateway) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.5.5.1");
  ASSERT_TRUE(fw.Init());
  int https_rules = 0;
  for (const auto& line : runner.ScriptLines()) {
    // The spaces around the port keep longer numbers such as 4430 from matching.
    if (line.find(" dport 443 ") == std::string::npos) continue;
    ++https_rules;
    EXPECT_TRUE(line.ends_with(" dnat ip to 10.5.5.1:80")) << line;
  }
  // Without this count a script lacking the rule would pass, as the loop would have checked
  // nothing.
  EXPECT_EQ(https_rules, 1);
}

TEST(FirewallTest, ForwardingFailureStopsBeforeAnyNftCommand) {
  RecordingRunner runner;
  runner.OnPrefix("sysctl", "", "exit status 255");
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  auto result = fw.Init();
  ASSERT_FALSE(result);
  // The message is made of the step's context, the program with its arguments in brackets, the
  // exit status and the stderr text, which is empty here.
  EXPECT_EQ(result.error().message(),
            "enable ip forwarding: sysctl [-w net.ipv4.ip_forward=1]: exit status 255 (stderr: )");
  // A failed command is recorded too, so a count of one means that Init stopped at sysctl.
  EXPECT_EQ(runner.Commands().size(), 1u);
}

// The build is one transaction: when nft refuses it, its error names the
// failing line of the script ("FILE:<line>:<columns>: Error: ..."), and Init
// reports the error under that line's step. Line 1 is the "add table" that
// precedes the steps; a line of no step with a context, or none at all, is
// reported under the first context, "create table".
TEST(FirewallTest, RefusedBuildIsReportedUnderTheFailingLinesStep) {
  const auto& steps = kStepContexts;
  std::vector<std::pair<std::string, std::string>> cases;  // where nft's error points, the context expected
  for (size_t k = 1; k < steps.size(); ++k) cases.emplace_back(":" + std::to_string(k + 2) + ":1-5", steps[k]);
  cases.emplace_back(":1:1-5", "create table");  // the preamble's "add table"
  cases.emplace_back(":2:1-5", "create table");  // the stale-table deletion, a step without a context
  // The script has steps.size() + 1 lines, 43 here, so 44 is the first number that names none of
  // them.
  cases.emplace_back(":" + std::to_string(steps.size() + 2) + ":1-5", "create table");  // past the last line
  cases.emplace_back("", "create table");          // no line named
  for (const auto& [where, context] : cases) {
    SCOPED_TRACE(where + " " + context);
    RecordingRunner runner;
    // nft's error begins with the script's file name, which is known only once the command
    // arrives, so the answer is built from the command's second argument. The position is captured
    // by value and goes between the file name and the error text.
    runner.OnAnswer(IsNftScript, [where](const RecordedCommand& c) -> Result<std::string> {
      return Fail(DescribeFailure(c.name, c.args, "exit status 1", c.args.at(1) + where + ": Error: refused\n"));
    });
    FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
    auto result = fw.Init();
    ASSERT_FALSE(result);
    // The file name is needed twice in the expected text: in the argument list and at the start of
    // nft's stderr, whose newline is kept.
    const std::string file = runner.Commands().back().args.at(1);
    EXPECT_EQ(result.error().message(),
              context + ": nft [-f " + file + "]: exit status 1 (stderr: " + file + where + ": Error: refused\n)");
    EXPECT_EQ(BuildScript(runner).size(), steps.size() + 1) << "the whole build was asked for";
    EXPECT_TRUE(IsNftScript(runner.Commands().back().name, runner.Commands().back().args)) << "nothing after it";
    // nft applies a script as a whole or not at all, so after a refusal the manager must not count
    // its table as built.
    EXPECT_FALSE(fw.built());
  }
}

// What one client's commands hold, for the MAC "aa:bb:cc:0d:0e:0f".
const std::string kCounters = "add counter inet quenlark c_aabbcc0d0e0f_up ; add counter inet quenlark c_aabbcc0d0e0f_down";
// The elements that give `ip` access and count its bytes (its download only with `down`).
std::vector<std::string> Elements(const std::string& ip, bool down) {
  // The upload map is keyed by MAC and address together, the download map by the address alone,
  // which is why a download element can pass from one MAC to another.
  std::vector<std::string> out{
      "element inet quenlark allowed_clients { aa:bb:cc:0d:0e:0f . " + ip + " }",
      "element inet quenlark client_up { aa:bb:cc:0d:0e:0f . " + ip + " : \"c_aabbcc0d0e0f_up\" }"};
  if (down) out.push_back("element inet quenlark client_down { " + ip + " : \"c_aabbcc0d0e0f_down\" }");
  return out;
}
// Each part begins with " ; ", so the result can follow kCounters or another part directly.
std::string Put(const std::string& ip, bool down) {
  std::string out;
  for (const auto& e : Elements(ip, down)) out += " ; add " + e;
  return out;
}
// For an address without its download this gives four commands: add and delete of the allowed
// pair, then add and delete of the client_up element.
std::string Drop(const std::string& ip, bool down) {
  std::string out;
  for (const auto& e : Elements(ip, down)) out += " ; add " + e + " ; delete " + e;
  return out;
}

// Each change is one command (one transaction). A delete follows an add of
// the same element, so that one already gone fails nothing; a new address
// replaces the MAC's pair and its counting elements in the same command,
// and the counters stay until the MAC is blocked.
TEST(FirewallTest, ClientsAreAllowedByTheirMacAndAddressPair) {
  // The counters are deleted last, after the elements that refer to them, because nft refuses to
  // delete a counter still in use.
  const std::string removed = " ; delete counter inet quenlark c_aabbcc0d0e0f_up ; "
                              "delete counter inet quenlark c_aabbcc0d0e0f_down";
  struct Step {
    bool allow;
    std::string ip;
    std::vector<std::string> lines;  // the commands it runs
  } steps[] = {
      {true, "", {}},  // no address yet: no pair, no access
      {true, "10.0.0.23", {"nft " + kCounters + Put("10.0.0.23", true)}},
      {true, "10.0.0.23", {"nft " + kCounters + Put("10.0.0.23", true)}},  // again: nothing removed
      {true, "10.0.0.42", {"nft " + kCounters + Drop("10.0.0.23", true) + Put("10.0.0.42", true)}},
      // Blocking removes what the MAC holds, whatever address the caller knew.
      {false, "10.0.0.23", {"nft " + kCounters + Drop("10.0.0.42", true) + Drop("10.0.0.23", false) + removed}},
      {false, "", {}},
  };
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  for (const auto& step : steps) {
    SCOPED_TRACE((step.allow ? "allow " : "block ") + step.ip);
    runner.Clear();
    // The MAC goes in with upper-case letters and is expected in lower case in the commands.
    ASSERT_TRUE(step.allow ? fw.AllowClient("AA:BB:CC:0D:0E:0F", step.ip) : fw.BlockClient("AA:BB:CC:0D:0E:0F", step.ip));
    EXPECT_EQ(runner.Lines(), step.lines);
  }
}

// The download map holds one MAC per address: a phone that takes an address
// another allowed MAC still holds takes its download element over, and the
// other's block then leaves it alone.
TEST(FirewallTest, AnAddressCountsTheDownloadOfItsLatestPhoneOnly) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.AllowClient("AA:BB:CC:00:00:01", "10.0.0.9"));
  runner.Clear();
  ASSERT_TRUE(fw.AllowClient("AA:BB:CC:0D:0E:0F", "10.0.0.9"));
  // The element has to be deleted with the first MAC's counter as its value before the second
  // MAC's is added, since an address can stand in the map only once.
  const std::string other = "element inet quenlark client_down { 10.0.0.9 : \"c_aabbcc000001_down\" }";
  EXPECT_THAT(runner.Lines(), ElementsAre("nft " + kCounters + " ; add " + other + " ; delete " + other +
                                          Put("10.0.0.9", true)));
  runner.Clear();
  ASSERT_TRUE(fw.BlockClient("AA:BB:CC:00:00:01", "10.0.0.9"));
  ASSERT_EQ(runner.Lines().size(), 1u);
  EXPECT_EQ(runner.Lines()[0].find("client_down"), std::string::npos) << runner.Lines()[0];
}

// Every client's counters come from one listing, whatever their number,
// keyed by the MAC the session manager uses.
TEST(FirewallTest, ClientTrafficIsReadInOneListing) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.AllowClient("aa:bb:cc:0d:0e:0f", "10.0.0.23"));
  ASSERT_TRUE(fw.AllowClient("AA:BB:CC:00:00:01", "10.0.0.24"));
  ASSERT_TRUE(fw.AllowClient("AA:BB:CC:00:00:02", ""));  // no address: no counters yet
  runner.Clear();
  // Besides the counters of two clients, the answer holds a metainfo object, which is no counter,
  // and a counter for a MAC that was not allowed here. Neither may show up in the result.
  runner.OnPrefix("nft -j list counters",
                  R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
                     {"counter": {"family": "inet", "name": "c_aabbcc0d0e0f_up", "table": "quenlark", "packets": 3, "bytes": 120}},
                     {"counter": {"family": "inet", "name": "c_aabbcc0d0e0f_down", "table": "quenlark", "packets": 9, "bytes": 9000}},
                     {"counter": {"family": "inet", "name": "c_aabbcc000001_up", "table": "quenlark", "packets": 0, "bytes": 0}},
                     {"counter": {"family": "inet", "name": "c_aabbcc000001_down", "table": "quenlark", "packets": 1, "bytes": 60}},
                     {"counter": {"family": "inet", "name": "c_ffffffffffff_up", "table": "quenlark", "packets": 1, "bytes": 5}}]})");
  auto read = fw.ReadClientTraffic();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_THAT(runner.Lines(), ElementsAre("nft -j list counters table inet quenlark"));
  ASSERT_EQ(read->size(), 2u);
  // The key has upper-case letters and colons, although the client was allowed in lower case and
  // the counter's name has no separators.
  EXPECT_EQ(read->at("AA:BB:CC:0D:0E:0F").up, 120u);
  EXPECT_EQ(read->at("AA:BB:CC:0D:0E:0F").down, 9000u);
  // The total adds both directions: 0 bytes up and 60 down.
  EXPECT_EQ(read->at("AA:BB:CC:00:00:01").total(), 60u);

  RecordingRunner garbled;
  // The command succeeds but its JSON breaks off inside the array, so the error has to come from
  // reading the text, not from nft.
  garbled.OnPrefix("nft -j list counters", "{\"nftables\": [");
  FirewallManager other(garbled, "wlan0", "eth0", "10.0.0.1");
  auto bad = other.ReadClientTraffic();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("read client counters: ")) << bad.error().message();
}

// A MAC allowed before its address was known gets its pair once allowed
// with the address, and a rebuild lays every pair, trusted MAC and address
// the manager holds.
TEST(FirewallTest, RebuildKeepsThePairsAndTheTrustedDevices) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.AllowClient("3C:22:FB:01:02:03", ""));
  ASSERT_TRUE(fw.AllowClient("AA:BB:CC:DD:EE:01", "10.0.0.5"));
  ASSERT_TRUE(fw.AllowClient("AA:BB:CC:DD:EE:01", "10.0.0.6"));
  ASSERT_TRUE(fw.AllowClient("AA:BB:CC:DD:EE:02", "10.0.0.7"));
  // No address is given, so the manager has to find the pair by the MAC; nothing of this client
  // may come back with the rebuild.
  ASSERT_TRUE(fw.BlockClient("AA:BB:CC:DD:EE:02", ""));
  ASSERT_TRUE(fw.AddTrustedMAC("AA-BB-CC-00-00-09"));
  ASSERT_TRUE(fw.AddWalledGardenIP("93.184.216.34"));
  runner.Clear();
  ASSERT_TRUE(fw.Rebuild("wlan1", "eth1", "10.0.0.1"));
  const auto lines = runner.ScriptLines();
  // The remembered state follows the fixed steps and so forms the end of the script. Four counters
  // for two MACs, three elements for the one pair, one trusted MAC and one garden address make
  // nine lines. The counters stand before the map elements that name them.
  const std::vector<std::string> tail(lines.end() - 9, lines.end());
  EXPECT_THAT(tail, ElementsAre("  add counter inet quenlark c_3c22fb010203_up",
                                "  add counter inet quenlark c_3c22fb010203_down",
                                "  add counter inet quenlark c_aabbccddee01_up",
                                "  add counter inet quenlark c_aabbccddee01_down",
                                "  add element inet quenlark allowed_clients { aa:bb:cc:dd:ee:01 . 10.0.0.6 }",
                                "  add element inet quenlark client_up { aa:bb:cc:dd:ee:01 . 10.0.0.6 : "
                                "\"c_aabbccddee01_up\" }",
                                "  add element inet quenlark client_down { 10.0.0.6 : \"c_aabbccddee01_down\" }",
                                "  add element inet quenlark trusted_macs { aa:bb:cc:00:00:09 }",
                                "  add element inet quenlark walled_garden { 93.184.216.34 }"));
  runner.Clear();
  // The MAC from the first call, now in lower case and with an address, so that its pair can be
  // added at last.
  ASSERT_TRUE(fw.AllowClient("3c:22:fb:01:02:03", "10.0.0.8"));
  ASSERT_EQ(runner.Lines().size(), 1u);
  EXPECT_NE(runner.Lines()[0].find("add element inet quenlark allowed_clients { 3c:22:fb:01:02:03 . 10.0.0.8 }"),
            std::string::npos);
}

TEST(FirewallTest, TrustedDevicesAreEditedByMac) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.AddTrustedMAC("AA:BB:CC:00:00:09"));
  // Removal uses another spelling than the adding did, hyphens and lower case, and still has to
  // name the same element.
  ASSERT_TRUE(fw.RemoveTrustedMAC("aa-bb-cc-00-00-09"));
  EXPECT_THAT(runner.Lines(), ElementsAre("nft add element inet quenlark trusted_macs { aa:bb:cc:00:00:09 }",
                                          "nft add element inet quenlark trusted_macs { aa:bb:cc:00:00:09 } ; "
                                          "delete element inet quenlark trusted_macs { aa:bb:cc:00:00:09 }"));
  // The second string would close the element and go on with further nft commands. Adding and
  // removing both refuse it, and the error quotes the text as it was given.
  for (const std::string bad : {"", "aa:bb:cc:00:00:09 }; flush ruleset; add element inet quenlark trusted_macs {"}) {
    auto added = fw.AddTrustedMAC(bad);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "add trusted device " + bad + ": not a MAC address");
    EXPECT_FALSE(fw.RemoveTrustedMAC(bad));
  }
  // Still the two commands from above, so the refused strings ran none.
  EXPECT_EQ(runner.Commands().size(), 2u);
  runner.OnPrefix("nft", "", "exit status 1");
  // Unlike a client change, a failed change of a trusted device is returned to the caller, with
  // the MAC in the caller's spelling.
  auto failed = fw.AddTrustedMAC("AA:BB:CC:00:00:0A");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("add trusted device AA:BB:CC:00:00:0A: nft [add element")) << failed.error().message();
}

TEST(FirewallTest, ClientCommandFailuresAreLoggedNeverReturned) {
  RecordingRunner runner;
  runner.OnPrefix("nft", "", "exit status 1");
  LogCapture logs;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  // Both calls report success though nft fails each time, so a caller can learn of the failure
  // only from the log.
  EXPECT_TRUE(fw.AllowClient("AA:BB:CC:DD:EE:FF", "10.0.0.9"));
  EXPECT_TRUE(fw.BlockClient("AA:BB:CC:DD:EE:FF", "10.0.0.9"));
  EXPECT_EQ(runner.Commands().size(), 2u);
  EXPECT_TRUE(logs.Has({"WARN exec failed (ignored)", "add element inet quenlark allowed_clients"}));
  // The failed allow left no pair, so the block removes only the pair it was told of.
  EXPECT_TRUE(logs.Has({"WARN exec failed (ignored)", "delete element inet quenlark allowed_clients"}));
}

// nft reads its arguments as one command text: a MAC or an address that is
// not one must never reach it.
TEST(FirewallTest, MalformedClientAddressesNeverReachNft) {
  // The first two cases put nft syntax into one field while the other is well formed, so each
  // field has to be checked by itself. The last address is wrong only in its final number, which
  // is above 255.
  struct Case {
    std::string mac, ip;
    size_t commands;
  } cases[] = {
      {"aa:bb:cc:dd:ee:ff . 10.0.0.5 }; flush table inet quenlark; add element inet quenlark allowed_clients {",
       "10.0.0.5", 0},
      {"aa:bb:cc:dd:ee:ff", "10.0.0.5 }; delete table inet quenlark; add element inet quenlark trusted_macs { 1.1.1.1",
       0},
      {"not-a-mac", "10.0.0.5", 0},  // never by the address alone
      {"aa:bb:cc:dd:ee:ff", "10.0.0.256", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac + " / " + c.ip);
    RecordingRunner runner;
    LogCapture logs;
    FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
    // A refused client is no error to the caller: the call succeeds, runs nothing and leaves a
    // warning.
    EXPECT_TRUE(fw.AllowClient(c.mac, c.ip));
    EXPECT_EQ(runner.Commands().size(), c.commands);
    for (const auto& cmd : runner.Commands()) {
      for (const auto& arg : cmd.args) EXPECT_TRUE(arg == ";" || arg.find(';') == std::string::npos) << arg;
    }
    EXPECT_TRUE(logs.Has({"WARN firewall: invalid client"}));
  }
}

TEST(FirewallTest, HyphenatedMacIsWrittenWithColons) {
  RecordingRunner runner;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  ASSERT_TRUE(fw.AllowClient("AA-BB-CC-DD-EE-FF", "10.0.0.3"));
  // A copy of the arguments, so that the search and end() work on the same vector. The braces and
  // the pair form one argument, which is why the whole string is looked for.
  const Args args = runner.Commands().at(0).args;
  EXPECT_NE(std::ranges::find(args, "{ aa:bb:cc:dd:ee:ff . 10.0.0.3 }"), args.end());
}

TEST(FirewallTest, AddressSetOperations) {
  using Op = Result<void> (FirewallManager::*)(const std::string&);
  // The four operations share one signature, so a table of member pointers can put each through
  // the same three checks: accepted, refused by nft, and malformed.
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
      // The delete goes out alone, without the add that comes before it for clients and trusted
      // devices.
      EXPECT_THAT(Recorded(runner), ElementsAre(Nft({c.verb, "element", "inet", "quenlark", c.set, "{ 93.184.216.34 }"})));
      EXPECT_TRUE(logs.Has({"INFO " + c.log, "ip=93.184.216.34"}));
    }
    {
      RecordingRunner runner;
      runner.OnPrefix("nft", "", "exit status 1");
      FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
      // Here a refusal by nft is returned, with the operation and the address put in front of the
      // command's own error.
      auto result = (fw.*c.op)("93.184.216.34");
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error + " 93.184.216.34: nft [" + c.verb + " element inet quenlark " +
                                              c.set + " { 93.184.216.34 }]: exit status 1 (stderr: )");
    }
    {
      RecordingRunner runner;
      FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
      // The text begins with a good address, so a check of its start alone would let it through.
      // It has to be refused before a command is made, for removals as well.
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
  // A length of 16 is accepted, 33 exceeds the 32 bits of an IPv4 address, and a slash needs a
  // number after it. The one command counted below belongs to this first call.
  EXPECT_TRUE(fw.AddWalledGardenIP("157.240.0.0/16"));
  EXPECT_FALSE(fw.AddWalledGardenIP("157.240.0.0/33"));
  EXPECT_FALSE(fw.AddWalledGardenIP("157.240.0.0/"));
  EXPECT_FALSE(fw.AddBlockedDomainIP(""));
  EXPECT_EQ(runner.Commands().size(), 1u);
}

TEST(FirewallTest, CleanupDeletesTheTableAndNeverFails) {
  RecordingRunner runner;
  // The deletion fails here, as it would if the table had not been built; Cleanup still succeeds
  // and logs its completion.
  runner.OnPrefix("nft", "", "exit status 1");
  LogCapture logs;
  FirewallManager fw(runner, "wlan0", "eth0", "10.0.0.1");
  EXPECT_TRUE(fw.Cleanup());
  // Deleting the table takes its chains, sets, maps and counters with it, so one command is
  // enough.
  EXPECT_THAT(Recorded(runner), ElementsAre(Nft({"delete", "table", "inet", "quenlark"})));
  EXPECT_TRUE(logs.Has({"INFO firewall: cleaning up"}));
  EXPECT_TRUE(logs.Has({"INFO firewall: cleanup complete"}));
}

}  // namespace
}  // namespace quenlark
