#include "maintenance/maintenance_routes.h"

#include <charconv>

#include "core/logger.h"
#include "core/record_store.h"
#include "web/http.h"

namespace quenlark::maintenance {

namespace {

// A member that must be text when present; nullopt marks a body that is not
// the expected JSON.
std::optional<std::string> TextMember(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> ParseObject(const std::string& text) {
  auto body = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A JSON null decodes into an empty request, as an object without members.
  if (body.is_null()) return nlohmann::json::object();
  if (!body.is_object()) return std::nullopt;
  return body;
}

std::optional<int64_t> ParseId(std::string_view text) {
  uint64_t id = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || id > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(id);
}

}  // namespace

MaintenanceRoutes::MaintenanceRoutes(Database& db, Updater& updater) : db_(db), updater_(updater) {}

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
    return web::WriteInternalError(res, rows.error(), "admin: failed to list schedules", "failed to list schedules");
  }
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(ToJson(row));
  web::writeJSON(res, 200, list);
}

void MaintenanceRoutes::CreateSchedule(web::Request& req, web::Response& res) {
  auto body = ParseObject(req.body);
  std::optional<std::string> action, cron;
  if (body) action = TextMember(*body, "action"), cron = TextMember(*body, "cronExpr");
  if (!body || !action || !cron) return web::WriteError(res, 400, "invalid request body");
  if (*action != "reboot" && *action != "backup") {
    return web::WriteError(res, 400, "action must be 'reboot' or 'backup'");
  }
  if (cron->empty()) return web::WriteError(res, 400, "cronExpr is required");
  Schedule schedule{.action = *action, .cronExpr = *cron};
  if (auto inserted = InsertRecord(db_, schedule); !inserted) {
    return web::WriteInternalError(res, inserted.error(), "admin: failed to create schedule",
                                   "failed to create schedule");
  }
  DefaultLog().Info("admin: schedule created",
                    {{"id", schedule.id}, {"action", schedule.action}, {"cron", schedule.cronExpr}});
  web::writeJSON(res, 201, ToJson(schedule));
}

void MaintenanceRoutes::DeleteSchedule(web::Request& req, web::Response& res) {
  const auto id = ParseId(req.PathVar("id"));
  if (!id) return web::WriteError(res, 400, "invalid schedule ID");
  auto deleted = db_.Exec("DELETE FROM schedules WHERE id = ?", {ToSql(*id)});
  if (!deleted) {
    return web::WriteInternalError(res, deleted.error(), "admin: failed to delete schedule",
                                   "failed to delete schedule", {{"id", *id}});
  }
  if (*deleted == 0) return web::WriteError(res, 404, "schedule not found");
  DefaultLog().Info("admin: schedule deleted", {{"id", *id}});
  web::writeJSON(res, 200, SortedDict({{"success", "true"}}));
}

void MaintenanceRoutes::CheckUpdate(web::Request&, web::Response& res) {
  web::writeJSON(res, 200, ToJson(updater_.CheckUpdate()));
}

void MaintenanceRoutes::InstallUpdate(web::Request& req, web::Response& res) {
  auto body = ParseObject(req.body);
  std::optional<std::string> version;
  if (body) version = TextMember(*body, "version");
  if (!version || version->empty()) return web::WriteError(res, 400, "version is required");
  tasks_.Spawn([this, version = *version] {
    if (auto installed = updater_.InstallUpdate(version); !installed) {
      DefaultLog().Error("update: install failed", {{"version", version}, {"error", installed.error().message()}});
    }
  });
  web::writeJSON(res, 200, SortedDict({{"status", "started"}, {"version", *version}}));
}

void MaintenanceRoutes::UpdateProgress(web::Request&, web::Response& res) {
  web::writeJSON(res, 200, ToJson(updater_.Progress()));
}

void MaintenanceRoutes::Rollback(web::Request&, web::Response& res) {
  if (auto rolled = updater_.Rollback(); !rolled) return web::WriteError(res, 500, rolled.error().message());
  web::writeJSON(res, 200,
                 SortedDict({{"success", "true"}, {"message", "rolled back to previous version; restarting..."}}));
}

}  // namespace quenlark::maintenance
