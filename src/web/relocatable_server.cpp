#include "web/relocatable_server.h"

#include "core/logger.h"

namespace quenlark::web {
namespace {

// How long a retired listener's requests in flight may take to finish.
constexpr std::chrono::seconds kRetiredDrainLimit{10};
constexpr std::chrono::seconds kListenWait{10};

}  // namespace

struct RelocatableServer::Listener {
  std::string address;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::atomic<bool> ended{false};
  Result<void> served;  // written by `serving` before `ended`
  std::thread draining;
  Result<void> drained;  // written by `draining`

  void JoinAll() {
    if (draining.joinable()) draining.join();
    if (serving.joinable()) serving.join();
  }
};

RelocatableServer::RelocatableServer(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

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
  next->server = std::make_unique<Server>(std::move(options), handler_);
  Listener* l = next.get();
  l->serving = std::thread([l] {
    l->served = l->server->ListenAndServe();
    l->ended = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + kListenWait;
  while (l->server->port() == 0 && !l->ended && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (l->server->port() == 0) {
    l->server->StopAccepting();
    (void)l->server->Drain(std::chrono::steady_clock::now());
    l->serving.join();
    if (l->served) return Fail("listen tcp " + address + ": not listening in time");
    return l->served;
  }

  if (current_) {
    Listener* old = current_.get();
    old->server->StopAccepting();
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
    current_->JoinAll();
  }
  for (auto& old : retired_) {
    old->JoinAll();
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
