// The HTTP/1.1 server: accepts connections on one address, reads requests
// with time-outs, runs the handler for each on a worker pool (handlers may
// block) or, for requests ServerOptions::runsInline names, on the I/O
// thread, writes the answers, keeps connections alive, and shuts down
// gracefully.
//
//   - read time-out: the whole request (headers and body) must arrive
//     within `readTimeout` of its first byte (of the connection's start for
//     the first request);
//   - write time-out: each write of an answer (and of each streamed chunk)
//     must finish within `writeTimeout`; handler time is not counted;
//   - idle time-out: a kept-alive connection waits `idleTimeout` for the
//     next request;
//   - a request body is read only once its header has been read and the
//     body policy has said how much this request may carry: above that the
//     answer is 413 {"error":"request body too large"} and the connection
//     closes. Most routes take a small JSON body; a route given a large limit
//     has its body streamed to a temporary file (Request::body_file), never
//     held in memory. Malformed requests are answered 400.
//
// Threads: a server either has threads of its own (constructed without a
// runtime: ListenAndServe runs them) or shares a ServerRuntime with other
// listeners (the process's two listeners share the I/O threads and one pool
// of workers, so a small board does not pay for two of each). Each I/O
// thread runs an I/O context of its own; connections are spread over them
// in turn.
//
// Lifecycle: construct, then ListenAndServe (blocks the calling thread, which
// becomes one of the I/O threads) from one thread and Shutdown from another;
// or, on a shared runtime, Listen (returns once bound) and later Shutdown.
// The destructor stops everything still running and waits for handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "web/router.h"

namespace quenlark::web {

class ServerCore;  // server.cpp

struct ServerOptions {
  std::string address = ":3000";  // "host:port"; ":port" listens on every address
  std::chrono::milliseconds readTimeout{15000};
  std::chrono::milliseconds writeTimeout{15000};
  std::chrono::milliseconds idleTimeout{60000};
  // Threads of a server that has its own (no ServerRuntime): ignored on a
  // shared runtime, which has its own counts.
  size_t ioThreads = 1;
  // Open connections: at most maxConnections in all (keep it below the
  // process's descriptor limit) and maxPerPeer from one address (a phone
  // needs a handful). At a cap the oldest idle connection — of that address,
  // or of anyone — is closed to make room; when none is idle the new one is
  // closed at once. The caps hold under bursts (see kListenerOverhead).
  // Accepting never stops: out of descriptors, pending connections are
  // closed one by one through a spare descriptor rather than left waiting.
  size_t maxConnections = 1000;
  size_t maxPerPeer = 32;
  size_t maxWorkers = 64;                          // handlers running at once
  std::chrono::milliseconds workerIdleExit{30000};
  // Without a policy: GET and HEAD carry no body, anything else up to
  // bodyLimit in memory.
  size_t bodyLimit = 64 * 1024;
  BodyPolicy bodyPolicy;
  // Requests for which this answers true are handled on the I/O thread that
  // read them, skipping the hop to a worker: only for answers that never
  // block (Router::NeverBlocks). Without it every request goes to a worker.
  std::function<bool(const Request&)> runsInline;
  std::string uploadDir = "/tmp";
};

// Descriptors a listener may hold beyond ServerOptions::maxConnections.
// Connections from this machine's own loopback address (the watchdog's
// check) may use kLocalReserve more, so the LAN cannot lock them out. A
// connection picked to make room is never counted or picked again, but holds
// its descriptor until its close has run; while kMaxClosing such are on their
// way out, new connections are closed at once, so a burst cannot outrun the cap.
inline constexpr size_t kLocalReserve = 8;
inline constexpr size_t kMaxClosing = 16;
inline constexpr size_t kListenerOverhead = kLocalReserve + kMaxClosing;

// One I/O thread per CPU the process may run on: the CPUs of its affinity
// mask (narrowed by taskset or a cpuset), not the machine's count; at least one.
size_t IoThreadsForThisProcess();

// The text of the error ListenAndServe returns after Shutdown; its kind is
// ErrorKind::kClosed, which is what callers test: not a failure.
inline constexpr std::string_view kServerClosed = "http: Server closed";

// The threads listeners share: `ioThreads` threads, each running an I/O
// context of its own, and one pool of workers (at most `maxWorkers`, each ending after
// `workerIdleExit` idle) for handlers that may block.
//
// Lifecycle: construct (no thread yet), Start once the listeners are bound,
// Stop after every server on it has drained. Servers on it must be destroyed
// before it. Thread-safety: every method may be called from any thread.
class ServerRuntime {
 public:
  struct Options {
    size_t ioThreads = 1;
    size_t maxWorkers = 64;
    std::chrono::milliseconds workerIdleExit{30000};
  };
  explicit ServerRuntime(Options options);
  ~ServerRuntime();  // Stop, then waits for the workers' tasks
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // Starts the I/O threads; a second call does nothing. Nothing starts after Stop.
  void Start();
  // Stops the I/O context and joins its threads. Handlers still queued for
  // the I/O threads are dropped, so servers drain first.
  void Stop();

 private:
  friend class Server;
  friend class ServerCore;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Server {
 public:
  // `handler` answers every request and must be safe to call from many
  // threads at once; it must outlive the server. Without a runtime the
  // server has threads of its own (ListenAndServe runs them).
  Server(ServerOptions options, Handler handler);
  // On a shared runtime, which must outlive the server: Listen, not
  // ListenAndServe.
  Server(ServerOptions options, Handler handler, ServerRuntime& runtime);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (error "listen tcp <address>: <cause>") and serves until Shutdown;
  // then returns a kClosed error (text kServerClosed). A server of its own only.
  [[nodiscard]] Result<void> ListenAndServe();

  // Binds (errors as ListenAndServe's) and starts accepting on the shared
  // runtime's threads; returns at once. A server on a shared runtime only.
  [[nodiscard]] Result<void> Listen();

  // Stops accepting, closes idle connections and waits up to `limit` for
  // requests in progress to be answered. Error when time ran out. Safe to
  // call before or without ListenAndServe, and more than once.
  [[nodiscard]] Result<void> Shutdown(std::chrono::milliseconds limit);

  // Shutdown in two halves, so that several servers drain within one shared
  // limit: StopAccepting returns at once; Drain waits until `deadline` and
  // then closes whatever is left (a server of its own also stops its I/O
  // threads). Handlers still running past the deadline are abandoned: the
  // caller must not destroy the server (it would wait for them) but end the
  // process.
  void StopAccepting();
  [[nodiscard]] Result<void> Drain(std::chrono::steady_clock::time_point deadline);

  // The bound port once listening (tests listen on port 0); 0 before.
  unsigned short port() const;

 private:
  std::unique_ptr<ServerRuntime> own_runtime_;  // null on a shared runtime; outlives core_
  std::shared_ptr<ServerCore> core_;
};

}  // namespace quenlark::web
