// A paying phone that leaves has its time paused, and its time runs again
// when it comes back; pauses made by people are left to them.
#include "sessions/away_detector.h"

#include <gmock/gmock.h>
#include <linux/neighbour.h>

#include "sessions/session_fixture.h"

namespace quenlark::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

constexpr uint16_t kReachable = NUD_REACHABLE;
constexpr uint16_t kStale = NUD_STALE;
constexpr char kIP[] = "10.0.0.2";

// A manager fed by counters set by hand, a neighbour table and a steady
// clock the test moves, and the owner's settings in the real database.
class AwayTest : public SessionTest {
 protected:
  AwayTest() {
    sessions->SetTrafficCounters(counters);
    detector = NewDetector();
  }
  std::unique_ptr<AwayDetector> NewDetector() {
    return std::make_unique<AwayDetector>(
        *sessions, *db,
        NeighbourAccess{.table = [this]() -> Result<std::vector<NeighbourEntry>> { return table; },
                        .probe = [this](const std::string& ip) { probed.push_back(ip); }},
        [this] { return steady; });
  }
  void Setting(std::string_view key, std::string_view value) { ASSERT_TRUE(SetSetting(*db, key, value, "general")); }
  void EnableAway(std::string_view minutes = "5") {
    Setting("away_pause_enabled", "true");
    Setting("away_pause_mins", minutes);
  }
  // The phone's counters reach `total` bytes and the clock reads them.
  void PhoneSends(uint64_t total) {
    counters.Set(kMacA, total / 2, total - total / 2);
    Ticks(kUsageReadEverySecs);
  }
  void Wait(std::chrono::seconds span) { steady += span; }
  // A running session whose phone sent its last bytes at the scan made here.
  void RunningPhoneScanned() {
    Open(kMacA, 3600, kIP);
    PhoneSends(1000);
    table = {{kIP, kMacA, kReachable}};
    detector->Scan();
  }
  // The phone runs, sends nothing for the owner's 5 minutes and leaves the table.
  void PhoneLeaves() {
    EnableAway();
    RunningPhoneScanned();
    Wait(std::chrono::minutes(5));
    table = {};
    detector->Scan();
  }
  std::optional<PauseReason> PausedBy() {
    auto s = sessions->GetActiveByMAC(kMacA);
    EXPECT_TRUE(s.has_value());
    if (!s || !s->PausedAt) return std::nullopt;
    return s->PausedBy;
  }

  FakeCounters counters;
  std::vector<NeighbourEntry> table;
  Strings probed;
  std::chrono::steady_clock::time_point steady;
  std::unique_ptr<AwayDetector> detector;
};

struct AwayCase {
  std::string name;
  friend void PrintTo(const AwayCase& c, std::ostream* os) { *os << c.name; }
  bool enabled = true;
  std::string minutes = "5";
  std::chrono::seconds quiet{std::chrono::minutes(5)};  // since the bytes last moved
  bool movedJustNow = false;                          // bytes moved right before the last scan
  std::vector<NeighbourEntry> table;
  bool paused = false;
  Strings probed;
};

class AwayDecisionTest : public AwayTest, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(AwayDecisionTest, PausesOnlyAPhoneSilentForTheOwnersMinutesAndGone) {
  const AwayCase& c = GetParam();
  Setting("away_pause_enabled", c.enabled ? "true" : "false");
  Setting("away_pause_mins", c.minutes);
  RunningPhoneScanned();
  Wait(c.quiet);
  if (c.movedJustNow) PhoneSends(5000);
  table = c.table;
  detector->Scan();
  EXPECT_EQ(PausedBy(), c.paused ? std::optional(PauseReason::kAway) : std::nullopt);
  EXPECT_EQ(probed, c.probed);
}

using std::chrono::minutes;
using std::chrono::seconds;
INSTANTIATE_TEST_SUITE_P(
    Cases, AwayDecisionTest,
    ::testing::Values(
        AwayCase{.name = "silent_and_gone", .paused = true},
        AwayCase{.name = "silent_but_here", .table = {{kIP, kMacA, kReachable}}},
        AwayCase{.name = "moved_recently", .quiet = minutes(30), .movedJustNow = true},
        AwayCase{.name = "silent_not_long_enough", .quiet = minutes(5) - seconds(1)},
        AwayCase{.name = "stale_is_probed_first", .table = {{kIP, kMacA, kStale}}, .probed = {kIP}},
        AwayCase{.name = "here_at_another_address", .table = {{"10.0.0.9", kMacA, kReachable}}},
        AwayCase{.name = "its_address_now_another_phones", .table = {{kIP, kMacB, kReachable}}, .paused = true},
        AwayCase{.name = "setting_off", .enabled = false, .quiet = minutes(60)},
        AwayCase{.name = "owners_minutes", .minutes = "2", .quiet = minutes(2), .paused = true},
        AwayCase{.name = "unreadable_minutes_mean_five", .minutes = "abc", .quiet = minutes(4)},
        AwayCase{.name = "unreadable_minutes_mean_five_reached", .minutes = "0", .quiet = minutes(5), .paused = true}),
    [](const auto& info) { return info.param.name; });

// A stale entry is not taken as gone at once: the phone is asked, and the
// next scan judges by the kernel's answer. The pause is stored, announced
// with its reason and logged.
TEST_F(AwayTest, AStalePhoneThatDoesNotAnswerIsPausedAsAway) {
  EnableAway();
  RunningPhoneScanned();
  Wait(minutes(6));
  table = {{kIP, kMacA, kStale}};
  detector->Scan();
  ASSERT_EQ(PausedBy(), std::nullopt);
  EXPECT_THAT(probed, ElementsAre(kIP));

  access.Clear();
  table = {};  // unanswered: the kernel keeps no MAC for the address
  detector->Scan();
  EXPECT_EQ(PausedBy(), PauseReason::kAway);
  EXPECT_THAT(access.Calls(), ElementsAre(std::string("block ") + kMacA + " " + kIP));
  const Session row = Rows(kMacA).back();
  EXPECT_TRUE(row.isPaused);
  EXPECT_EQ(row.pauseReason, "away");
  auto ev = events.WaitFor("session:pause", 0);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload["reason"], "away");
  EXPECT_EQ(ev->payload["mac"], kMacA);
  EXPECT_TRUE(log.Has({"INFO session_manager: session paused, phone away", std::string("mac=") + kMacA}));
}

// The phone comes back and makes a request, or shows up confirmed in the
// table (a stale entry of an away phone is probed so that it can): its time
// runs again, announced and logged, and its silence counts from then.
TEST_F(AwayTest, AnAwayPhoneResumesWhenItComesBack) {
  struct Case {
    std::string name;
    std::function<void()> comeBack;
  } cases[] = {
      {"request", [this] { detector->Identified("aa:bb:cc:dd:ee:01"); }},
      {"table",
       [this] {
         table = {{kIP, kMacA, kStale}};
         detector->Scan();
         EXPECT_EQ(PausedBy(), PauseReason::kAway) << "a stale entry is only probed";
         EXPECT_THAT(probed, ElementsAre(kIP));
         table = {{kIP, kMacA, kReachable}};
         detector->Scan();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneLeaves();
    ASSERT_EQ(PausedBy(), PauseReason::kAway);
    // The owner turned the feature off meanwhile: the pause still ends.
    Setting("away_pause_enabled", "false");
    const size_t before = events.Events().size();
    access.Clear();
    probed.clear();

    c.comeBack();
    EXPECT_EQ(PausedBy(), std::nullopt);
    EXPECT_TRUE(access.Calls().front().starts_with(std::string("allow ") + kMacA + " " + kIP)) << access.Calls().front();
    EXPECT_EQ(Rows(kMacA).back().pauseReason, "");
    auto ev = events.WaitFor("session:resume", before);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->payload["reason"], "away");
    EXPECT_TRUE(log.Has({"INFO session_manager: session resumed, phone back", std::string("mac=") + kMacA}));

    // Still silent and gone from the table a moment later: not paused again yet.
    EnableAway();
    table = {};
    detector->Scan();
    Wait(minutes(5) - seconds(1));
    detector->Scan();
    EXPECT_EQ(PausedBy(), std::nullopt);
    Wait(seconds(1));
    detector->Scan();
    EXPECT_EQ(PausedBy(), PauseReason::kAway);
    ASSERT_TRUE(sessions->KickSession(kMacA));
  }
}

// A pause the customer or the owner made waits for them, whatever the phone does.
TEST_F(AwayTest, PausesMadeByPeopleAreNeverResumedHere) {
  EnableAway();
  for (const PauseReason reason : {PauseReason::kCustomer, PauseReason::kOwner}) {
    SCOPED_TRACE(std::string(PauseReasonName(reason)));
    Open(kMacA, 3600, kIP);
    ASSERT_TRUE(sessions->PauseSession(kMacA, reason));
    table = {{kIP, kMacA, kReachable}};
    detector->Identified(kMacA);
    detector->Scan();
    Wait(minutes(10));
    table = {};
    detector->Scan();
    EXPECT_EQ(PausedBy(), reason);
    EXPECT_EQ(Rows(kMacA).back().pauseReason, PauseReasonName(reason));
    EXPECT_THAT(probed, IsEmpty());
    ASSERT_TRUE(sessions->KickSession(kMacA));
  }
}

// The away mark is stored: after a restart the phone's return still resumes it.
TEST_F(AwayTest, ARestartKeepsTheAwayMark) {
  PhoneLeaves();
  ASSERT_EQ(PausedBy(), PauseReason::kAway);
  detector.reset();
  sessions->Stop();

  sessions = NewManager();
  ASSERT_TRUE(sessions->Start());
  detector = NewDetector();
  EXPECT_EQ(PausedBy(), PauseReason::kAway);
  detector->Identified(kMacA);
  EXPECT_EQ(PausedBy(), std::nullopt);
}

}  // namespace
}  // namespace quenlark::testing
