// Locks the compiler checks. Clang's -Wthread-safety reads these attributes;
// other compilers see plain mutexes. Guard members with QL_GUARDED_BY(mu_),
// state lock requirements with QL_REQUIRES(mu_) / QL_REQUIRES_SHARED(mu_),
// and a lock order with QL_ACQUIRED_AFTER(first) on the mutex taken second.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
// Clang's attribute syntax; the macros below supply the attribute's name and arguments.
#define QL_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so annotated declarations still compile elsewhere but their lock rules go
// unchecked.
#define QL_THREAD_ANNOTATION(x)
#endif

#define QL_CAPABILITY(x) QL_THREAD_ANNOTATION(capability(x))
#define QL_SCOPED_CAPABILITY QL_THREAD_ANNOTATION(scoped_lockable)
#define QL_GUARDED_BY(x) QL_THREAD_ANNOTATION(guarded_by(x))
// Protects what a pointer points to, not the pointer itself.
#define QL_PT_GUARDED_BY(x) QL_THREAD_ANNOTATION(pt_guarded_by(x))
#define QL_REQUIRES(...) QL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QL_REQUIRES_SHARED(...) QL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QL_ACQUIRE(...) QL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QL_ACQUIRE_SHARED(...) QL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QL_RELEASE(...) QL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QL_RELEASE_SHARED(...) QL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Releases a capability held in either mode, exclusive or shared.
#define QL_RELEASE_GENERIC(...) QL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define QL_TRY_ACQUIRE(...) QL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QL_TRY_ACQUIRE_SHARED(...) QL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the lock, as taking a non-recursive mutex twice on one thread can
// deadlock.
#define QL_EXCLUDES(...) QL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QL_RETURN_CAPABILITY(x) QL_THREAD_ANNOTATION(lock_returned(x))
#define QL_ACQUIRED_AFTER(...) QL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QL_ACQUIRED_BEFORE(...) QL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QL_NO_THREAD_SAFETY_ANALYSIS QL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quenlark {

// Wraps std::mutex to carry the attributes the analysis follows. It is not recursive, and the
// thread that locked it must unlock it.
class QL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() QL_ACQUIRE() { mu_.lock(); }
  void Unlock() QL_RELEASE() { mu_.unlock(); }
  bool TryLock() QL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For std::condition_variable_any and std::scoped_lock.
  void lock() QL_ACQUIRE() { mu_.lock(); }
  void unlock() QL_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Many readers or one writer. A reader cannot upgrade: calling Lock while holding RLock on the
// same thread can deadlock.
class QL_CAPABILITY("shared_mutex") SharedMutex {
 public:
  void Lock() QL_ACQUIRE() { mu_.lock(); }
  void Unlock() QL_RELEASE() { mu_.unlock(); }
  void RLock() QL_ACQUIRE_SHARED() { mu_.lock_shared(); }
  // Call RUnlock only after this returned true.
  bool TryRLock() QL_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void RUnlock() QL_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds the mutex from construction to the end of the scope, early returns included. It keeps a
// reference, so the mutex must outlive it.
class QL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() QL_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// The exclusive side of a SharedMutex: waits until readers and any other writer have left.
class QL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) QL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() QL_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// The shared side: other readers may hold the mutex at the same time, so guarded data may be read
// here but not changed.
class QL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QL_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.RLock(); }
  // On a scoped type, a release without arguments covers whatever the constructor took, so the
  // plain form also fits a shared lock.
  ~ReaderLock() QL_RELEASE() { mu_.RUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Condition variable usable with Mutex; wait only while holding the mutex.
using CondVar = std::condition_variable_any;

}  // namespace quenlark
