// The HTTP/1.1 server: accepts connections on one address, reads requests
// with time-outs, runs the handler for each on a worker pool (handlers may
// block), writes the answers, keeps connections alive, and shuts down
// gracefully.
//
//   - read time-out: the whole request (headers and body) must arrive
//     within `read_timeout` of its first byte (of the connection's start for
//     the first request);
//   - write time-out: each write of an answer (and of each streamed chunk)
//     must finish within `write_timeout`; handler time is not counted;
//   - idle time-out: a kept-alive connection waits `idle_timeout` for the
//     next request;
//   - request bodies above `body_limit` are answered 413 and the connection
//     closed; malformed requests 400.
//
// Lifecycle: construct, then ListenAndServe (blocks the calling thread, which
// becomes one of the I/O threads) from one thread and Shutdown from another.
// The destructor stops everything still running and waits for handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/result.h"
#include "web/router.h"

namespace quenlark::web {

class ServerCore;  // server.cpp

struct ServerOptions {
  std::string address = ":3000";  // "host:port"; ":port" listens on every address
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  std::chrono::milliseconds idle_timeout{60000};
  size_t io_threads = 1;
  size_t max_workers = 64;                          // handlers running at once
  std::chrono::milliseconds worker_idle_exit{30000};
  size_t body_limit = 64 * 1024 * 1024;
};

// The error ListenAndServe returns after Shutdown: not a failure.
inline constexpr std::string_view kServerClosed = "http: Server closed";

class Server {
 public:
  // `handler` answers every request and must be safe to call from many
  // threads at once; it must outlive the server.
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (error "listen tcp <address>: <cause>") and serves until Shutdown;
  // then returns the error kServerClosed.
  [[nodiscard]] Result<void> ListenAndServe();

  // Stops accepting, closes idle connections and waits up to `limit` for
  // requests in progress to be answered. Error when time ran out. Safe to
  // call before or without ListenAndServe, and more than once.
  [[nodiscard]] Result<void> Shutdown(std::chrono::milliseconds limit);

  // The bound port once listening (tests listen on port 0); 0 before.
  unsigned short port() const;

 private:
  std::unique_ptr<ServerCore> core_;
};

}  // namespace quenlark::web
