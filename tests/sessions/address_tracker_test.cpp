// A paying phone's address follows its DHCP renewals; a phone that copied
// its MAC does not take the session.
#include "sessions/address_tracker.h"

#include <gmock/gmock.h>
#include <linux/neighbour.h>

#include "sessions/session_fixture.h"

namespace quenlark::testing {
namespace {

using ::testing::ElementsAre;

// Kernel neighbour states: the cases take a reachable entry as proof that the phone answers there
// now, while a stale one is only an old answer and proves nothing either way.
constexpr uint16_t kReachable = NUD_REACHABLE;
constexpr uint16_t kStale = NUD_STALE;

TEST(DecideAddressMoveTest, MovesOnlyWhenTheOldAddressIsNoLongerInUse) {
  const std::string mac = kMacA;
  struct Case {
    std::string name;
    std::string old_ip, seen_at;
    std::vector<NeighbourEntry> table;
    std::optional<std::string> to;
    bool probe;
  } cases[] = {
      {"renewed: old address gone", "10.0.0.2", "10.0.0.9", {{"10.0.0.9", mac, kReachable}}, "10.0.0.9", false},
      {"no address yet", "", "10.0.0.9", {{"10.0.0.9", mac, kReachable}}, "10.0.0.9", false},
      {"same address", "10.0.0.2", "10.0.0.2", {{"10.0.0.2", mac, kReachable}}, std::nullopt, false},
      {"copy while the phone answers", "10.0.0.2", "10.0.0.9",
       {{"10.0.0.2", mac, kReachable}, {"10.0.0.9", mac, kReachable}}, std::nullopt, false},
      {"old address stale: probe first", "10.0.0.2", "10.0.0.9",
       {{"10.0.0.2", mac, kStale}, {"10.0.0.9", mac, kReachable}}, std::nullopt, true},
      {"old address now another phone's", "10.0.0.2", "10.0.0.9",
       {{"10.0.0.2", kMacB, kReachable}, {"10.0.0.9", mac, kReachable}}, "10.0.0.9", false},
      {"seen address not the MAC's in the table", "10.0.0.2", "10.0.0.9", {{"10.0.0.9", kMacB, kReachable}},
       std::nullopt, false},
      {"scan: one confirmed new address", "10.0.0.2", "", {{"10.0.0.9", mac, kReachable}}, "10.0.0.9", false},
      {"scan: only a stale new address", "10.0.0.2", "", {{"10.0.0.9", mac, kStale}}, std::nullopt, false},
      {"scan: two new addresses", "10.0.0.2", "",
       {{"10.0.0.9", mac, kReachable}, {"10.0.0.10", mac, kReachable}}, std::nullopt, false},
      {"scan: still at the old address", "10.0.0.2", "", {{"10.0.0.2", mac, kReachable}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AddressMove move = DecideAddressMove(mac, c.old_ip, c.seen_at, c.table);
    EXPECT_EQ(move.to, c.to);
    EXPECT_EQ(move.probeOld, c.probe);
  }
}

// The tracker reads `table` through a callback, so assigning it between calls plays the kernel's
// changing view. Probes are only recorded, never answered: a test must stage the answer itself by
// changing `table`.
class AddressTrackerTest : public SessionTest {
 protected:
  AddressTrackerTest()
      : tracker(*sessions, {.table = [this]() -> Result<std::vector<NeighbourEntry>> { return table; },
                            .probe = [this](const std::string& ip) { probed.push_back(ip); }}) {}

  std::vector<NeighbourEntry> table;
  std::vector<std::string> probed;
  ClientAddressTracker tracker;
};

TEST_F(AddressTrackerTest, ARenewedPhoneKeepsItsSessionOnTheNewAddress) {
  Open(kMacA, 600, "10.0.0.2");
  // Opening the session made firewall and shaping calls of its own; dropping them leaves only
  // those the move causes.
  access.Clear();
  table = {{"10.0.0.2", kMacA, kStale}, {"10.0.0.9", kMacA, kReachable}};
  // The old entry is stale, so this call may only probe it; moving now could hand the session to a
  // copied MAC.
  tracker.Identified(kMacA, "10.0.0.9");
  EXPECT_THAT(probed, ElementsAre("10.0.0.2"));
  EXPECT_TRUE(access.Calls().empty());

  // The probe went unanswered: the kernel keeps no MAC for the old address.
  table = {{"10.0.0.9", kMacA, kReachable}};
  tracker.Scan();
  // The match is exact: one allow and one shape for the new address, and no block call in between.
  EXPECT_THAT(access.Calls(), ElementsAre(std::string("allow ") + kMacA + " 10.0.0.9",
                                          std::string("shape ") + kMacA + " 10.0.0.9 0 0"));
  // The move must reach the live session, its stored row and the client's row alike.
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->IP, "10.0.0.9");
  EXPECT_EQ(Rows(kMacA).back().ipAddress, "10.0.0.9");
  EXPECT_EQ(ClientRow(kMacA)->ipAddress, "10.0.0.9");
  EXPECT_TRUE(log.Has({"INFO session_manager: client address changed", "from=10.0.0.2", "to=10.0.0.9"}));
}

TEST_F(AddressTrackerTest, ACopyOfTheMacDoesNotTakeTheSession) {
  Open(kMacA, 600, "10.0.0.2");
  access.Clear();
  // Both addresses answer, so neither the request nor the scan may move the session.
  table = {{"10.0.0.2", kMacA, kReachable}, {"10.0.0.9", kMacA, kReachable}};
  tracker.Identified(kMacA, "10.0.0.9");
  tracker.Scan();
  EXPECT_TRUE(access.Calls().empty());
  EXPECT_EQ(sessions->GetActiveByMAC(kMacA)->IP, "10.0.0.2");
}

TEST_F(AddressTrackerTest, APausedSessionOnlyRemembersTheAddress) {
  Open(kMacA, 600, "10.0.0.2");
  ASSERT_TRUE(sessions->PauseSession(kMacA));
  access.Clear();
  table = {{"10.0.0.9", kMacA, kReachable}};
  tracker.Identified(kMacA, "10.0.0.9");
  EXPECT_TRUE(access.Calls().empty());
  ASSERT_TRUE(sessions->ResumeSession(kMacA));
  // Resuming takes the address remembered during the pause, so the first call already names
  // 10.0.0.9.
  EXPECT_EQ(access.Calls().front(), std::string("allow ") + kMacA + " 10.0.0.9");
}

TEST_F(SessionTest, UpdateClientIPIgnoresWhatIsNoAddressOrNoSession) {
  Open(kMacA, 600, "10.0.0.2");
  access.Clear();
  // Empty, unchanged, IPv6, and a valid address with trailing text: each is a successful result
  // holding false, not an error.
  for (const std::string ip : {"", "10.0.0.2", "fe80::1", "10.0.0.2; x"}) {
    auto moved = sessions->UpdateClientIP(kMacA, ip);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(*moved) << ip;
  }
  auto none = sessions->UpdateClientIP(kMacB, "10.0.0.3");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(access.Calls().empty());
}

}  // namespace
}  // namespace quenlark::testing
