/*
 * Runs queued tasks on threads that start on demand and end after idling. Submit and Work share
 * the queue, the idle count and the thread table under mu_; a worker that ends moves its own
 * handle from running_ to finished_, where the next Submit or the destructor joins it.
 */
#include "core/worker_pool.h"

#include <utility>

namespace quenlark {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> to_join;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    while (!running_.empty()) all_done_.wait(mu_);
    to_join = std::move(finished_);
  }
  for (auto& t : to_join) t.join();
}

void WorkerPool::ReapLocked() {
  // Threads in finished_ have left Work(); joining them does not wait.
  for (auto& t : finished_) t.join();
  finished_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  MutexLock lock(mu_);
  ReapLocked();
  tasks_.push_back(std::move(task));
  // With 2 idle threads and 2 queued tasks each task has a taker; a third starts a thread if
  // max_threads_ allows.
  if (idle_ >= tasks_.size() || running_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  std::thread worker([this] { Work(); });
  const auto id = worker.get_id();
  // Work takes mu_ first, still held here, so the thread finds its entry in running_ even if it
  // ends at once.
  running_.emplace(id, std::move(worker));
}

void WorkerPool::Work() {
  MutexLock lock(mu_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = wake_.wait_for(mu_, idle_exit_, [this]() QL_NO_THREAD_SAFETY_ANALYSIS {
        return !tasks_.empty() || stopping_;
      });
      --idle_;
      if (!woke) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    mu_.Unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    mu_.Lock();
  }
  // Hand this thread's handle to whoever joins next.
  auto self = running_.find(std::this_thread::get_id());
  if (self != running_.end()) {
    finished_.push_back(std::move(self->second));
    running_.erase(self);
  }
  if (running_.empty()) all_done_.notify_all();
}

}  // namespace quenlark
