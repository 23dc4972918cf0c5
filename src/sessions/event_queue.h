// A bounded first-in first-out queue with one consumer that waits, and
// producers that never wait: a push onto a full or closed queue fails at once.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "core/thread_annotations.h"

namespace quenlark {

template <class T>
class BoundedQueue {
 public:
  enum class PushResult { kQueued, kFull, kClosed };

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  PushResult TryPush(T item) QL_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (closed_) return PushResult::kClosed;
      if (items_.size() >= capacity_) return PushResult::kFull;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return PushResult::kQueued;
  }

  // The next item, waiting while the queue is empty and open; nullopt once
  // the queue is closed and every item has been taken.
  std::optional<T> Pop() QL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (items_.empty() && !closed_) ready_.wait(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Refuses further pushes; items already queued can still be taken.
  void Close() QL_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  CondVar ready_;
  std::deque<T> items_ QL_GUARDED_BY(mu_);
  bool closed_ QL_GUARDED_BY(mu_) = false;
};

}  // namespace quenlark
