// The admin operations on schedules and updates, on the token-checked group
// "/api/admin" (relative patterns). RegisterRoutes adds them in this order,
// the last rows of the admin route table:
//
//   GET    /schedules          ListSchedules
//   POST   /schedules          CreateSchedule   {"action", "cronExpr"}
//   DELETE /schedules/{id}     DeleteSchedule
//   GET    /update/check       CheckUpdate
//   POST   /update/install     InstallUpdate    {"version", "rollback"}; runs on its own task;
//                                               a version not newer than the running one
//                                               only with "rollback": true (else 400)
//   GET    /update/progress    UpdateProgress
//   POST   /update/rollback    Rollback
//
// Schedules are stored only; the scheduler reads them at its next start.
//
// Thread-safety: handlers run on the server's worker threads in parallel;
// the updater serialises installations itself. The destructor waits for
// installations still running.
#pragma once

#include "core/database.h"
#include "maintenance/background_tasks.h"
#include "maintenance/updater.h"
#include "web/router.h"

namespace quenlark::maintenance {

class MaintenanceRoutes {
 public:
  // `db` and `updater` must outlive this object.
  MaintenanceRoutes(Database& db, Updater& updater);

  // Adds the routes above to the admin group, in order.
  void RegisterRoutes(web::RouteTable& admin);

  void ListSchedules(web::Request& req, web::Response& res);
  void CreateSchedule(web::Request& req, web::Response& res);
  void DeleteSchedule(web::Request& req, web::Response& res);
  void CheckUpdate(web::Request& req, web::Response& res);
  void InstallUpdate(web::Request& req, web::Response& res);
  void UpdateProgress(web::Request& req, web::Response& res);
  void Rollback(web::Request& req, web::Response& res);

  // Waits for the installations started so far (tests).
  void WaitForTasks() { tasks_.Wait(); }

 private:
  Database& db_;
  Updater& updater_;
  BackgroundTasks tasks_;
};

}  // namespace quenlark::maintenance
