/*
 * Builds the server's router by registering routes and groups in a fixed order, which decides the
 * winner where patterns overlap. Parts with a null pointer are skipped, while the health, admin
 * file and static file routes are added regardless. The handlers written here capture what they
 * need by value, so they do not refer back to `parts` once SetupRouter has returned.
 */
#include "web/routes.h"

#include "web/files.h"

namespace quenlark::web {

void Health(Request&, Response& res) { writeJSON(res, 200, SortedDict({{"status", "ok"}})); }

std::unique_ptr<Router> SetupRouter(const RouterParts& parts) {
  auto router = std::make_unique<Router>();

  // 1-2
  if (parts.setup != nullptr) parts.setup->RegisterRoutes(*router);

  // 3: everything a customer's phone asks for, with the client identified
  // (on the I/O thread where the route allows it).
  RouteGroup& identified = router->Group("/", parts.clientIdentify, Blocking::kNever);
  if (parts.portal != nullptr) {
    for (const char* probe : kProbePaths) {
      identified.Handle(
          {"GET"}, probe, [portal = parts.portal](Request& req, Response& res) { portal->CaptivePortalDetect(req, res); },
          Blocking::kNever);
    }
  }
  // The empty method list accepts every method. Coming before the portal's own routes, this wins
  // over any of them that begins with "/portal"; "/api/portal/..." is untouched, as the text is
  // compared from the start of the path.
  identified.HandlePrefix({}, "/portal", [](Request&, Response& res) { res.Redirect(302, "/"); }, Blocking::kNever);
  if (parts.portal != nullptr) parts.portal->RegisterRoutes(identified);

  // 4
  if (parts.hub != nullptr) {
    RouteGroup& portal_ws = router->Group("/ws/portal", parts.clientIdentify);
    // An empty pattern stands for the group's own path, "/ws/portal".
    portal_ws.Get("", [hub = parts.hub](Request& req, Response& res) { hub->HandlePortalWS(req, res); });
  }

  // 5-6
  if (parts.admin != nullptr) parts.admin->RegisterRoutes(*router, parts.auth);

  // 7
  if (parts.system != nullptr) parts.system->RegisterRoutes(router->Group("/api/admin/system", parts.auth));

  // 8
  if (parts.hub != nullptr) {
    // Current() is called for each request, not once at registration.
    router->Get("/ws/admin", [hub = parts.hub, secret = parts.tokenSecret](Request& req, Response& res) {
      hub->HandleAdminWS(req, res, secret.Current());
    });
  }

  // 9: a constant answer, so on the I/O thread too.
  router->Handle({"GET"}, "/api/health", Health, Blocking::kNever);

  // 10-11: answered from memory (the files' cache), so on the I/O thread.
  auto admin_files = std::make_shared<AdminAppFiles>(parts.adminDist);
  // The captured shared_ptr keeps the file server alive as long as the route.
  router->HandlePrefix(
      {"GET", "HEAD"}, "/admin/", [admin_files](Request& req, Response& res) { admin_files->Serve(req, res); },
      Blocking::kNever);
  auto static_files = std::make_shared<StaticFiles>(parts.staticRoot);
  router->HandlePrefix(
      {"GET", "HEAD"}, "/static/", [static_files](Request& req, Response& res) { static_files->Serve(req, res); },
      Blocking::kNever);
  return router;
}

}  // namespace quenlark::web
