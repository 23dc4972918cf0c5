// A listener that can move to another address while the process runs: the
// portal's port-80 listener follows the LAN address when the owner changes
// it. MoveTo opens a server on the new address first and only then retires
// the old one, which stops accepting at once and drains the requests it has
// in flight on a thread of its own — so the very request that asked for the
// move finishes normally, even when the old listener is serving it.
//
// Thread-safety: every method may be called from any thread; `mu_` is held
// for a whole move.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/thread_annotations.h"
#include "web/server.h"

namespace quenlark::web {

class RelocatableServer {
 public:
  // `options.address` is ignored: MoveTo names each address. `handler` and
  // `runtime`, whose threads serve every address, must outlive the object.
  RelocatableServer(ServerOptions options, Handler handler, ServerRuntime& runtime);
  // Stops every server at once and waits for their requests in flight.
  ~RelocatableServer();
  RelocatableServer(const RelocatableServer&) = delete;
  RelocatableServer& operator=(const RelocatableServer&) = delete;

  // Serves on `address` ("host:port") once it is bound; when binding fails
  // its error ("listen tcp <address>: <cause>") is
  // returned and the current listener, if any, stays. Moving to the address
  // already served does nothing.
  [[nodiscard]] Result<void> MoveTo(const std::string& address) QL_EXCLUDES(mu_);

  // The two halves of shutdown, as Server's: StopAccepting returns at once;
  // Drain waits until `deadline` for every server, retired ones included,
  // and joins their threads (unless time ran out: see Server::Drain).
  void StopAccepting() QL_EXCLUDES(mu_);
  [[nodiscard]] Result<void> Drain(std::chrono::steady_clock::time_point deadline) QL_EXCLUDES(mu_);

  // The address served now ("" before the first successful move) and its port.
  std::string address() const QL_EXCLUDES(mu_);
  unsigned short port() const QL_EXCLUDES(mu_);

 private:
  struct Listener;

  const ServerOptions options_;
  const Handler handler_;
  ServerRuntime& runtime_;
  mutable Mutex mu_;
  std::unique_ptr<Listener> current_ QL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Listener>> retired_ QL_GUARDED_BY(mu_);
  bool stopping_ QL_GUARDED_BY(mu_) = false;
};

}  // namespace quenlark::web
