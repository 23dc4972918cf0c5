// The request/response API every HTTP handler is written against. It carries
// no Boost types: only the server (server.cpp) and the WebSocket hub (through
// web/upgrade.h) see Beast.
//
// A handler is a function `void(Request&, Response&)`. It runs on a worker
// thread of the server's pool (never on an I/O thread), so it may block: SQL,
// commands, bcrypt, DNS, a script of 30 seconds. Only a route registered as
// never blocking (Blocking::kNever, router.h) runs on the I/O thread (Request::on_io_thread), and
// where it finds it would have to block after all it calls Response::RunOnWorker and returns: the
// server then runs the whole request again on a worker. It fills the Response; the
// server sends it once the handler returns. Nothing is sent while the handler
// runs, except for a streamed body (Response::Stream), which is produced
// after the handler returns, and an upgrade (Response::Upgrade), which hands
// the connection over.
//
// Thread-safety: a Request and its Response belong to the one thread that
// runs the handler. Exceptions thrown by a handler are caught by the server,
// logged, and answered 500; do not rely on that — handlers answer errors
// through WriteError/writeJSON.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/logger.h"
#include "core/result.h"

namespace quenlark::web {

// Header fields in arrival order. Names compare without regard to letter
// case; values are kept as received (surrounding white space trimmed).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` by one value.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name` (e.g. Vary, Set-Cookie).
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// What the client-identification and admin-token middleware attach to a
// request. Only that middleware writes it; handlers read it through
// GetClientIP / GetClientMAC (middleware.h).
struct RequestContext {
  std::string client_ip;
  std::string client_mac;
  std::optional<Json> admin_claims;
};

struct Request {
  std::string method;     // as sent, e.g. "GET", "POST"
  std::string target;     // the request target as sent ("/a/b?x=1")
  std::string path;       // percent-decoded path, e.g. "/api/admin/sessions/AA:BB:CC:DD:EE:FF/kick"
  std::string raw_query;  // after '?', undecoded; empty when none
  Headers headers;
  std::string body;       // the whole request body (the server's body limit applies)
  // For the few routes whose bodies are large (a backup being restored), the
  // body is streamed to this temporary file instead of `body`; the server
  // removes the file once the handler has returned.
  std::string body_file;
  std::string remote_addr;  // TCP peer, "ip:port" ("[::1]:port" for IPv6)
  int version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  // Set while the handler runs on an I/O thread: it must not block (see
  // Response::RunOnWorker).
  bool on_io_thread = false;

  // Path variables of the matched route ("/sessions/{mac}/kick" -> "mac"),
  // percent-decoded. Set by the router.
  std::vector<std::pair<std::string, std::string>> path_vars;

  RequestContext context;

  // The first value of query parameter `key`, decoded ('+' is a space);
  // empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // A path variable of the matched route; empty when the route has none of that name.
  std::string_view PathVar(std::string_view name) const;
  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // The host part of remote_addr (no brackets); the whole text when it has no port.
  std::string RemoteHost() const;
};

// How much body one request may carry, decided from its header alone (the
// Request has everything but a body).
struct BodyAllowance {
  size_t limit = 0;
  bool to_file = false;  // stream it to a temporary file (Request::body_file)
};
using BodyPolicy = std::function<BodyAllowance(const Request& header)>;

// Receives a streamed body chunk by chunk (see Response::Stream). Write
// blocks until the bytes are handed to the socket (back-pressure), and fails
// when the client went away or a write timed out; stop producing then.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  [[nodiscard]] virtual Result<void> Write(std::string_view bytes) = 0;
};

// Produces a streamed body; runs on the worker thread after the handler
// returned, with the status and headers already sent.
using BodyProducer = std::function<void(BodyWriter&)>;

// The connection of an upgraded request (WebSocket). Defined in
// web/upgrade.h, which brings in Beast; only the hub includes it.
struct UpgradedConnection;
// Takes over the connection. Called on an I/O thread: must not block; start
// asynchronous operations and keep the connection alive through them
// (shared_from_this). Hold only weak references in tables: the I/O context
// that runs them goes away with the Server.
using UpgradeHook = std::function<void(UpgradedConnection&&)>;

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;

  // Sends `status` with a body produced later by `producer` (chunked
  // transfer for HTTP/1.1). Set the headers (Content-Type, ...) before
  // returning from the handler. `body` is ignored.
  void Stream(BodyProducer producer) { stream_ = std::move(producer); }
  // Hands the connection to `hook` instead of answering; status, headers
  // and body are ignored. The hook answers the upgrade itself.
  void Upgrade(UpgradeHook hook) { upgrade_ = std::move(hook); }

  // On an I/O thread (Request::on_io_thread), instead of answering: the
  // request is run again from the start on a worker, where it may block.
  // What the handler set on this Response is dropped.
  void RunOnWorker() { run_on_worker_ = true; }
  bool runs_on_worker() const { return run_on_worker_; }

  // A whole answer in one call.
  void Send(int status_code, std::string content_type, std::string bytes);
  // Redirect with Location `location` (302, 301, ...); empty body.
  void Redirect(int status_code, std::string_view location);

  const BodyProducer& stream() const { return stream_; }
  UpgradeHook& upgrade() { return upgrade_; }

 private:
  BodyProducer stream_;
  UpgradeHook upgrade_;
  bool run_on_worker_ = false;
};

// Writes every JSON answer: `value` encoded by JsonText (dictionaries must be
// built with SortedDict, records with ToJson — both keep their order here),
// '<' '>' '&' escaped, then "\n"; Content-Type "application/json". A value
// that cannot be encoded (a non-finite number) gives 500 with
// Content-Type "text/plain; charset=utf-8" and the body
// {"error":"failed to encode response"} and a newline.
void writeJSON(Response& res, int status, const Json& value);
// The body writeJSON sends for `value` (its text and a newline); nullopt
// when a number in it cannot be written (writeJSON then answers 500).
std::optional<std::string> JSONBody(const Json& value);

// The JSON error body {"error": message} through writeJSON.
void WriteError(Response& res, int status, std::string_view message);

// True for the media type application/json, with or without parameters
// ("application/json; charset=utf-8"), letter case ignored.
bool IsJsonContentType(std::string_view content_type);

// The one mapping from an error's kind to the HTTP status that answers it:
// kInvalid 400, kNotFound 404, kConflict 409, kUnavailable and kClosed 503,
// kInternal and kCorrupt 500.
int StatusOf(ErrorKind kind);

// The ending of a handler whose work failed, answered by the kind of `cause`
// (StatusOf). A refusal (invalid, not found, conflict, unavailable) is
// written for the person asking: it logs `log_msg` at Warn with `attrs` and
// "error" = the cause's text, and answers {"error": cause text}. A fault on
// this side (internal, corrupt) logs the same at Error and answers 500
// {"error": public_text}: the cause may name files, SQL or commands, so it
// goes to the log only.
void WriteFailure(Response& res, const Error& cause, std::string_view log_msg, std::string_view public_text,
                  LogAttrs attrs = {});

// A plain-text error as the HTTP library's convention writes it: `text`
// and a newline, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff". Used for "404 page not found".
void WritePlainError(Response& res, int status, std::string_view text);

// Helpers shared by the router, the file server and the server.

// An HTTP date, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::time_t t);

// Sets `path` (decoded) and `raw_query` of `req` from a request target
// ("/a%20b?x=1", or the absolute form "http://host/a"). Fails (kInvalid)
// on a malformed escape and on a path that decodes to a NUL.
[[nodiscard]] Result<void> ParseTarget(std::string_view target, Request& req);

// Percent-decodes `text`; '+' becomes a space only when `plus_is_space`.
// Fails on a malformed escape.
[[nodiscard]] Result<std::string> PercentDecode(std::string_view text, bool plus_is_space);
// Percent-encodes what may not appear raw in a URL path.
std::string EscapePath(std::string_view path);
// The clean form of a URL path: repeated slashes collapsed, "." and ".."
// segments resolved, rooted at "/"; a trailing slash kept (except for "/").
std::string CleanPath(std::string_view path);
// Lexical clean of a relative or absolute path as path cleaning does it
// (no trailing slash kept; empty becomes ".").
std::string CleanRelative(std::string_view path);

}  // namespace quenlark::web
