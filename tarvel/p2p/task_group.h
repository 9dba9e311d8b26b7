#pragma once
// TaskGroup: the threads of one component, so that stopping it ends and joins every one of them.
// Tasks receive the group's stop token; a task blocked in I/O is woken by whoever owns the I/O
// (closing the connection or listener), not by the group. Threads of finished tasks are joined as
// new tasks start, so a long-lived group does not collect dead threads.
//
// Threading: spawn may be called from any thread, tasks included; stop_and_join from any thread
// but a task of the group.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace tarvel::p2p {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stop_and_join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of its own; false (and nothing started) once stop was requested.
  bool spawn(std::function<void(std::stop_token)> task);

  // Requests stop, then joins every thread, including those started by tasks meanwhile. After it
  // returns no task of the group runs and spawn refuses.
  void stop_and_join();

  std::stop_token stop_token() const { return stop_.get_token(); }
  // Threads started and not yet joined (finished ones included until they are collected).
  std::size_t thread_count() const;

 private:
  using Threads = std::list<std::jthread>;

  void collect_finished_locked(std::vector<std::jthread>& out) REQUIRES(mu_);

  std::stop_source stop_;
  mutable common::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  Threads threads_ GUARDED_BY(mu_);
  std::vector<Threads::iterator> finished_ GUARDED_BY(mu_);  // threads whose task has returned
};

}  // namespace tarvel::p2p
