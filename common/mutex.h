#pragma once
// A mutex whose use the compiler checks. A member declared `GUARDED_BY(mu_)` is read and written
// only while `mu_` is held, a function declared `REQUIRES(mu_)` is called only with it held and
// one declared `EXCLUDES(mu_)` only without it: clang's -Wthread-safety proves it at every use
// (scripts/thread_safety.sh builds the tree so). Under other compilers the attributes are nothing
// and the types are std::mutex, std::unique_lock and std::condition_variable, no more.
//
// The analysis follows one function at a time: a lambda that reads guarded members while its caller
// holds the lock (a condition's predicate) says so with `REQUIRES(mu_)` after its parameter list.

#include <condition_variable>
#include <mutex>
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

// A condition variable waited on under a MutexLock. `ready` is a predicate called with the lock held
// (declare it `REQUIRES(mu_)` when it reads guarded members).
class CondVar {
 public:
  void notify_all() noexcept { changed_.notify_all(); }

  template <typename Predicate>
  void wait(MutexLock& lock, Predicate ready) {
    changed_.wait(lock.lock_, std::move(ready));
  }

 private:
  std::condition_variable changed_;
};

}  // namespace common
