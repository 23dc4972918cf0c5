/*
 * Keeps one current server and a list of retired ones behind one mutex. A move binds the new
 * server, stops the old one and leaves it to a thread that drains it; retired listeners stay in
 * the list until this object is destroyed. Shutdown is StopAccepting, which also bars further
 * moves, then Drain; the destructor runs both.
 */
#include "web/relocatable_server.h"

#include "core/logger.h"

namespace quenlark::web {
namespace {

// How long a retired listener's requests in flight may take to finish.
constexpr std::chrono::seconds kRetiredDrainLimit{10};

}  // namespace

struct RelocatableServer::Listener {
  std::string address;
  std::unique_ptr<Server> server;
  std::thread draining;
  Result<void> drained;  // written by `draining`

  // Must run before a retired Listener is destroyed, since destroying a joinable thread ends the
  // process. A second call does nothing, so the destructor can drain again after the caller did.
  void JoinDraining() {
    if (draining.joinable()) draining.join();
  }
};

RelocatableServer::RelocatableServer(ServerOptions options, Handler handler, ServerRuntime& runtime)
    : options_(std::move(options)), handler_(std::move(handler)), runtime_(runtime) {}

RelocatableServer::~RelocatableServer() {
  StopAccepting();
  (void)Drain(std::chrono::steady_clock::now() + kRetiredDrainLimit);
}

Result<void> RelocatableServer::MoveTo(const std::string& address) {
  MutexLock lock(mu_);
  if (stopping_) return Fail("listener is stopping", ErrorKind::kClosed);
  if (current_ && current_->address == address) return {};

  auto next = std::make_unique<Listener>();
  next->address = address;
  ServerOptions options = options_;
  options.address = address;
  next->server = std::make_unique<Server>(std::move(options), handler_, runtime_);
  // `current_` is still untouched here, so a failed bind just drops `next`.
  if (auto listening = next->server->Listen(); !listening) return listening;

  if (current_) {
    Listener* old = current_.get();
    old->server->StopAccepting();
    // The thread keeps a plain pointer: moving the unique_ptr into `retired_` leaves the Listener
    // itself where it is.
    old->draining = std::thread([old] {
      old->drained = old->server->Drain(std::chrono::steady_clock::now() + kRetiredDrainLimit);
    });
    retired_.push_back(std::move(current_));
  }
  current_ = std::move(next);
  return {};
}

void RelocatableServer::StopAccepting() {
  MutexLock lock(mu_);
  stopping_ = true;
  if (current_) current_->server->StopAccepting();
}

Result<void> RelocatableServer::Drain(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  Result<void> result;
  if (current_) {
    result = current_->server->Drain(deadline);
  }
  for (auto& old : retired_) {
    old->JoinDraining();
    // `drained` may be read only after the join. The first failure is kept, the current server's
    // before those of retired ones.
    if (!old->drained && result) result = old->drained;
  }
  return result;
}

std::string RelocatableServer::address() const {
  MutexLock lock(mu_);
  return current_ ? current_->address : "";
}

unsigned short RelocatableServer::port() const {
  MutexLock lock(mu_);
  return current_ ? current_->server->port() : 0;
}

}  // namespace quenlark::web
