#include "tarvel/p2p/task_group.h"

namespace tarvel::p2p {

void TaskGroup::collect_finished_locked(std::vector<std::jthread>& out) {
  for (Threads::iterator finished : finished_) {
    out.push_back(std::move(*finished));
    threads_.erase(finished);
  }
  finished_.clear();
}

bool TaskGroup::spawn(std::function<void(std::stop_token)> task) {
  std::vector<std::jthread> done;  // joined after the lock is released
  common::MutexLock lock(mu_);
  if (stopping_) return false;
  collect_finished_locked(done);
  const Threads::iterator slot = threads_.emplace(threads_.end());
  // The thread starts only once its slot exists, so its last step can always name it.
  *slot = std::jthread([this, slot, task = std::move(task), token = stop_.get_token()] {
    task(token);
    common::MutexLock lock(mu_);
    // Once stopping, stop_and_join owns (and joins) every thread.
    if (!stopping_) finished_.push_back(slot);
  });
  return true;
}

void TaskGroup::stop_and_join() {
  {
    common::MutexLock lock(mu_);
    stopping_ = true;
  }
  stop_.request_stop();
  for (;;) {
    Threads threads;
    {
      common::MutexLock lock(mu_);
      if (threads_.empty()) return;
      threads.swap(threads_);
      finished_.clear();
    }
    for (std::jthread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
}

std::size_t TaskGroup::thread_count() const {
  common::MutexLock lock(mu_);
  return threads_.size();
}

}  // namespace tarvel::p2p
