// A pool of threads for work that may block. It starts a thread when a task
// arrives and none is idle, up to `max_threads`; beyond that tasks wait in
// order. A thread idle for `idle_exit` ends, so a quiet server holds no
// threads.
//
// Thread-safety: Submit may be called from any thread. The destructor waits
// for every queued and running task.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"

namespace quenlark {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task) QL_EXCLUDES(mu_);

 private:
  void Work() QL_EXCLUDES(mu_);
  void ReapLocked() QL_REQUIRES(mu_);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  Mutex mu_;
  CondVar wake_;
  CondVar all_done_;
  std::deque<std::function<void()>> tasks_ QL_GUARDED_BY(mu_);
  std::vector<std::thread> finished_ QL_GUARDED_BY(mu_);  // ended threads not yet joined
  size_t idle_ QL_GUARDED_BY(mu_) = 0;
  bool stopping_ QL_GUARDED_BY(mu_) = false;
  std::map<std::thread::id, std::thread> running_ QL_GUARDED_BY(mu_);
};

}  // namespace quenlark
