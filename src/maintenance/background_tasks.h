// Work started by a request that goes on after the answer (a reboot after
// the response, an update installation). Each task runs on its own thread;
// the owner's destructor waits for the tasks still running, so a task never
// outlives the objects it uses.
//
// Thread-safety: Spawn may be called from any thread.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "core/thread_annotations.h"

namespace quenlark::maintenance {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  // Waits for every task still running.
  ~BackgroundTasks();

  // Starts `task` on a new thread; finished tasks' threads are reaped here.
  void Spawn(std::function<void()> task) QL_EXCLUDES(mu_);

  // Waits until every task started so far has ended (tests).
  void Wait() QL_EXCLUDES(mu_);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  Mutex mu_;
  std::list<Task> tasks_ QL_GUARDED_BY(mu_);
};

}  // namespace quenlark::maintenance
