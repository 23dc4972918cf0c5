// The request router: an ordered table of routes and groups, tried in the
// order they were registered; the first route whose path and method match
// wins.
//
//   - A route matches a path pattern exactly ("/sessions/{mac}/kick": a
//     "{name}" segment matches one non-empty path segment and becomes a path
//     variable) or, for prefix routes, every path that begins with the prefix
//     text (plain string prefix: "/portal" also matches "/portals").
//   - A group is a path prefix with its own middleware. It matches only when
//     one of its routes matches; its middleware runs only then, outermost
//     group first. A path the group has no route for falls through to the
//     entries after it.
//   - Paths not in clean form are answered 301 to the cleaned path (query
//     kept). A path that some route knows but not with the request's method,
//     and that nothing else matches, gets 405 with an empty body; a path no
//     route knows gets 404 "404 page not found".
//
//   - A route may be registered as never blocking (Blocking::kNever): its
//     handler answers from memory, or sends the request to a worker
//     (Response::RunOnWorker) where it finds it would block. NeverBlocks
//     tells the server which requests it may start on an I/O thread.
//
// Register everything before serving; afterwards the router is read-only and
// may be used from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace quenlark::web {

using Handler = std::function<void(Request&, Response&)>;

// Runs around the handlers of a group: call `next(req, res)` to go on, or
// answer `res` and return without calling it to refuse.
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;

// Whether a route's handler (or a group's middleware) may block (SQL,
// commands: the default) or never does: it answers from memory, or on an
// I/O thread hands the request to a worker (Response::RunOnWorker) before
// anything that would block. A route inside a group whose middleware may
// block counts as blocking whatever it says.
enum class Blocking { kMay, kNever };

class RouteGroup;

class RouteTable {
 public:
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;
  virtual ~RouteTable();

  // Patterns are relative to the table's prefix: on the group "/api/admin",
  // Get("/dashboard", h) serves "/api/admin/dashboard". On the router (and
  // on the group "/") patterns are whole paths.
  void Get(std::string_view pattern, Handler handler);
  void Post(std::string_view pattern, Handler handler);
  void Put(std::string_view pattern, Handler handler);
  void Delete(std::string_view pattern, Handler handler);
  void Patch(std::string_view pattern, Handler handler);
  // Any of `methods`; every method when `methods` is empty.
  void Handle(std::vector<std::string> methods, std::string_view pattern, Handler handler,
              Blocking blocking = Blocking::kMay);
  // Every path that begins with `prefix` (plain text prefix), with any of
  // `methods` (every method when empty).
  void HandlePrefix(std::vector<std::string> methods, std::string_view prefix, Handler handler,
                    Blocking blocking = Blocking::kMay);

  // A group at this point of the order. `middleware` may be empty (none).
  // The reference stays valid as long as the table.
  RouteGroup& Group(std::string_view prefix, Middleware middleware, Blocking middleware_blocking = Blocking::kMay);

  struct MatchState;

 protected:
  explicit RouteTable(std::string prefix);
  bool MatchInto(MatchState& state) const;

 private:
  struct Route;
  struct Entry;
  std::string Join(std::string_view pattern) const;

  std::string prefix_;
  std::vector<Entry> entries_;
};

class RouteGroup final : public RouteTable {
 public:
  RouteGroup(std::string prefix, Middleware middleware, Blocking middleware_blocking);
  const Middleware& middleware() const { return middleware_; }
  Blocking middleware_blocking() const { return middleware_blocking_; }

 private:
  friend class RouteTable;
  Middleware middleware_;
  Blocking middleware_blocking_;
};

class Router final : public RouteTable {
 public:
  Router();

  // Routes one request (cleaning, matching, middleware, handler, 301/404/405).
  void Serve(Request& req, Response& res) const;

  // Whether Serve answers `req` without blocking: a redirect to the clean
  // path, a 404 or 405, or a route that never blocks (see Blocking).
  bool NeverBlocks(const Request& req) const;
};

}  // namespace quenlark::web
