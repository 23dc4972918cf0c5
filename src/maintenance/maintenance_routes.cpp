/*
 * Translates admin HTTP requests into schedule records in the database and calls on the updater,
 * and answers in JSON. Handlers check the request first and return at the first problem, so the
 * database or an installation is reached only with accepted input. Installing is the one action
 * that outlives its request: it runs through tasks_, and its state is read with the progress
 * route. The other handlers finish their work before they answer.
 */
#include "maintenance/maintenance_routes.h"

#include "core/json_body.h"
#include "core/logger.h"
#include "core/number.h"
#include "core/record_store.h"
#include "web/http.h"

namespace quenlark::maintenance {

MaintenanceRoutes::MaintenanceRoutes(Database& db, Updater& updater) : db_(db), updater_(updater) {}

// The handlers capture `this`, so this object must outlive every request served through the table.
void MaintenanceRoutes::RegisterRoutes(web::RouteTable& admin) {
  admin.Get("/schedules", [this](web::Request& q, web::Response& s) { ListSchedules(q, s); });
  admin.Post("/schedules", [this](web::Request& q, web::Response& s) { CreateSchedule(q, s); });
  admin.Delete("/schedules/{id}", [this](web::Request& q, web::Response& s) { DeleteSchedule(q, s); });
  admin.Get("/update/check", [this](web::Request& q, web::Response& s) { CheckUpdate(q, s); });
  admin.Post("/update/install", [this](web::Request& q, web::Response& s) { InstallUpdate(q, s); });
  admin.Get("/update/progress", [this](web::Request& q, web::Response& s) { UpdateProgress(q, s); });
  admin.Post("/update/rollback", [this](web::Request& q, web::Response& s) { Rollback(q, s); });
}

void MaintenanceRoutes::ListSchedules(web::Request&, web::Response& res) {
  auto rows = SelectRecords<Schedule>(db_, "");
  if (!rows) {
    return web::WriteFailure(res, rows.error(), "admin: failed to list schedules", "failed to list schedules");
  }
  // Starts as an array so that an empty table is sent as [] and not as null.
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(ToJson(row));
  web::writeJSON(res, 200, list);
}

void MaintenanceRoutes::CreateSchedule(web::Request& req, web::Response& res) {
  JsonBody body(req.body);
  std::string action, cron;
  body.Text("action", action);
  body.Text("cronExpr", cron);
  if (!body.ok()) return web::WriteError(res, 400, kInvalidRequestBody);
  // The comparison is exact, so "Reboot" is refused. Only these two words ever reach the table
  // through this handler.
  if (action != "reboot" && action != "backup") {
    return web::WriteError(res, 400, "action must be 'reboot' or 'backup'");
  }
  if (cron.empty()) return web::WriteError(res, 400, "cronExpr is required");
  // The id is not taken from the request; only the two checked fields are filled in.
  Schedule schedule{.action = action, .cronExpr = cron};
  if (auto inserted = InsertRecord(db_, schedule); !inserted) {
    return web::WriteFailure(res, inserted.error(), "admin: failed to create schedule",
                             "failed to create schedule");
  }
  DefaultLog().Info("admin: schedule created",
                    {{"id", schedule.id}, {"action", schedule.action}, {"cron", schedule.cronExpr}});
  web::writeJSON(res, 201, ToJson(schedule));
}

// An id that does not parse gives 400 before the database is touched. The parsed number is bound
// as a parameter and is not pasted into the SQL text.
void MaintenanceRoutes::DeleteSchedule(web::Request& req, web::Response& res) {
  const auto id = ParseInteger(req.PathVar("id"), IntegerSyntax::kDigitsOnly);
  if (!id) return web::WriteError(res, 400, "invalid schedule ID");
  auto deleted = db_.Exec("DELETE FROM schedules WHERE id = ?", {ToSql(*id)});
  if (!deleted) {
    return web::WriteFailure(res, deleted.error(), "admin: failed to delete schedule",
                             "failed to delete schedule", {{"id", *id}});
  }
  // Exec's result is used as the number of rows removed. Deleting the same id twice therefore
  // answers 200 and then 404.
  if (*deleted == 0) return web::WriteError(res, 404, "schedule not found");
  DefaultLog().Info("admin: schedule deleted", {{"id", *id}});
  web::writeJSON(res, 200, SortedDict({{"success", "true"}}));
}

// There is no failure branch: whatever the updater returns is sent with status 200, so a client
// has to look at the body.
void MaintenanceRoutes::CheckUpdate(web::Request&, web::Response& res) {
  web::writeJSON(res, 200, ToJson(updater_.CheckUpdate()));
}

void MaintenanceRoutes::InstallUpdate(web::Request& req, web::Response& res) {
  JsonBody body(req.body);
  std::string version;
  // Starts as false, so only newer versions are accepted unless the body asks for a rollback.
  bool rollback = false;
  body.Text("version", version);
  body.Bool("rollback", rollback);
  // One answer for a bad body and a missing version: either way, no version.
  if (!body.ok() || version.empty()) return web::WriteError(res, 400, "version is required");
  // An older release (or the same one again) installs only when asked for by name.
  const VersionRule rule = rollback ? VersionRule::kOlderToo : VersionRule::kNewerOnly;
  // Asked before the task starts, because this is the last point where a refusal can still be the
  // answer to the request. An empty string means the version is acceptable.
  if (const std::string refusal = updater_.VersionRefusal(version, rule); !refusal.empty()) {
    return web::WriteError(res, 400, refusal);
  }
  // `version` and `rule` are captured by value, as the handler's locals may be gone while the task
  // runs. The same rule goes to InstallUpdate, so both steps judge the version alike.
  tasks_.Spawn([this, version, rule] {
    // By now the client may already have its "started" answer, so a failure is written to the log.
    if (auto installed = updater_.InstallUpdate(version, rule); !installed) {
      DefaultLog().Error("update: install failed", {{"version", version}, {"error", installed.error().message()}});
    }
  });
  web::writeJSON(res, 200, SortedDict({{"status", "started"}, {"version", version}}));
}

// Clients call this repeatedly after an install request, whose own answer says only that work has
// started.
void MaintenanceRoutes::UpdateProgress(web::Request&, web::Response& res) {
  web::writeJSON(res, 200, ToJson(updater_.Progress()));
}

void MaintenanceRoutes::Rollback(web::Request&, web::Response& res) {
  // Runs within the request, unlike an installation, so a failure can still be reported to the
  // client. The success text is sent only after the updater has returned.
  if (auto rolled = updater_.Rollback(); !rolled) {
    return web::WriteFailure(res, rolled.error(), "update: rollback failed", "rollback failed");
  }
  web::writeJSON(res, 200,
                 SortedDict({{"success", "true"}, {"message", "rolled back to previous version; restarting..."}}));
}

}  // namespace quenlark::maintenance
