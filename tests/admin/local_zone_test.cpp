// The machine's zone set over the settings API while the process runs at UTC
// (as board images often do): the dates of sales, the stored times and the
// scheduler's minutes follow the configured zone at once, without a restart.
// The clocks are the fixture's hand-moved clock, carrying the process's
// local offset as the production clock does.
#include <algorithm>
#include <memory>
#include <thread>

#include "admin/admin_fixture.h"
#include "core/record_store.h"
#include "maintenance/maintenance_routes.h"
#include "maintenance/scheduler.h"
#include "support/process_zone.h"

namespace quenlark::testing {
namespace {

constexpr char kMac[] = "AA:BB:CC:DD:EE:10";

class LocalZoneTest : public AdminApiTest {
 protected:
  LocalZoneTest() { clock.FollowProcessZone(); }

  HttpReply SetZone(const std::string& zone) { return Call("PUT", "/api/admin/settings", Json{{"timezone", zone}}.dump()); }

  void Sell(double pesos) {
    Transaction tx{.type = "coin", .amountPesos = pesos, .mac = kMac, .status = "completed"};
    auto sold = billing->RecordTransaction(tx);
    ASSERT_TRUE(sold) << sold.error().message();
  }

  ProcessZone processZone{"UTC"};
};

TEST_F(LocalZoneTest, ASaleCountsForTheLocalDayItWasMadeOn) {
  clock.SetLocal(2024, 3, 5, 23, 30);  // 15:30 UTC
  ASSERT_EQ(clock.Now().DbText(), "2024-03-05 15:30:00+00:00") << "the process starts at UTC";
  ASSERT_EQ(SetZone("Asia/Manila").status, 200);

  // Moments in Manila, in order: a sale (or none), then today's figures.
  struct Step {
    int day, hour, minute;
    double sale;
    const char* today;
    double revenue;
  } steps[] = {
      {5, 23, 30, 5, "2024-03-05", 5},   // 15:30 UTC
      {5, 23, 59, 0, "2024-03-05", 5},   // 15:59 UTC
      {6, 0, 30, 10, "2024-03-06", 10},  // 16:30 UTC, still the 5th there
      {6, 7, 30, 0, "2024-03-06", 10},   // 23:30 UTC on the 5th
      {6, 8, 30, 0, "2024-03-06", 10},   // 00:30 UTC on the 6th
  };
  for (const auto& step : steps) {
    clock.SetLocal(2024, 3, step.day, step.hour, step.minute);
    const std::string at = clock.Now().DbText();
    if (step.sale > 0) Sell(step.sale);
    const Json dashboard = Call("GET", "/api/admin/dashboard").json();
    EXPECT_EQ(dashboard["todayRevenue"], step.revenue) << at;
    const Json report = Call("GET", "/api/admin/sales?period=today").json();
    EXPECT_EQ(report["startDate"], step.today) << at;
    EXPECT_EQ(report["totalIncome"], step.revenue) << at;
    ASSERT_EQ(report["data"].size(), 1u) << at;
    EXPECT_EQ(report["data"][0]["date"], step.today) << at;
  }

  auto sales = SelectRecords<Transaction>(*db, "ORDER BY id");
  ASSERT_TRUE(sales);
  ASSERT_EQ(sales->size(), 2u);
  EXPECT_EQ(sales->at(0).createdAt.DbText(), "2024-03-05 23:30:00+08:00");
  EXPECT_EQ(sales->at(1).createdAt.DbText(), "2024-03-06 00:30:00+08:00");
}

TEST_F(LocalZoneTest, TheZoneIsCheckedBeforeAnythingIsSavedAndReportedWhenSaved) {
  const std::string file_before = ConfigFileText();
  struct Case {
    std::string zone;
    std::string error;
  } refused[] = {
      {"Mars/Olympus", "unknown time zone: Mars/Olympus"},
      {"../etc/passwd", "unknown time zone: ../etc/passwd"},
      {"/usr/share/zoneinfo/Asia/Manila", "unknown time zone: /usr/share/zoneinfo/Asia/Manila"},
      {"", "time zone is required"},
  };
  for (const auto& c : refused) {
    const HttpReply reply = SetZone(c.zone);
    EXPECT_EQ(reply.status, 400) << c.zone;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(ConfigFileText(), file_before);
  EXPECT_EQ(Call("GET", "/api/admin/settings").json()["timezone"], "Asia/Manila") << "the default zone";
  EXPECT_EQ(clock.Now().OffsetSeconds(), 0) << "the process keeps its zone";

  ASSERT_EQ(SetZone("Asia/Tokyo").status, 200);
  EXPECT_EQ(Call("GET", "/api/admin/settings").json()["timezone"], "Asia/Tokyo");
  EXPECT_EQ(Config::ReadFile(dir.Path("quenlark.json")).value()->Snapshot().Machine.Timezone, "Asia/Tokyo");
  EXPECT_EQ(clock.Now().OffsetSeconds(), 9 * 3600);

  const Json zones = Call("GET", "/api/admin/settings/timezones").json();
  ASSERT_TRUE(zones.is_array());
  EXPECT_TRUE(std::find(zones.begin(), zones.end(), "Asia/Manila") != zones.end()) << zones.dump();
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
}

// The scheduler runs its own loop on a short interval with the test's clock;
// the schedule arrives over the API after it started.
class LocalZoneSchedulerTest : public LocalZoneTest {
 protected:
  LocalZoneSchedulerTest() {
    Restart(AdminSetup{.maintenanceRoutes = [this](web::RouteGroup& group) {
      maintenanceRoutes = std::make_unique<maintenance::MaintenanceRoutes>(*db, updater);
      maintenanceRoutes->RegisterRoutes(group);
    }});
    scheduler = std::make_unique<maintenance::Scheduler>(*db, reboots, std::chrono::milliseconds(10),
                                                         [this] { return clock.SysTime(); });
    schedulerTask = std::thread([this] { EXPECT_TRUE(scheduler->Start(schedulerStop.get_token())); });
  }
  ~LocalZoneSchedulerTest() override {
    schedulerStop.request_stop();
    schedulerTask.join();
  }

  int64_t AddSchedule(const std::string& action, const std::string& cron) {
    const HttpReply reply = Call("POST", "/api/admin/schedules", Json{{"action", action}, {"cronExpr", cron}}.dump());
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", int64_t{0});
  }

  std::string LastRun(int64_t id) {
    auto row = SelectRecord<Schedule>(*db, "WHERE id = ?", {ToSql(id)});
    return row && *row && (*row)->lastRunAt ? (*row)->lastRunAt->DbText() : "";
  }

  // Moves the clock and waits for a pass at that instant: `witness`, a
  // schedule that matches every minute, records each pass's time.
  void PassAt(int64_t witness, int day, int hour, int minute) {
    clock.SetLocal(2024, 3, day, hour, minute);
    const std::string at = clock.Now().DbText();
    WaitUntil([&] { return LastRun(witness) == at; }, "a scheduler pass at " + at);
  }

  RecordingRunner reboots;
  RecordingRunner updaterRunner;
  maintenance::Updater updater{maintenance::UpdaterOptions{.currentVersion = "1.0.0",
                                                           .board = "test",
                                                           .cloudUrl = "http://127.0.0.1:9",
                                                           .bucket = "updates",
                                                           .installDir = dir.Path("install"),
                                                           .tempDir = dir.Path()},
                               updaterRunner};
  std::unique_ptr<maintenance::MaintenanceRoutes> maintenanceRoutes;
  std::unique_ptr<maintenance::Scheduler> scheduler;
  std::stop_source schedulerStop;
  std::thread schedulerTask;
};

TEST_F(LocalZoneSchedulerTest, AScheduleAddedOverTheApiFiresAtItsLocalMinute) {
  ASSERT_EQ(SetZone("Asia/Manila").status, 200);
  AddSchedule("reboot", "0 3 * * *");
  const int64_t witness = AddSchedule("backup", "* * * * *");

  PassAt(witness, 5, 11, 0);  // 03:00 UTC
  EXPECT_TRUE(reboots.Lines().empty()) << "03:00 UTC is not 03:00 in Manila";
  PassAt(witness, 6, 3, 0);   // 19:00 UTC on the 5th
  EXPECT_FALSE(reboots.Lines().empty()) << "03:00 in Manila";
  EXPECT_EQ(reboots.Lines().front(), "reboot");

  // A new zone moves the schedule at once.
  ASSERT_EQ(SetZone("UTC").status, 200);
  PassAt(witness, 6, 2, 0);  // a whole pass in the new zone, none of the old one after it
  const size_t before = reboots.Lines().size();
  PassAt(witness, 6, 3, 0);
  EXPECT_EQ(reboots.Lines().size(), before) << "now 19:00 in the machine's zone";
  PassAt(witness, 6, 11, 0);
  EXPECT_GT(reboots.Lines().size(), before) << "03:00 UTC";
}

}  // namespace
}  // namespace quenlark::testing
