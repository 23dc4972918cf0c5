/*
 * Keeps one thread per task in a list and joins it exactly once, either in a later Spawn or in
 * Wait.
 */
#include "maintenance/background_tasks.h"

#include <atomic>

namespace quenlark::maintenance {

BackgroundTasks::~BackgroundTasks() { Wait(); }

void BackgroundTasks::Spawn(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), done] {
    task();
    done->store(true);
  });
  MutexLock lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set after the task returns, so this join does not hold mu_ for a running task.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(Task{std::move(done), std::move(thread)});
}

void BackgroundTasks::Wait() {
  std::list<Task> running;
  {
    MutexLock lock(mu_);
    running.swap(tasks_);
  }
  for (auto& task : running) task.thread.join();
}

}  // namespace quenlark::maintenance
