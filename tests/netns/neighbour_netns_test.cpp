// The kernel's neighbour table read over netlink gives what the tools give,
// entry state by entry state, inside a namespace of the test's own.
#include <gtest/gtest.h>

#include "core/mac.h"
#include "core/neighbour.h"
#include "netns/topology.h"

namespace quenlark::testing {
namespace {

using T = HotspotTopology;

TEST(NeighbourNetnsTest, NetlinkAnswersAsTheToolsDo) {
  NETNS_REQUIRE();
  auto topo = T::Create();
  ASSERT_TRUE(topo) << topo.error().message();
  Netns& gw = (*topo)->gateway();
  // The phone talks to the gateway: a reachable entry with its MAC.
  (void)HttpGet((*topo)->phone(), T::kGatewayLanIP, 9);
  const Args entries[] = {
      {"neigh", "add", "10.201.0.70", "lladdr", "02:51:4c:00:00:70", "dev", T::kLanIf, "nud", "permanent"},
      {"neigh", "add", "10.201.0.71", "lladdr", "02:51:4c:00:00:71", "dev", T::kLanIf, "nud", "stale"},
      {"neigh", "add", "10.201.0.72", "lladdr", "02:51:4c:00:00:72", "dev", T::kLanIf, "nud", "noarp"},
      {"neigh", "add", "fd00::71", "lladdr", "02:51:4c:00:00:61", "dev", T::kLanIf, "nud", "permanent"},
  };
  for (const Args& a : entries) ASSERT_TRUE(gw.Exec("ip", a)) << a[2];
  // Asked for and never answered: an entry without a MAC.
  (void)HttpGet(gw, "10.201.0.99", 80, std::chrono::milliseconds(500));

  struct Case {
    std::string ip;
    std::string want;
  };
  const Case cases[] = {
      {T::kPhoneIP, NormalizeMAC(T::kPhoneMAC)},
      {"10.201.0.70", "02:51:4C:00:00:70"},
      {"10.201.0.71", "02:51:4C:00:00:71"},
      {"10.201.0.72", ""},  // NOARP entries are not shown
      {"10.201.0.99", ""},  // still resolving, or failed: no MAC
      {"10.201.0.7", ""},   // a prefix of .70-.72 and .99 is not a match
      {"fd00::71", "02:51:4C:00:00:61"},
      {"10.9.9.9", ""},
  };
  ProcessRunner tools(std::nullopt);
  for (const Case& c : cases) {
    auto kernel = gw.Run([&] { return KernelNeighbourMAC(c.ip); });
    ASSERT_TRUE(kernel) << c.ip << ": " << kernel.error().message();
    EXPECT_EQ(*kernel, c.want) << c.ip;
    EXPECT_EQ(*kernel, gw.Run([&] { return MACFromIP(tools, c.ip); })) << c.ip << ": the tools disagree";
  }
  EXPECT_FALSE(KernelNeighbourMAC(""));
  EXPECT_FALSE(KernelNeighbourMAC("10.201.0.2 "));
}

// Kept answers follow the table: an entry added, given a new MAC or removed
// is seen at the very next lookup, with nothing waited for.
TEST(NeighbourNetnsTest, KeptAnswersAreDroppedWhenTheTableChanges) {
  NETNS_REQUIRE();
  auto topo = T::Create();
  ASSERT_TRUE(topo) << topo.error().message();
  Netns& gw = (*topo)->gateway();
  const std::string ip = "10.201.0.80";
  const std::string other = "10.201.0.81";
  auto set = [&](std::vector<std::string> args) {
    Args full = {"neigh"};
    full.insert(full.end(), args.begin(), args.end());
    ASSERT_TRUE(gw.Exec("ip", full)) << args[0];
  };
  gw.Run([&] {
    // An hour: only the table's announcements can make it ask again.
    NeighbourCache cache(std::chrono::hours(1));
    auto mac = [&](const std::string& at) {
      auto found = cache.MACOf(at);
      EXPECT_TRUE(found) << found.error().message();
      return found.value_or("error");
    };
    EXPECT_EQ(mac(ip), "");  // none yet, and that answer is kept too
    set({"add", ip, "lladdr", "02:51:4c:00:00:80", "dev", T::kLanIf, "nud", "permanent"});
    EXPECT_EQ(mac(ip), "02:51:4C:00:00:80");
    EXPECT_EQ(mac(ip), "02:51:4C:00:00:80");
    set({"add", other, "lladdr", "02:51:4c:00:00:81", "dev", T::kLanIf, "nud", "permanent"});
    EXPECT_EQ(mac(other), "02:51:4C:00:00:81");
    set({"replace", ip, "lladdr", "02:51:4c:00:00:90", "dev", T::kLanIf, "nud", "reachable"});
    EXPECT_EQ(mac(ip), "02:51:4C:00:00:90");  // another phone took the address
    EXPECT_EQ(mac(other), "02:51:4C:00:00:81");
    set({"del", ip, "dev", T::kLanIf});
    EXPECT_EQ(mac(ip), "");
    EXPECT_EQ(mac(other), "02:51:4C:00:00:81");
    EXPECT_FALSE(cache.MACOf("10.201.0.80 "));
  });
}

}  // namespace
}  // namespace quenlark::testing
