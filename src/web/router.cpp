/*
 * Matches a request's path and method against nested tables of entries, then runs the collected
 * middleware and the handler. Registration joins the table's prefix to the pattern and appends an
 * entry, so the order of the calls decides which route wins. MatchInto walks the entries depth
 * first and gathers middleware, variables and handler in one MatchState. Serve runs that result,
 * while NeverBlocks repeats the match without running anything, so the two must agree on which
 * requests are redirected, refused or handled.
 */
#include "web/router.h"

#include <algorithm>

namespace quenlark::web {

namespace {

// Splits "/a/b/" into {"a", "b", ""}: the leading slash dropped, a trailing
// one kept as an empty last segment so that "/admin" and "/admin/" differ.
std::vector<std::string_view> Segments(std::string_view path) {
  // The result has at least one element: "" and "/" both give {""}. The views point into the
  // caller's text, which must outlive them.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t pos = 0;
  while (true) {
    const size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
}

// The middleware at `index` gets a `next` that re-enters with index + 1, until the index reaches
// the size and the handler runs. `next` captures by reference, so a middleware must call it before
// returning and not keep it.
void RunChain(const std::vector<const Middleware*>& chain, size_t index, const Handler& handler, Request& req,
              Response& res) {
  if (index == chain.size()) {
    handler(req, res);
    return;
  }
  (*chain[index])(req, res, [&](Request& q, Response& s) { RunChain(chain, index + 1, handler, q, s); });
}

}  // namespace

// State of one matching pass. The views borrow the request's path and method, and the pointers
// lead into the table's groups and routes; the variables are copies.
struct RouteTable::MatchState {
  std::string_view path;
  std::string_view method;
  std::vector<std::string_view> segments;
  std::vector<const Middleware*> chain;
  std::vector<std::pair<std::string, std::string>> vars;
  const Handler* handler = nullptr;
  size_t blocking_middleware = 0;  // in `chain`, of groups whose middleware may block
  bool never_blocks = false;
  // Stays set even when a later entry matches, so it means 405 only once MatchInto has returned
  // false.
  bool method_mismatch = false;
};

struct RouteTable::Route {
  struct Segment {
    std::string text;
    bool variable = false;
  };
  std::vector<std::string> methods;  // empty: any
  bool prefix = false;
  std::string pattern;               // the whole path, or the prefix text
  std::vector<Segment> segments;     // exact routes only
  Handler handler;
  Blocking blocking = Blocking::kMay;

  bool MatchPath(MatchState& state) const {
    if (prefix) return state.path.starts_with(pattern);
    if (segments.size() != state.segments.size()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      // A variable refuses an empty segment: "/sessions/" splits into {"sessions", ""} and does
      // not match "/sessions/{mac}".
      if (segments[i].variable ? state.segments[i].empty() : segments[i].text != state.segments[i]) return false;
    }
    return true;
  }
  bool MatchMethod(std::string_view method) const {
    return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
  }
  // Relies on MatchPath having found equal segment counts, since one index serves both lists. A
  // prefix route has no segments and so binds nothing.
  void BindVars(MatchState& state) const {
    state.vars.clear();
    for (size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].variable) state.vars.emplace_back(segments[i].text, state.segments[i]);
    }
  }
};

// Exactly one of the two is set.
struct RouteTable::Entry {
  std::unique_ptr<Route> route;
  std::unique_ptr<RouteGroup> group;
};

// "/api/" is kept as "/api" and "/" as "", so a pattern with its own leading slash joins without
// doubling it.
RouteTable::RouteTable(std::string prefix) : prefix_(std::move(prefix)) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

RouteTable::~RouteTable() = default;

std::string RouteTable::Join(std::string_view pattern) const {
  std::string full = prefix_;
  full += pattern;
  return full;
}

void RouteTable::Get(std::string_view pattern, Handler handler) { Handle({"GET"}, pattern, std::move(handler)); }
void RouteTable::Post(std::string_view pattern, Handler handler) { Handle({"POST"}, pattern, std::move(handler)); }
void RouteTable::Put(std::string_view pattern, Handler handler) { Handle({"PUT"}, pattern, std::move(handler)); }
void RouteTable::Delete(std::string_view pattern, Handler handler) {
  Handle({"DELETE"}, pattern, std::move(handler));
}
void RouteTable::Patch(std::string_view pattern, Handler handler) { Handle({"PATCH"}, pattern, std::move(handler)); }

void RouteTable::Handle(std::vector<std::string> methods, std::string_view pattern, Handler handler,
                        Blocking blocking) {
  auto route = std::make_unique<Route>();
  route->methods = std::move(methods);
  route->pattern = Join(pattern);
  route->handler = std::move(handler);
  route->blocking = blocking;
  for (std::string_view seg : Segments(route->pattern)) {
    // "{mac}" has 5 characters, so substr(1, 3) yields the name "mac". Braces around only part of
    // a segment, as in "x{id}", are literal text.
    const bool variable = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    route->segments.push_back({std::string(variable ? seg.substr(1, seg.size() - 2) : seg), variable});
  }
  entries_.push_back(Entry{.route = std::move(route)});
}

void RouteTable::HandlePrefix(std::vector<std::string> methods, std::string_view prefix, Handler handler,
                              Blocking blocking) {
  auto route = std::make_unique<Route>();
  route->methods = std::move(methods);
  route->prefix = true;
  route->pattern = Join(prefix);
  route->handler = std::move(handler);
  route->blocking = blocking;
  entries_.push_back(Entry{.route = std::move(route)});
}

RouteGroup& RouteTable::Group(std::string_view prefix, Middleware middleware, Blocking middleware_blocking) {
  auto group = std::make_unique<RouteGroup>(Join(prefix), std::move(middleware), middleware_blocking);
  // The group's place in the order is fixed here, though its routes are added later through the
  // reference. It lives on the heap, so growth of entries_ does not move it.
  RouteGroup& ref = *group;
  entries_.push_back(Entry{.group = std::move(group)});
  return ref;
}

bool RouteTable::MatchInto(MatchState& state) const {
  if (!state.path.starts_with(prefix_)) return false;
  for (const Entry& entry : entries_) {
    if (const Route* route = entry.route.get()) {
      if (!route->MatchPath(state)) continue;
      if (!route->MatchMethod(state.method)) {
        state.method_mismatch = true;
        continue;
      }
      route->BindVars(state);
      state.handler = &route->handler;
      state.never_blocks = route->blocking == Blocking::kNever && state.blocking_middleware == 0;
      return true;
    }
    const RouteGroup& group = *entry.group;
    // Remembered so that a group without a matching route leaves no trace: its middleware must not
    // run for a route found further on.
    const size_t depth = state.chain.size();
    const size_t blocking = state.blocking_middleware;
    if (group.middleware()) {
      state.chain.push_back(&group.middleware());
      if (group.middleware_blocking() == Blocking::kMay) ++state.blocking_middleware;
    }
    if (group.MatchInto(state)) return true;
    state.chain.resize(depth);
    state.blocking_middleware = blocking;
  }
  return false;
}

RouteGroup::RouteGroup(std::string prefix, Middleware middleware, Blocking middleware_blocking)
    : RouteTable(std::move(prefix)), middleware_(std::move(middleware)), middleware_blocking_(middleware_blocking) {}

Router::Router() : RouteTable("") {}

void Router::Serve(Request& req, Response& res) const {
  const std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    std::string location = EscapePath(clean);
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    res.Redirect(301, location);
    return;
  }
  MatchState state{.path = req.path, .method = req.method, .segments = Segments(req.path)};
  if (!MatchInto(state)) {
    if (state.method_mismatch) {
      res.status = 405;
      res.body.clear();
    } else {
      WritePlainError(res, 404, "404 page not found");
    }
    return;
  }
  req.path_vars.clear();  // from a first run on an I/O thread
  for (auto& [name, value] : state.vars) req.path_vars.emplace_back(std::move(name), std::move(value));
  RunChain(state.chain, 0, *state.handler, req, res);
}

// Follows the same steps as Serve. A failed match counts as not blocking because Serve then
// answers 404 or 405 itself, with no middleware run.
bool Router::NeverBlocks(const Request& req) const {
  if (CleanPath(req.path) != req.path) return true;
  MatchState state{.path = req.path, .method = req.method, .segments = Segments(req.path)};
  return !MatchInto(state) || state.never_blocks;
}

}  // namespace quenlark::web
