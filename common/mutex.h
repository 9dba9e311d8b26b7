#pragma once
// A mutex whose use the compiler checks. A member declared `GUARDED_BY(mu_)` is read and written
// only while `mu_` is held, a function declared `REQUIRES(mu_)` is called only with it held and
// one declared `EXCLUDES(mu_)` only without it: clang's -Wthread-safety proves it at every use
// (scripts/thread_safety.sh builds the tree so). Under other compilers the attributes are nothing
// and the types are std::mutex, std::unique_lock and std::condition_variable, no more.
//
// The analysis follows one function at a time: a lambda that reads guarded members while its caller
// holds the lock (a condition's predicate) says so with `REQUIRES(mu_)` after its parameter list.
// A lock held by an object that outlives the function that took it (a transaction handed back to
// its caller) is beyond it: code reached under such a lock says so with `assert_held()`.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__clang__)
#define TARVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TARVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TARVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TARVEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TARVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TARVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TARVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TARVEL_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS TARVEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace common {

class MutexLock;
class CondVar;

// A non-recursive mutex, held through a MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; a CondVar's wait releases it while it sleeps.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A mutex the thread holding it may take again, released once per take: for a store whose
// operations, handed the store on a thread that has a transaction open, run inside that
// transaction. Held through std::unique_lock<RecursiveMutex>, which may move (a transaction owns
// it from begin to end); the analysis does not follow such a lock, so the code that reaches the
// guarded members under it calls assert_held(), which also checks it in builds with assertions.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  // The bodies take and release the inner mutex, which the analysis does not see as this one.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock();
    if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

  // Whether the calling thread holds the mutex (taken more often than released).
  bool held_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // The calling thread holds the mutex: the analysis takes it as held from here on.
  void assert_held() const ASSERT_CAPABILITY(this) {
    assert(held_by_this_thread() && "a guarded member reached without its mutex");
  }

 private:
  std::recursive_mutex mutex_;
  // Only the holder writes them; another thread may read owner_ (and never finds its own id).
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
};

// A condition variable waited on under a MutexLock. `ready` is a predicate called with the lock held
// (declare it `REQUIRES(mu_)` when it reads guarded members).
class CondVar {
 public:
  void notify_all() noexcept { changed_.notify_all(); }

  template <typename Predicate>
  void wait(MutexLock& lock, Predicate ready) {
    changed_.wait(lock.lock_, std::move(ready));
  }
  // As wait, giving up after `timeout`: whether `ready` held.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    return changed_.wait_for(lock.lock_, timeout, std::move(ready));
  }

 private:
  std::condition_variable changed_;
};

}  // namespace common
