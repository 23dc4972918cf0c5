// The firewall against the real kernel, inside a namespace of the test's own,
// driving nftables both ways: through `nft` processes and in this process
// through libnftables (NftablesRunner, what the product runs).
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "network/firewall.h"
#include "network/nftables_runner.h"
#include "netns/nft_shape.h"
#include "netns/topology.h"
#include "support/param_name.h"

namespace quenlark {
namespace {

using testing::Netns;
using testing::ParseTableShape;
using testing::TableShape;

// The tests need no interface of these names for the table: nft matches iifname and oifname as
// text. DocumentedTable() spells the three values out again inside its strings, so a change here
// must be made there too.
constexpr char kLan[] = "ql-lan0";
constexpr char kWan[] = "ql-wan0";
constexpr char kGateway[] = "10.201.0.1";

// The table as Init() should leave it, in the text form that ParseTableShape() gives. Order
// counts, because sets and rules are compared as lists, and one test picks sets by index. A change
// to the ruleset has to be repeated here, or both runners' tests fail.
TableShape DocumentedTable() {
  TableShape t;
  // An entry reads name, key type, then what a map points to or the flags, then the elements in
  // brackets. An empty set has no brackets, so right after Init() the WAN interface is the one
  // element in the table.
  t.sets = {
      "allowed_clients ether_addr,ipv4_addr",
      "trusted_macs ether_addr",
      "wan_interfaces ifname [ql-wan0]",
      "walled_garden ipv4_addr flags interval",
      "blocked_sites ipv4_addr flags interval",
      "client_up ether_addr,ipv4_addr : counter",
      "client_down ipv4_addr : counter",
      "client_quota_up ether_addr,ipv4_addr : quota",
      "client_quota_down ipv4_addr : quota",
      "dns_queries ether_addr flags timeout",
      "dns_answers ipv4_addr flags timeout",
  };
  // The fields are name, type, hook, priority and policy. Forward alone drops what no rule
  // decides; in the other four a packet that falls through goes on, so their rules have to drop or
  // redirect explicitly.
  t.chains = {
      "forward filter forward 0 drop",
      "prerouting nat prerouting -100 accept",
      "postrouting nat postrouting 100 accept",
      "input filter input 0 accept",
      "output filter output 0 accept",
  };
  // Metering comes before the established accept, or an open download would run on past its limit.
  // A phone missing from a quota map ends that rule at the lookup, and a quota not yet used up
  // does not match, so in both cases the packet goes on to the next rule instead of the drop.
  // Downloads are counted after the ct state test, which keeps unsolicited WAN packets off a
  // phone's bill. Blocked sites precede the walled garden and the paid phones, so a block wins
  // over both. The last accept is for traffic neither from nor to the WAN.
  t.rules["forward"] = {
      "meta oifname == @wan_interfaces ; counter name ether saddr . ip saddr map @client_up ; quota name ether "
      "saddr . ip saddr map @client_quota_up ; drop",
      "meta iifname == @wan_interfaces ; ct state in established,related ; counter name ip daddr map @client_down ; "
      "quota name ip daddr map @client_quota_down ; drop",
      "ct state in established,related ; accept",
      "meta iifname == @wan_interfaces ; drop",
      "ip daddr == @blocked_sites ; meta oifname == @wan_interfaces ; drop",
      "ip daddr == @walled_garden ; meta oifname == @wan_interfaces ; accept",
      "ether saddr . ip saddr == @allowed_clients ; meta oifname == @wan_interfaces ; accept",
      "ether saddr == @trusted_macs ; meta oifname == @wan_interfaces ; accept",
      "meta oifname == @wan_interfaces ; reject icmpx port-unreachable",
      "accept",
  };
  // An accept here leaves the destination as it is, so the exemptions must stand before the dnat
  // rules. A nat chain sees just the first packet of a connection: a DNS flow redirected before
  // payment stays redirected afterwards, which is why the input chain needs its own rules for paid
  // phones.
  t.rules["prerouting"] = {
      "meta iifname == ql-lan0 ; ether saddr . ip saddr == @allowed_clients ; accept",
      "meta iifname == ql-lan0 ; ether saddr == @trusted_macs ; accept",
      "meta iifname == ql-lan0 ; ip daddr == @walled_garden ; accept",
      "meta iifname == ql-lan0 ; ip daddr == 10.201.0.1 ; accept",
      "meta iifname == ql-lan0 ; udp dport == 53 ; dnat ip 10.201.0.1:53",
      "meta iifname == ql-lan0 ; tcp dport == 53 ; dnat ip 10.201.0.1:53",
      "meta iifname == ql-lan0 ; tcp dport == 80 ; dnat ip 10.201.0.1:80",
      "meta iifname == ql-lan0 ; tcp dport == 443 ; dnat ip 10.201.0.1:80",
  };
  t.rules["postrouting"] = {"meta oifname == @wan_interfaces ; masquerade"};
  // "th dport" reads the port from either transport header, so one rule covers DNS over UDP and
  // TCP.
  const std::string dns = "meta iifname == ql-lan0 ; meta l4proto == {tcp,udp} ; th dport == 53 ; ";
  // Bit 65536 of the connection mark means "unpaid". 4294901759 is the 32-bit mask with just that
  // bit clear, so a mark of 65541 becomes 5 once the phone has paid, and other bits survive. The
  // third rule sets the bit and keeps one rate bucket per MAC; "over" matches when the bucket is
  // exceeded, so the drop hits the excess and the rest passes by the chain's policy.
  t.rules["input"] = {
      dns + "ether saddr . ip saddr == @allowed_clients ; ct mark set ct mark & 4294901759 ; accept",
      dns + "ether saddr == @trusted_macs ; ct mark set ct mark & 4294901759 ; accept",
      dns + "ct mark set ct mark | 65536 ; update @dns_queries { ether saddr limit rate over 1 kbytes/second "
            "burst 3 kbytes } ; drop",
  };
  // Answers leave from the gateway, so the phone's MAC is not there to match. The mark set on the
  // query tells that the flow is unpaid, and the bucket is kept per destination address. When a
  // later query clears the bit, this rule stops matching and the answers are no longer limited.
  t.rules["output"] = {
      "meta oifname == ql-lan0 ; meta l4proto == {tcp,udp} ; th sport == 53 ; ct mark & 65536 != 0 ; update "
      "@dns_answers { ip daddr limit rate over 1 kbytes/second burst 3 kbytes } ; drop",
  };
  return t;
}

// Drops the newline, so the result compares directly with "1". A file that cannot be opened gives
// an empty string.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// How the managers here run nft.
enum class Nft { kProcesses, kInProcess };
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// enum.
void PrintTo(Nft nft, std::ostream* os) { *os << (nft == Nft::kProcesses ? "NftProcesses" : "Libnftables"); }

// Gives a test one empty namespace and a runner of the kind under test. Changes go through that
// runner, while the checks read the table back with the nft tool, so an in-process runner is not
// judged by its own answers.
class FirewallNetnsTest : public ::testing::TestWithParam<Nft> {
 protected:
  // A failed assertion here keeps the test body from running, so the tests use ns_ and runner_
  // without checking them. The namespace comes first because RunnerIn() may have to work inside
  // it.
  void SetUp() override {
    NETNS_REQUIRE();
    auto ns = Netns::Create("gateway");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    runner_ = RunnerIn(*ns_);
  }

  // A runner for managers in `ns`: real processes without time limit, or
  // libnftables made inside `ns` (its socket stays in the namespace it was
  // made in) with other programs as processes.
  std::unique_ptr<CommandRunner> RunnerIn(Netns& ns) {
    // A process runner can be made anywhere, since a child inherits the network namespace of the
    // thread that starts it. That is why the tests wrap the managers' calls in Run().
    if (GetParam() == Nft::kProcesses) return std::make_unique<ProcessRunner>(std::nullopt);
    return ns.Run([&]() -> std::unique_ptr<CommandRunner> { return std::make_unique<NftablesRunner>(processes_); });
  }

  Result<std::string> ListTables() { return ns_->Exec("nft", {"list", "tables"}); }

  // Reads ns_ and no other namespace, and passes an nft failure on as the error, for instance when
  // the table does not exist.
  Result<TableShape> Table() {
    auto json = ns_->Exec("nft", {"-j", "list", "table", "inet", "quenlark"});
    if (!json) return std::unexpected(json.error());
    return ParseTableShape(*json);
  }

  // The in-process runner is built on processes_. Members are destroyed in reverse order, so
  // runner_ has to stay declared after both this and ns_.
  ProcessRunner processes_{std::nullopt};
  std::unique_ptr<Netns> ns_;
  std::unique_ptr<CommandRunner> runner_;  // in ns_
};

INSTANTIATE_TEST_SUITE_P(Runners, FirewallNetnsTest, ::testing::Values(Nft::kProcesses, Nft::kInProcess),
                         testing::PrintedName());

TEST_P(FirewallNetnsTest, InitBuildsTheDocumentedTable) {
  // Read outside the namespace and before Init(), to compare with afterwards. It is not a fixed
  // "0", because a host may already be forwarding.
  const std::string host_forwarding = ReadFirstLine("/proc/sys/net/ipv4/ip_forward");
  FirewallManager fw(*runner_, kLan, kWan, kGateway);
  auto init = ns_->Run([&] { return fw.Init(); });
  ASSERT_TRUE(init) << init.error().message();

  auto table = Table();
  ASSERT_TRUE(table) << table.error().message();
  const TableShape expected = DocumentedTable();
  EXPECT_EQ(table->sets, expected.sets);
  EXPECT_EQ(table->chains, expected.chains);
  EXPECT_EQ(table->rules, expected.rules);

  // The same path gives two answers: the kernel resolves /proc/sys/net by the network namespace of
  // the reading thread.
  EXPECT_EQ(ns_->Run([] { return ReadFirstLine("/proc/sys/net/ipv4/ip_forward"); }), "1");
  EXPECT_EQ(ReadFirstLine("/proc/sys/net/ipv4/ip_forward"), host_forwarding);  // the host is untouched
}

// Init() starts from an empty table even on a manager that has already been given entries.
// Rebuild() is the call that carries them over.
TEST_P(FirewallNetnsTest, InitTwiceGivesTheSameTable) {
  FirewallManager fw(*runner_, kLan, kWan, kGateway);
  ASSERT_TRUE(ns_->Run([&] { return fw.Init(); }));
  auto first = Table();
  ASSERT_TRUE(first) << first.error().message();
  // Elements added in service are gone after the rebuild.
  ASSERT_TRUE(ns_->Run([&] { return fw.AllowClient("AA:BB:CC:DD:EE:01", "10.201.0.7"); }));
  ASSERT_TRUE(ns_->Run([&] { return fw.AddWalledGardenIP("172.31.201.3"); }));
  auto init = ns_->Run([&] { return fw.Init(); });
  ASSERT_TRUE(init) << init.error().message();
  auto second = Table();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  // Comparing with the first table alone would pass if both builds were wrong in the same way.
  EXPECT_EQ(*second, DocumentedTable());
}

// Follows two phones through their life in the table: the first has no limit and so gets counters
// alone, the second has a limit and also gets a quota. The steps build on each other, so the order
// of the blocks matters.
TEST_P(FirewallNetnsTest, ClientsAndAddressesLandInTheirSets) {
  FirewallManager fw(*runner_, kLan, kWan, kGateway);
  ASSERT_TRUE(ns_->Run([&] { return fw.Init(); }));
  ns_->Run([&] {
    // The MAC goes in as upper case and is listed in lower case below, so both spellings must lead
    // to the same element.
    EXPECT_TRUE(fw.AllowClient("AA:BB:CC:DD:EE:01", "10.201.0.7"));
    EXPECT_TRUE(fw.AllowClient("aa:bb:cc:dd:ee:02", "10.201.0.8", {.used = 700, .limit = 5'000'000}));
    EXPECT_TRUE(fw.AddTrustedMAC("AA:BB:CC:DD:EE:09"));
    EXPECT_TRUE(fw.AddWalledGardenIP("172.31.201.3"));
    EXPECT_TRUE(fw.AddWalledGardenIP("198.51.100.0/24"));
    EXPECT_TRUE(fw.AddBlockedDomainIP("172.31.201.4"));
  });
  auto table = Table();
  ASSERT_TRUE(table) << table.error().message();
  // Object names come from the MAC in lower case without colons. A phone has two counters, one per
  // direction, but both quota maps point to the single q_aabbccddee02, so uploads and downloads
  // use up one shared limit.
  EXPECT_EQ(table->sets, (std::vector<std::string>{
                             R"(allowed_clients ether_addr,ipv4_addr [{"concat":["aa:bb:cc:dd:ee:01","10.201.0.7"]},{"concat":["aa:bb:cc:dd:ee:02","10.201.0.8"]}])",
                             "trusted_macs ether_addr [aa:bb:cc:dd:ee:09]",
                             "wan_interfaces ifname [ql-wan0]",
                             R"(walled_garden ipv4_addr flags interval [172.31.201.3,{"prefix":{"addr":"198.51.100.0","len":24}}])",
                             "blocked_sites ipv4_addr flags interval [172.31.201.4]",
                             R"(client_up ether_addr,ipv4_addr : counter [{"concat":["aa:bb:cc:dd:ee:01","10.201.0.7"]},c_aabbccddee01_up,{"concat":["aa:bb:cc:dd:ee:02","10.201.0.8"]},c_aabbccddee02_up])",
                             "client_down ipv4_addr : counter [10.201.0.7,c_aabbccddee01_down,10.201.0.8,c_aabbccddee02_down]",
                             R"(client_quota_up ether_addr,ipv4_addr : quota [{"concat":["aa:bb:cc:dd:ee:02","10.201.0.8"]},q_aabbccddee02])",
                             "client_quota_down ipv4_addr : quota [10.201.0.8,q_aabbccddee02]",
                             "dns_queries ether_addr flags timeout",
                             "dns_answers ipv4_addr flags timeout",
                         }));
  // The limited phone's counters start from its usage, and so does its quota.
  auto traffic = ns_->Run([&] { return fw.ReadClientTraffic(); });
  ASSERT_TRUE(traffic) << traffic.error().message();
  // Traffic is keyed by the upper-case MAC, although nft holds it in lower case. The total adds
  // both directions.
  EXPECT_EQ(traffic->at("AA:BB:CC:DD:EE:02").total(), 700u);
  EXPECT_EQ(traffic->at("AA:BB:CC:DD:EE:01").total(), 0u);
  auto quota = ns_->Exec("nft", {"list", "quota", "inet", "quenlark", "q_aabbccddee02"});
  ASSERT_TRUE(quota) << quota.error().message();
  // nft prints a byte count in the largest unit that divides it evenly. 5,000,000 is no multiple
  // of 1024, so it stays in bytes; a limit of 5,242,880 would read "5 mbytes" and this search
  // would miss it.
  EXPECT_NE(quota->find("over 5000000 bytes used 700 bytes"), std::string::npos) << *quota;

  ns_->Run([&] {
    EXPECT_TRUE(fw.BlockClient("AA:BB:CC:DD:EE:01", "10.201.0.7"));
    EXPECT_TRUE(fw.BlockClient("AA:BB:CC:DD:EE:01", "10.201.0.7"));  // not in the sets any more: still success
    EXPECT_TRUE(fw.RemoveTrustedMAC("AA:BB:CC:DD:EE:09"));
    EXPECT_TRUE(fw.RemoveTrustedMAC("AA:BB:CC:DD:EE:09"));  // likewise
    EXPECT_TRUE(fw.RemoveWalledGardenIP("172.31.201.3"));
    EXPECT_TRUE(fw.RemoveBlockedDomainIP("172.31.201.4"));
    auto again = fw.RemoveBlockedDomainIP("172.31.201.4");
    // Unlike a block or a trusted MAC, removing a blocked address twice is an error. This
    // assertion must come before error() is read, which is undefined on a result that holds a
    // value; it leaves just the lambda, not the test.
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with(
        "remove blocked site ip 172.31.201.4: nft [delete element inet quenlark blocked_sites { 172.31.201.4 }]: exit "
        "status 1 (stderr: "))
        << again.error().message();
  });
  table = Table();
  ASSERT_TRUE(table) << table.error().message();
  // Blocking the first phone took its entries out of the counter maps as well. The second phone's
  // entries are as before.
  EXPECT_EQ(table->sets, (std::vector<std::string>{
                             R"(allowed_clients ether_addr,ipv4_addr [{"concat":["aa:bb:cc:dd:ee:02","10.201.0.8"]}])",
                             "trusted_macs ether_addr",
                             "wan_interfaces ifname [ql-wan0]",
                             R"(walled_garden ipv4_addr flags interval [{"prefix":{"addr":"198.51.100.0","len":24}}])",
                             "blocked_sites ipv4_addr flags interval",
                             R"(client_up ether_addr,ipv4_addr : counter [{"concat":["aa:bb:cc:dd:ee:02","10.201.0.8"]},c_aabbccddee02_up])",
                             "client_down ipv4_addr : counter [10.201.0.8,c_aabbccddee02_down]",
                             R"(client_quota_up ether_addr,ipv4_addr : quota [{"concat":["aa:bb:cc:dd:ee:02","10.201.0.8"]},q_aabbccddee02])",
                             "client_quota_down ipv4_addr : quota [10.201.0.8,q_aabbccddee02]",
                             "dns_queries ether_addr flags timeout",
                             "dns_answers ipv4_addr flags timeout",
                         }));

  // A new limit changes the quota's limit and keeps its count; no limit
  // removes it; blocking removes every object the phone had.
  ns_->Run([&] { EXPECT_TRUE(fw.AllowClient("aa:bb:cc:dd:ee:02", "10.201.0.8", {.used = 0, .limit = 9'000'000})); });
  quota = ns_->Exec("nft", {"list", "quota", "inet", "quenlark", "q_aabbccddee02"});
  ASSERT_TRUE(quota) << quota.error().message();
  // The call passed used = 0, yet the count is still 700: for a phone that already has a quota,
  // the kernel's count stands and the given usage does not reset it.
  EXPECT_NE(quota->find("over 9000000 bytes used 700 bytes"), std::string::npos) << *quota;
  ns_->Run([&] { EXPECT_TRUE(fw.AllowClient("aa:bb:cc:dd:ee:02", "10.201.0.8")); });
  // Listing an object that does not exist makes nft fail, so a failure here means that the quota
  // is gone.
  EXPECT_FALSE(ns_->Exec("nft", {"list", "quota", "inet", "quenlark", "q_aabbccddee02"}));
  table = Table();
  ASSERT_TRUE(table) << table.error().message();
  // Indexes 7 and 8 are the two quota maps in the order of DocumentedTable(). No brackets means no
  // elements are left.
  EXPECT_EQ(table->sets.at(7), "client_quota_up ether_addr,ipv4_addr : quota");
  EXPECT_EQ(table->sets.at(8), "client_quota_down ipv4_addr : quota");
  // Puts a quota back, so that the block below has one to remove along with the counters.
  ns_->Run([&] { EXPECT_TRUE(fw.AllowClient("aa:bb:cc:dd:ee:02", "10.201.0.8", {.used = 0, .limit = 1'000'000})); });
  ns_->Run([&] { EXPECT_TRUE(fw.BlockClient("aa:bb:cc:dd:ee:02", "10.201.0.8")); });
  auto objects = ns_->Exec("nft", {"list", "table", "inet", "quenlark"});
  ASSERT_TRUE(objects) << objects.error().message();
  // Without colons the MAC occurs in object names, so this finds a leftover counter or quota as
  // well as a map entry that still points to one.
  EXPECT_EQ(objects->find("aabbccddee02"), std::string::npos) << *objects;
}

// A rebuild for other interfaces and another gateway gives the very table
// that a start with those addresses and the same edits would have built.
TEST_P(FirewallNetnsTest, RebuildLaysTheTableAnewWithEveryEntry) {
  // Applied to both managers in the same order. It includes a phone that is allowed and then
  // blocked, which a rebuild must not bring back, and one MAC allowed at two addresses in turn, so
  // that the rebuild has to keep what such a change leaves.
  const auto edit = [](FirewallManager& fw) {
    EXPECT_TRUE(fw.AllowClient("AA:BB:CC:DD:EE:01", "10.201.0.7"));
    EXPECT_TRUE(fw.AllowClient("aa:bb:cc:dd:ee:02", "10.201.0.8"));
    EXPECT_TRUE(fw.BlockClient("aa:bb:cc:dd:ee:02", "10.201.0.8"));
    EXPECT_TRUE(fw.AllowClient("aa:bb:cc:dd:ee:03", "10.201.0.9", {.used = 0, .limit = 8'000'000}));
    EXPECT_TRUE(fw.AllowClient("aa:bb:cc:dd:ee:03", "10.201.0.10", {.used = 0, .limit = 8'000'000}));
    EXPECT_TRUE(fw.AddTrustedMAC("aa:bb:cc:dd:ee:09"));
    EXPECT_TRUE(fw.AddWalledGardenIP("198.51.100.0/24"));
    EXPECT_TRUE(fw.AddBlockedDomainIP("172.31.201.4"));
  };
  FirewallManager fw(*runner_, kLan, kWan, kGateway);
  ASSERT_TRUE(ns_->Run([&] { return fw.Init(); }));
  ns_->Run([&] { edit(fw); });
  auto rebuilt = ns_->Run([&] { return fw.Rebuild("ql-lan1", "ql-wan1", "10.202.0.1"); });
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(fw.lan_interface(), "ql-lan1");
  auto table = Table();
  ASSERT_TRUE(table) << table.error().message();

  // Both tables have the same name, so the second needs a namespace of its own. It also needs its
  // own runner, since the socket of an in-process runner_ stays in ns_.
  auto fresh_ns = Netns::Create("fresh");
  ASSERT_TRUE(fresh_ns) << fresh_ns.error().message();
  auto fresh_runner = RunnerIn(**fresh_ns);
  FirewallManager fresh(*fresh_runner, "ql-lan1", "ql-wan1", "10.202.0.1");
  ASSERT_TRUE((*fresh_ns)->Run([&] { return fresh.Init(); }));
  (*fresh_ns)->Run([&] { edit(fresh); });
  auto json = (*fresh_ns)->Exec("nft", {"-j", "list", "table", "inet", "quenlark"});
  ASSERT_TRUE(json) << json.error().message();
  auto expected = ParseTableShape(*json);
  ASSERT_TRUE(expected) << expected.error().message();
  EXPECT_EQ(table->sets, expected->sets);
  EXPECT_EQ(table->chains, expected->chains);
  EXPECT_EQ(table->rules, expected->rules);
  // Equal tables could both be empty of phones; this makes sure that an entry really came through.
  // Index 0 is allowed_clients.
  EXPECT_NE(table->sets[0].find("aa:bb:cc:dd:ee:01"), std::string::npos) << table->sets[0];

  // Text that would change what nft reads never reaches it; the table stays.
  for (const auto& [lan, wan, gw] : {std::tuple{"eth0 accept", "ql-wan1", "10.202.0.1"},
                                     std::tuple{"ql-lan1", "ql-wan1", "10.202.0.1; flush ruleset"},
                                     std::tuple{"", "ql-wan1", "10.202.0.1"}}) {
    // The three cases are a space in an interface name, a second command after the gateway
    // address, and an empty name. The manager was built with good values, so what is refused is
    // the new argument.
    auto refused = ns_->Run([&] { return fw.Rebuild(lan, wan, gw); });
    EXPECT_FALSE(refused) << lan << " " << gw;
  }
  auto after = Table();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->rules, table->rules);
  EXPECT_EQ(after->sets, table->sets);
}

// A process that dies leaves its table: the next start takes the phones'
// counts over before laying the table anew; after a clean stop (the table
// deleted) there is nothing to take over.
TEST_P(FirewallNetnsTest, InitTakesOverTheCountsOfATableLeftBehind) {
  // This manager is not cleaned up before the next one starts, which leaves the kernel in the
  // state that a killed process would.
  FirewallManager died(*runner_, kLan, kWan, kGateway);
  ASSERT_TRUE(ns_->Run([&] { return died.Init(); }));
  ns_->Run([&] {
    // A limit of 0 means no quota, but the usage still goes into the counters, so this phone's
    // count can be taken over too.
    EXPECT_TRUE(died.AllowClient("AA:BB:CC:DD:EE:01", "10.201.0.7", {.used = 123'456, .limit = 0}));
    EXPECT_TRUE(died.AllowClient("AA:BB:CC:DD:EE:02", "10.201.0.8", {.used = 42, .limit = 1'000'000}));
  });
  // A new object with no memory of the phones: what it reports can come from the table in the
  // kernel alone.
  FirewallManager next(*runner_, kLan, kWan, kGateway);
  ASSERT_TRUE(ns_->Run([&] { return next.Init(); }));
  const auto taken = next.EarlierRunTraffic();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken.at("AA:BB:CC:DD:EE:01").total(), 123'456u);
  EXPECT_EQ(taken.at("AA:BB:CC:DD:EE:02").total(), 42u);
  // The old counts are handed out through EarlierRunTraffic() and not put into the new table,
  // which starts without phones.
  EXPECT_EQ(*Table(), DocumentedTable());  // laid anew all the same

  ASSERT_TRUE(ns_->Run([&] { return next.Cleanup(); }));
  FirewallManager after_clean_stop(*runner_, kLan, kWan, kGateway);
  ASSERT_TRUE(ns_->Run([&] { return after_clean_stop.Init(); }));
  EXPECT_TRUE(after_clean_stop.EarlierRunTraffic().empty());
}

TEST_P(FirewallNetnsTest, CleanupRemovesTheTable) {
  FirewallManager fw(*runner_, kLan, kWan, kGateway);
  ASSERT_TRUE(ns_->Run([&] { return fw.Init(); }));
  ASSERT_TRUE(ns_->Run([&] { return fw.Cleanup(); }));
  auto tables = ListTables();
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_EQ(*tables, "");
  EXPECT_TRUE(ns_->Run([&] { return fw.Cleanup(); }));  // nothing left to delete: still success
}

// A WAN interface name nft refuses (longer than 15 characters) makes build
// step 6 fail. The build is one transaction: no table is left, neither a
// half-built one nor the one an earlier start built.
TEST_P(FirewallNetnsTest, AFailedStepLeavesNoTable) {
  // Leaves a working table with a phone in it, so that the failing start has something to remove.
  FirewallManager earlier(*runner_, kLan, kWan, kGateway);
  ASSERT_TRUE(ns_->Run([&] { return earlier.Init(); }));
  ASSERT_TRUE(ns_->Run([&] { return earlier.AllowClient("AA:BB:CC:DD:EE:01", "10.201.0.7"); }));

  // The name has 21 characters. The kernel keeps interface names in 16 bytes including the closing
  // zero, hence the limit of 15.
  FirewallManager fw(*runner_, kLan, "ql-wan-name-too-long0", kGateway);
  auto init = ns_->Run([&] { return fw.Init(); });
  ASSERT_FALSE(init);
  // The message opens with the name of the failed step, although the steps were sent together as
  // one script with -f.
  EXPECT_TRUE(init.error().message().starts_with("add wan interface: nft [-f ")) << init.error().message();
  // nft names the refused line of the script: the line of step 6.
  EXPECT_NE(init.error().message().find(":7:"), std::string::npos) << init.error().message();
  EXPECT_NE(init.error().message().find("Error: "), std::string::npos) << init.error().message();
  EXPECT_FALSE(fw.built());
  auto tables = ListTables();
  ASSERT_TRUE(tables) << tables.error().message();
  // A refused script changes nothing by itself, so the earlier table is gone because Init()
  // removes it apart from that script.
  EXPECT_EQ(*tables, "");
}

// The in-process runner answers as the `nft` tool does, output and error
// text alike: the same commands run in two namespaces, through each.
TEST(NftablesRunnerNetnsTest, AnswersAsTheTool) {
  NETNS_REQUIRE();
  auto ours_ns = Netns::Create("in-process");
  ASSERT_TRUE(ours_ns) << ours_ns.error().message();
  auto tools_ns = Netns::Create("tool");
  ASSERT_TRUE(tools_ns) << tools_ns.error().message();
  ProcessRunner processes(std::nullopt);
  auto in_process = (*ours_ns)->Run([&] { return std::make_unique<NftablesRunner>(processes); });
  // The commands run in order and depend on what came before. Successes and failures are mixed:
  // two commands in one call, a missing element, a missing chain, an address part above 255, and a
  // second delete of a table that the first one removed.
  const Args commands[] = {
      {"add", "table", "inet", "t"},
      {"add", "set", "inet", "t", "s", "{ type ipv4_addr; }"},
      {"add", "element", "inet", "t", "s", "{ 10.1.0.1 }", ";", "add", "element", "inet", "t", "s", "{ 10.1.0.2 }"},
      {"list", "set", "inet", "t", "s"},
      {"delete", "element", "inet", "t", "s", "{ 10.9.9.9 }"},
      {"add", "rule", "inet", "t", "nochain", "accept"},
      {"add", "element", "inet", "t", "s", "{ 10.1.0.300 }"},
      {"delete", "table", "inet", "t"},
      {"delete", "table", "inet", "t"},
  };
  for (const Args& args : commands) {
    SCOPED_TRACE(FormatArgs(args));
    auto ours = (*ours_ns)->Run([&] { return in_process->Run("nft", args); });
    auto tools = (*tools_ns)->Exec("nft", args);
    // Both must agree on success before the texts are compared; otherwise one side would be asked
    // for an error it does not hold.
    ASSERT_EQ(ours.has_value(), tools.has_value()) << (ours ? *ours : ours.error().message());
    if (ours) {
      EXPECT_EQ(*ours, *tools);
    } else {
      EXPECT_EQ(ours.error().message(), tools.error().message());
    }
  }
  auto tables = (*tools_ns)->Exec("nft", {"list", "tables"});
  ASSERT_TRUE(tables) << tables.error().message();
  EXPECT_EQ(*tables, "");
}

}  // namespace
}  // namespace quenlark
