// What ends serving: SIGINT or SIGTERM, or a failure of the server.
//
// Construct it first thing in main, before any thread starts: it blocks
// SIGINT and SIGTERM in the calling thread, and threads started afterwards
// inherit that, so the signals wait in the kernel until Wait takes them
// instead of ending the process. (Programs run through ProcessRunner get the
// default mask back.)
//
// Thread-safety: ServerFailed may be called from any thread; Wait from one.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "core/thread_annotations.h"

namespace quenlark::web {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Room for one: the first failure is kept, later ones are dropped.
  void ServerFailed(Error error) QL_EXCLUDES(mu_);

  struct Reason {
    std::string signal;                // "interrupt", "terminated"; empty for a failure
    std::optional<Error> server_error;
  };
  // Blocks until a signal arrives or the server failed.
  Reason Wait() QL_EXCLUDES(mu_);

 private:
  int signal_fd_ = -1;
  int event_fd_ = -1;
  Mutex mu_;
  std::optional<Error> failure_ QL_GUARDED_BY(mu_);
};

// The conventional lower-case name of a signal ("terminated" for SIGTERM).
std::string SignalName(int signal);

}  // namespace quenlark::web
