// The route table of the whole server, in its fixed order, and the
// interfaces through which each handler adds its own routes at its place in
// that order:
//
//   1-2  "/setup" GET, POST                    SetupRoutes::RegisterRoutes(router)
//   3    group "/" with client identification
//   3a     connectivity probes (GET)           PortalRoutes::CaptivePortalDetect
//   3b     every path beginning "/portal"      302 to "/"
//   3c     "/" and "/api/portal/..."           PortalRoutes::RegisterRoutes(group)
//   4    "/ws/portal" GET, client identified   EventRoutes::HandlePortalWS
//   5-6  "/api/admin/login", then group        AdminRoutes::RegisterRoutes(router, auth)
//        "/api/admin" with the token check
//   7    group "/api/admin/system", token      SystemRoutes::RegisterRoutes(group)
//   8    "/ws/admin" GET                       EventRoutes::HandleAdminWS(.., secret)
//   9    "/api/health" GET                     {"status":"ok"}
//   10   "/admin/..." GET, HEAD                admin application files
//   11   "/static/..." GET, HEAD               static files
//        (3a, 3b, 9-11 never block: Blocking::kNever; so does the
//        identification of 3, which sends a request to a worker itself when
//        it would block)
//
// A handler that is not given (nullptr) leaves its routes out.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "web/middleware.h"
#include "web/router.h"

namespace quenlark::web {

class SetupRoutes {
 public:
  virtual ~SetupRoutes() = default;
  // Adds GET and POST "/setup" to the router (no middleware).
  virtual void RegisterRoutes(Router& router) = 0;
};

class PortalRoutes {
 public:
  virtual ~PortalRoutes() = default;
  // The answer to the connectivity probes (client identified). Runs on an
  // I/O thread (Request::on_io_thread): hands the request to a worker where
  // it would block.
  virtual void CaptivePortalDetect(Request& req, Response& res) = 0;
  // Adds "/" and the portal API to the client-identified group "/"; its
  // patterns are whole paths ("/api/portal/session").
  virtual void RegisterRoutes(RouteGroup& identified) = 0;
};

class EventRoutes {
 public:
  virtual ~EventRoutes() = default;
  // "/ws/portal", after client identification.
  virtual void HandlePortalWS(Request& req, Response& res) = 0;
  // "/ws/admin"; the token arrives in the query.
  virtual void HandleAdminWS(Request& req, Response& res, const std::string& secret) = 0;
};

class AdminRoutes {
 public:
  virtual ~AdminRoutes() = default;
  // Adds POST "/api/admin/login" to the router, then creates the group
  // "/api/admin" with `auth` and adds the rest to it (relative patterns).
  virtual void RegisterRoutes(Router& router, const Middleware& auth) = 0;
};

class SystemRoutes {
 public:
  virtual ~SystemRoutes() = default;
  // Adds the system endpoints to the token-checked group
  // "/api/admin/system" (relative patterns: "/info").
  virtual void RegisterRoutes(RouteGroup& system) = 0;
};

struct RouterParts {
  SetupRoutes* setup = nullptr;
  PortalRoutes* portal = nullptr;
  EventRoutes* hub = nullptr;
  AdminRoutes* admin = nullptr;
  SystemRoutes* system = nullptr;
  TokenSecret tokenSecret = std::string();
  Middleware auth;             // Auth(tokenSecret)
  Middleware clientIdentify;  // ClientIdentify(devMode, runner): never blocks on an I/O thread
  std::filesystem::path adminDist = "admin/dist";
  std::filesystem::path staticRoot = "web/static";
};

// The connectivity-probe paths of route 3a.
inline constexpr const char* kProbePaths[] = {"/hotspot-detect.html", "/library/test/success.html", "/generate_204",
                                              "/gen_204",             "/connecttest.txt",           "/ncsi.txt",
                                              "/canonical.html",      "/success.txt"};

// Builds the router in the order above. The handlers must outlive it.
std::unique_ptr<Router> SetupRouter(const RouterParts& parts);

// GET "/api/health": 200 {"status":"ok"}.
void Health(Request& req, Response& res);

}  // namespace quenlark::web
