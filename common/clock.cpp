/*
 * Supplies time and interruptible sleeping in two forms: one backed by the system, one moved by
 * hand for tests. The manual clock keeps its times, its sleepers' deadlines and a count of sleeps
 * under one mutex, and one condition variable serves both sleepers and those waiting for them. A
 * test typically waits until sleepers are registered, advances the time, then waits until the
 * woken ones have left.
 */
#include "common/clock.h"

#include <cassert>
#include <thread>

namespace common {
namespace {

class RealClock final : public Clock {
 public:
  Time now() const override { return Time::from_system(std::chrono::system_clock::now()); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

  bool sleep(Duration duration, std::stop_token stop) override {
    if (duration <= Duration::zero()) return !stop.stop_requested();
    // A token that can never be stopped needs no wakeup, so a plain sleep does.
    if (!stop.stop_possible()) {
      std::this_thread::sleep_for(duration);
      return true;
    }
    // A private wait that only the stop request (or the timeout) ends.
    std::mutex mutex;
    std::condition_variable_any wakeup;
    std::unique_lock lock(mutex);
    // The false predicate keeps spurious wakeups from ending the sleep early.
    wakeup.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : wall_(start), steady_(SteadyTime{}) {}

Time FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

bool FakeClock::sleep(Duration duration, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const SteadyTime deadline = steady_ + duration;
  // Sleepers may share a deadline; keeping the iterator lets the erase below remove just this
  // entry.
  const auto sleeping = deadlines_.insert(deadline);
  ++sleeps_begun_;
  changed_.notify_all();  // for wait_for_sleepers and wait_for_sleeps_begun
  changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
  deadlines_.erase(sleeping);
  changed_.notify_all();  // for wait_for_settled
  // A sleep whose deadline was reached counts as complete even if a stop was also requested.
  return steady_ >= deadline;
}

void FakeClock::advance(Duration duration) {
  assert(duration >= Duration::zero() && "time only moves forward");
  {
    std::lock_guard lock(mutex_);
    steady_ += duration;
    wall_ = wall_ + duration;
  }
  changed_.notify_all();
}

void FakeClock::set_wall(Time wall) {
  // Sleepers wait on steady time, so changing the wall time wakes nobody.
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return deadlines_.size();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::stop_token give_up) const {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, give_up, [&] { return deadlines_.size() >= count; });
}

bool FakeClock::settled(std::size_t count) const {
  std::lock_guard lock(mutex_);
  return settled_locked(count);
}

bool FakeClock::wait_for_settled(std::size_t count, std::stop_token give_up) const {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, give_up, [&] { return settled_locked(count); });
}

bool FakeClock::settled_locked(std::size_t count) const {
  // The caller holds mutex_. With deadlines at 5 s and 10 s and time advanced to 5 s, settled(1)
  // stays false until the first sleeper erases itself.
  return deadlines_.size() >= count && (deadlines_.empty() || *deadlines_.begin() > steady_);
}

std::size_t FakeClock::sleeps_begun() const {
  std::lock_guard lock(mutex_);
  return sleeps_begun_;
}

void FakeClock::wait_for_sleeps_begun(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Takes no stop token, so it blocks until enough sleeps have begun; finished ones still count.
  changed_.wait(lock, [&] { return sleeps_begun_ >= count; });
}

}  // namespace common
