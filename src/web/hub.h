// The real-time event hub: the WebSocket connections of open portal pages
// (grouped by the phone's MAC) and of admin pages, kept alive with pings,
// and the broadcasts that push session events to them.
//
//   - "/ws/portal": the client MAC from client identification; without one,
//     400 "unable to identify client" and no upgrade.
//   - "/ws/admin": the admin token in the query parameter "token"; without
//     one 401 "missing token", not valid 401 "invalid token". Checked only
//     when connecting.
//   - Every frame the server sends is one text frame holding the envelope
//     {"event":<name>,"data":<payload or null>}; a dictionary payload has its
//     keys in ascending byte order. What clients send is read and dropped.
//   - Keep-alive: a ping every `pingInterval`; a connection that has not
//     answered with a pong for `readDeadline` is dropped (silently); every
//     frame must be written within `writeDeadline`.
//
// Broadcasts never block: each connection has its own queue of frames with
// at most one frame in flight, written on the connection's strand, so a slow
// or dead socket never holds up the others. A frame that cannot be written
// gets the connection logged, removed and closed.
//
// Thread-safety: every public method may be called from any thread. One
// reader/writer lock guards the tables; it is held only to change or copy
// them, never while a frame is written. The tables hold weak references: a
// connection lives through its own asynchronous operations, on the server's
// I/O context, and ends with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/json_text.h"
#include "core/result.h"
#include "web/routes.h"

namespace quenlark::web {

struct HubTimings {
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds readDeadline{60000};  // renewed by every pong
  std::chrono::milliseconds writeDeadline{10000};
};

// The envelope text of one frame. Error when the payload holds a number that
// JSON cannot carry (NaN, infinity).
[[nodiscard]] Result<std::string> EncodeHubMessage(const std::string& event, const Json& data);

class Hub final : public EventRoutes {
 public:
  explicit Hub(HubTimings timings = {});
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void HandlePortalWS(Request& req, Response& res) override;
  void HandleAdminWS(Request& req, Response& res, const std::string& secret) override;

  // One frame to every open portal page of `mac` (exact text).
  void BroadcastToPortal(const std::string& mac, const std::string& event, const Json& data);
  // One frame to every open portal page, its payload made per phone by
  // `data_for(mac)` (a phone's pages share one frame).
  void BroadcastToEveryPortal(const std::string& event, const std::function<Json(const std::string& mac)>& data_for);
  // One frame to every open admin page.
  void BroadcastToAdmin(const std::string& event, const Json& data);

  // The session-event callback of start-up: every event to the admin pages,
  // then, when the payload is an object whose "mac" member is text, to that
  // MAC's portal pages. A second's batch of ticks ("session:ticks") goes to
  // the admin pages as it is, and to each phone's pages as that phone's own
  // "session:tick".
  void DeliverSessionEvent(const std::string& event, const Json& payload);
  std::function<void(const std::string&, const Json&)> SessionEventCallback();

  // Registered connections (for status and tests).
  size_t PortalConnectionCount(const std::string& mac) const;
  bool HasPortalEntry(const std::string& mac) const;
  size_t AdminConnectionCount() const;

  struct State;  // hub.cpp; shared with the connections

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quenlark::web
