#include "web/hub.h"

#include <cmath>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/events.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/tokens.h"
#include "web/middleware.h"
#include "web/upgrade.h"

namespace quenlark::web {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

// Frames a slow page may have waiting before it counts as failed; at one
// tick a second the write deadline is reached long before this.
constexpr size_t kMaxQueuedFrames = 256;
// Clients send nothing we use; a larger message ends the connection.
constexpr size_t kMaxClientMessage = 64 * 1024;
constexpr size_t kMaxPortalSocketsPerMAC = 8;  // a phone has a page or two open
constexpr size_t kMaxAdminSockets = 32;

bool HoldsNonFinite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (HoldsNonFinite(item)) return true;
    }
  }
  return false;
}

}  // namespace

// Which page a connection serves. Not in the anonymous namespace: the
// connection class, which has a member of this type, is not either.
enum class HubClientKind { kPortal, kAdmin };

Result<std::string> EncodeHubMessage(const std::string& event, const Json& data) {
  if (HoldsNonFinite(data)) return Fail("json: unsupported value: non-finite number", ErrorKind::kInvalid);
  Json payload = data;
  if (payload.is_object()) SortKeys(payload);
  Json message = Json::object();
  message["event"] = event;
  message["data"] = std::move(payload);
  return JsonText(message);
}

class HubConnection;

struct Hub::State {
  explicit State(HubTimings t) : timings(t) {}

  void Add(const std::shared_ptr<HubConnection>& conn, HubClientKind kind, const std::string& mac) QL_EXCLUDES(mu);
  void Remove(HubConnection* conn, HubClientKind kind, const std::string& mac) QL_EXCLUDES(mu);
  std::vector<std::shared_ptr<HubConnection>> Portal(const std::string& mac) const QL_EXCLUDES(mu);
  std::vector<std::shared_ptr<HubConnection>> Admin() const QL_EXCLUDES(mu);
  std::vector<std::string> PortalMACs() const QL_EXCLUDES(mu);

  using ConnectionSet = std::unordered_map<HubConnection*, std::weak_ptr<HubConnection>>;
  // The order connections of one table arrived in, to close the oldest first.
  using Arrivals = std::deque<HubConnection*>;

  const HubTimings timings;
  mutable SharedMutex mu;
  std::unordered_map<std::string, ConnectionSet> portal QL_GUARDED_BY(mu);
  std::unordered_map<std::string, Arrivals> portal_arrivals QL_GUARDED_BY(mu);
  ConnectionSet admin QL_GUARDED_BY(mu);
  Arrivals admin_arrivals QL_GUARDED_BY(mu);
};

namespace {

std::vector<std::shared_ptr<HubConnection>> Live(const Hub::State::ConnectionSet& set) {
  std::vector<std::shared_ptr<HubConnection>> out;
  out.reserve(set.size());
  for (const auto& [raw, weak] : set) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

}  // namespace

// One upgraded connection. Every member is touched only on the stream's
// executor (the server's per-connection strand); other threads reach it
// through Send, which posts there. The strand plays the role of the
// connection's write mutex: one frame in flight, pings and events never
// interleaved.
class HubConnection : public std::enable_shared_from_this<HubConnection> {
 public:
  HubConnection(std::shared_ptr<Hub::State> state, HubClientKind kind, std::string mac, beast::tcp_stream&& stream)
      : state_(std::move(state)),
        kind_(kind),
        mac_(std::move(mac)),
        ws_(std::move(stream)),
        read_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()) {}

  // On the I/O thread that handed the connection over.
  void Start(http::request<http::string_body>&& request) {
    request_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.auto_fragment(false);  // one message, one frame
    ws_.read_message_max(kMaxClientMessage);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Closes the socket to make room for a newer page of the same client; its
  // read then fails and removes it from the tables. From any thread.
  void Evict() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

  // Queues one text frame; from any thread.
  void Send(std::shared_ptr<const std::string> text) {
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->Enqueue(Frame{std::move(text)});
    });
  }

 private:
  struct Frame {
    std::shared_ptr<const std::string> text;  // null: a ping
  };

  bool portal() const { return kind_ == HubClientKind::kPortal; }

  void OnAccept(beast::error_code ec) {
    request_ = {};
    if (ec) {
      // Beast has already answered the request with an HTTP error.
      if (portal()) {
        DefaultLog().Error("ws: portal upgrade failed", {{"mac", mac_}, {"error", ec.message()}});
      } else {
        DefaultLog().Error("ws: admin upgrade failed", {{"error", ec.message()}});
      }
      return;
    }
    state_->Add(shared_from_this(), kind_, mac_);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Runs inside our own read operation, which keeps us alive.
      if (kind == websocket::frame_type::pong) ArmReadDeadline();
    });
    ArmReadDeadline();
    SchedulePing();
    Read();
  }

  void ArmReadDeadline() {
    read_timer_.expires_after(state_->timings.readDeadline);
    read_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->CloseSocket();  // no pong in time: the read fails quietly
    });
  }

  void SchedulePing() {
    ping_timer_.expires_after(state_->timings.pingInterval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      self->Enqueue(Frame{nullptr});
      self->SchedulePing();
    });
  }

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (!ec) {
      buffer_.consume(buffer_.size());
      return Read();
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      // A close frame without a status code counts as 1005 (no status).
      const int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      if (code != 1000 && code != 1001) {
        std::string text = "websocket: close " + std::to_string(code);
        if (!reason.reason.empty()) text += ": " + std::string(reason.reason.data(), reason.reason.size());
        if (portal()) {
          DefaultLog().Warn("ws: portal client read error", {{"mac", mac_}, {"error", text}});
        } else {
          DefaultLog().Warn("ws: admin client read error", {{"error", text}});
        }
      }
    }
    ended_ = true;
    ping_timer_.cancel();
    read_timer_.cancel();
    state_->Remove(this, kind_, mac_);
    CloseSocket();
  }

  void Enqueue(Frame frame) {
    if (ended_ || closed_) return;
    if (queue_.size() >= kMaxQueuedFrames) return Failed(frame, "write queue full");
    queue_.push_back(std::move(frame));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    writing_ = true;
    write_timed_out_ = false;
    write_timer_.expires_after(state_->timings.writeDeadline);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->writing_) return;
      self->write_timed_out_ = true;
      self->CloseSocket();
    });
    auto done = [self = shared_from_this()](beast::error_code ec, size_t = 0) { self->OnWritten(ec); };
    const Frame& frame = queue_.front();
    if (!frame.text) {
      ws_.async_ping({}, std::move(done));
      return;
    }
    ws_.text(true);
    ws_.async_write(net::buffer(*frame.text), std::move(done));
  }

  void OnWritten(beast::error_code ec) {
    writing_ = false;
    write_timer_.cancel();
    Frame frame = std::move(queue_.front());
    queue_.pop_front();
    if (ec) return Failed(frame, write_timed_out_ ? "write deadline exceeded" : ec.message());
    if (!queue_.empty()) WriteNext();
  }

  // A frame could not be sent: an event's failure is logged and the
  // connection removed; either way the connection is closed, which ends its
  // read loop (and that removal logs again).
  void Failed(const Frame& frame, const std::string& error) {
    queue_.clear();
    if (frame.text) {
      if (portal()) {
        DefaultLog().Warn("ws: failed to write to portal client", {{"mac", mac_}, {"error", error}});
      } else {
        DefaultLog().Warn("ws: failed to write to admin client", {{"error", error}});
      }
      state_->Remove(this, kind_, mac_);
    }
    ping_timer_.cancel();
    CloseSocket();
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    write_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  std::shared_ptr<Hub::State> state_;
  const HubClientKind kind_;
  const std::string mac_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> request_;  // until the handshake is answered
  beast::flat_buffer buffer_;
  net::steady_timer read_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer write_timer_;
  std::deque<Frame> queue_;
  bool writing_ = false;
  bool write_timed_out_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

// A phone (or a script on the LAN) opening page after page cannot hold more
// than a few sockets: past the cap its oldest one is closed.
void Hub::State::Add(const std::shared_ptr<HubConnection>& conn, HubClientKind kind, const std::string& mac) {
  std::shared_ptr<HubConnection> evicted;
  {
    WriterLock lock(mu);
    const bool is_portal = kind == HubClientKind::kPortal;
    ConnectionSet& set = is_portal ? portal[mac] : admin;
    Arrivals& arrivals = is_portal ? portal_arrivals[mac] : admin_arrivals;
    set[conn.get()] = conn;
    arrivals.push_back(conn.get());
    std::erase_if(arrivals, [&](HubConnection* c) { return !set.contains(c); });
    if (arrivals.size() > (is_portal ? kMaxPortalSocketsPerMAC : kMaxAdminSockets)) {
      evicted = set[arrivals.front()].lock();
      set.erase(arrivals.front());
      arrivals.pop_front();
    }
  }
  if (evicted) evicted->Evict();
  if (kind == HubClientKind::kPortal) {
    DefaultLog().Debug("ws: portal client connected", {{"mac", mac}});
  } else {
    DefaultLog().Debug("ws: admin client connected");
  }
}

void Hub::State::Remove(HubConnection* conn, HubClientKind kind, const std::string& mac) {
  {
    WriterLock lock(mu);
    if (kind == HubClientKind::kPortal) {
      if (auto it = portal.find(mac); it != portal.end()) {
        it->second.erase(conn);
        if (it->second.empty()) {
          portal.erase(it);
          portal_arrivals.erase(mac);
        }
      }
    } else {
      admin.erase(conn);
    }
  }
  if (kind == HubClientKind::kPortal) {
    DefaultLog().Debug("ws: portal client disconnected", {{"mac", mac}});
  } else {
    DefaultLog().Debug("ws: admin client disconnected");
  }
}

std::vector<std::shared_ptr<HubConnection>> Hub::State::Portal(const std::string& mac) const {
  ReaderLock lock(mu);
  auto it = portal.find(mac);
  return it == portal.end() ? std::vector<std::shared_ptr<HubConnection>>{} : Live(it->second);
}

std::vector<std::string> Hub::State::PortalMACs() const {
  ReaderLock lock(mu);
  std::vector<std::string> macs;
  macs.reserve(portal.size());
  for (const auto& [mac, set] : portal) macs.push_back(mac);
  return macs;
}

std::vector<std::shared_ptr<HubConnection>> Hub::State::Admin() const {
  ReaderLock lock(mu);
  return Live(admin);
}

Hub::Hub(HubTimings timings) : state_(std::make_shared<State>(timings)) {}
Hub::~Hub() = default;

void Hub::HandlePortalWS(Request& req, Response& res) {
  const std::string mac = GetClientMAC(req);
  if (mac.empty()) return WritePlainError(res, 400, "unable to identify client");
  res.Upgrade([state = state_, mac](UpgradedConnection&& c) {
    auto conn = std::make_shared<HubConnection>(state, HubClientKind::kPortal, mac, std::move(c.stream));
    // A client sends nothing before the handshake answer, so c.buffer holds
    // no frame to hand on.
    conn->Start(std::move(c.request));
  });
}

void Hub::HandleAdminWS(Request& req, Response& res, const std::string& secret) {
  const std::string token = req.Query("token");
  if (token.empty()) return WritePlainError(res, 401, "missing token");
  if (!VerifyToken(token, secret)) return WritePlainError(res, 401, "invalid token");
  res.Upgrade([state = state_](UpgradedConnection&& c) {
    auto conn = std::make_shared<HubConnection>(state, HubClientKind::kAdmin, "", std::move(c.stream));
    conn->Start(std::move(c.request));
  });
}

void Hub::BroadcastToPortal(const std::string& mac, const std::string& event, const Json& data) {
  auto text = EncodeHubMessage(event, data);
  if (!text) {
    DefaultLog().Error("ws: failed to marshal portal message", {{"event", event}, {"error", text.error().message()}});
    return;
  }
  auto frame = std::make_shared<const std::string>(std::move(*text));
  for (const auto& conn : state_->Portal(mac)) conn->Send(frame);
}

void Hub::BroadcastToEveryPortal(const std::string& event,
                                 const std::function<Json(const std::string& mac)>& data_for) {
  for (const std::string& mac : state_->PortalMACs()) BroadcastToPortal(mac, event, data_for(mac));
}

void Hub::BroadcastToAdmin(const std::string& event, const Json& data) {
  auto text = EncodeHubMessage(event, data);
  if (!text) {
    DefaultLog().Error("ws: failed to marshal admin message", {{"event", event}, {"error", text.error().message()}});
    return;
  }
  auto frame = std::make_shared<const std::string>(std::move(*text));
  for (const auto& conn : state_->Admin()) conn->Send(frame);
}

void Hub::DeliverSessionEvent(const std::string& event, const Json& payload) {
  BroadcastToAdmin(event, payload);
  if (!payload.is_object()) return;
  if (event == EventName(Event::kSessionTicks)) {
    const auto ticks = payload.find("ticks");
    if (ticks == payload.end() || !ticks->is_array()) return;
    const std::string tick_event(EventName(Event::kSessionTick));
    for (const Json& tick : *ticks) {
      const auto mac = tick.is_object() ? tick.find("mac") : tick.end();
      if (mac != tick.end() && mac->is_string()) BroadcastToPortal(mac->get<std::string>(), tick_event, tick);
    }
    return;
  }
  auto mac = payload.find("mac");
  if (mac != payload.end() && mac->is_string()) BroadcastToPortal(mac->get<std::string>(), event, payload);
}

std::function<void(const std::string&, const Json&)> Hub::SessionEventCallback() {
  return [this](const std::string& event, const Json& payload) { DeliverSessionEvent(event, payload); };
}

size_t Hub::PortalConnectionCount(const std::string& mac) const {
  ReaderLock lock(state_->mu);
  auto it = state_->portal.find(mac);
  return it == state_->portal.end() ? 0 : it->second.size();
}

bool Hub::HasPortalEntry(const std::string& mac) const {
  ReaderLock lock(state_->mu);
  return state_->portal.contains(mac);
}

size_t Hub::AdminConnectionCount() const {
  ReaderLock lock(state_->mu);
  return state_->admin.size();
}

}  // namespace quenlark::web
