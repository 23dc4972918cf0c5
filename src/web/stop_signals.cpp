/*
 * Turns SIGINT, SIGTERM and a reported server failure into one blocking wait. The constructor
 * opens a signalfd and an eventfd, and Wait polls both. ServerFailed stores the error under mu_,
 * then writes to the eventfd to wake the poll.
 */
#include "web/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quenlark::web {

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: break;
  }
  std::string name = strsignal(signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

StopSignals::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before any such signal arrives: one that isn't blocked takes its default action
  // instead of queueing for the descriptor.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  event_fd_ = eventfd(0, EFD_CLOEXEC);
}

StopSignals::~StopSignals() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
}

void StopSignals::ServerFailed(Error error) {
  {
    MutexLock lock(mu_);
    if (failure_) return;
    failure_ = std::move(error);
  }
  const uint64_t one = 1;
  // Written after failure_ is set, so a woken Wait finds it. The counter is not read back, so the
  // descriptor stays readable for a later Wait.
  [[maybe_unused]] const ssize_t n = ::write(event_fd_, &one, sizeof one);
}

StopSignals::Reason StopSignals::Wait() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Reason{.server_error = Error(std::string("wait for signals: ") + std::strerror(errno))};
    }
    // Checked first: a signal wins when both descriptors are ready.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) == sizeof info) {
        return Reason{.signal = SignalName(static_cast<int>(info.ssi_signo))};
      }
    }
    if (fds[1].revents & POLLIN) {
      MutexLock lock(mu_);
      if (failure_) return Reason{.server_error = failure_};
    }
  }
}

}  // namespace quenlark::web
