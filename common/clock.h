#pragma once
// Time as an injectable effect: components take a Clock& so tests can drive long intervals by
// hand with FakeClock instead of waiting. The real clock is the default everywhere.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

#include "common/duration.h"
#include "common/timestamp.h"

namespace common {

// Thread-safe: every method may be called from any thread.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time, in UTC (use .local() for the local zone).
  virtual Time now() const = 0;
  // Monotonic time for measuring intervals; never goes back.
  virtual SteadyTime steady_now() const = 0;
  // Blocks for `duration`, or until `stop` is requested. Returns true when the full duration
  // passed and false when stopped early. A zero or negative duration returns at once.
  virtual bool sleep(Duration duration, std::stop_token stop = {}) = 0;
};

// The system's clocks. Lives for the whole process.
Clock& real_clock();

// A clock that moves only when advance() or set_wall() is called. Sleepers wake when an
// advance carries the monotonic time to their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::from_unix(1'700'000'000));

  Time now() const override;
  SteadyTime steady_now() const override;
  bool sleep(Duration duration, std::stop_token stop = {}) override;

  // Moves wall and monotonic time forward together. REQUIRES: duration >= 0.
  void advance(Duration duration);
  // Jumps the wall clock only, as an operator or NTP would; monotonic time is unchanged.
  void set_wall(Time wall);
  // Threads blocked in sleep() right now.
  std::size_t sleepers() const;
  // Blocks until at least `count` threads are in sleep(), so a test can advance knowing its
  // subject is waiting. Returns false when `give_up` is requested first (say, by the subject
  // returning without ever sleeping), so a subject that never waits fails the test instead of
  // hanging it; true otherwise.
  bool wait_for_sleepers(std::size_t count, std::stop_token give_up = {}) const;
  // How many sleep() calls have begun so far, and a wait until `count` have: a thread that an
  // advance woke has done its work once it sleeps again. (wait_for_sleepers cannot tell: a woken
  // thread counts as a sleeper until it runs.)
  std::size_t sleeps_begun() const;
  void wait_for_sleeps_begun(std::size_t count) const;
  // Whether at least `count` threads are in sleep() and none of them is due: every thread an
  // advance woke has done its round and sleeps again on a later deadline, however many rounds it
  // ran (a thread that left for good is not counted). For several looping sleepers of different
  // periods, where no count of sleeps begun tells when all are done. The wait gives up as
  // wait_for_sleepers does.
  bool settled(std::size_t count) const;
  bool wait_for_settled(std::size_t count, std::stop_token give_up = {}) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Time wall_;                    // guarded by mutex_
  SteadyTime steady_;            // guarded by mutex_
  std::multiset<SteadyTime> deadlines_;  // guarded by mutex_; one per thread in sleep()
  std::size_t sleeps_begun_ = 0;  // guarded by mutex_

  bool settled_locked(std::size_t count) const;  // REQUIRES: mutex_ held
};

}  // namespace common
