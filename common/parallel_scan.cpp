#include "common/parallel_scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace common {

namespace {

// What scan_thread_allowance() answers on this thread; 0 outside any scan.
thread_local unsigned allowance_here = 0;

// Sets this thread's allowance for the checks it runs, and restores the one it had after them.
class AllowanceScope {
 public:
  explicit AllowanceScope(unsigned allowance) : saved_(std::exchange(allowance_here, allowance)) {}
  ~AllowanceScope() { allowance_here = saved_; }
  AllowanceScope(const AllowanceScope&) = delete;
  AllowanceScope& operator=(const AllowanceScope&) = delete;

 private:
  unsigned saved_;
};

// One call of lowest_failing_index: the threads that join it take indexes from the same counter.
class Scan {
 public:
  Scan(std::size_t count, unsigned share, const std::function<bool(std::size_t)>& check)
      : lowest_failure_(count), count_(count), share_(share), check_(check) {}

  // Checks indexes until none is left below the lowest failure seen.
  void work() {
    const AllowanceScope scope(share_);
    for (;;) {
      const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      // Indexes come in increasing order: once one passes the lowest failure, all later ones do.
      if (index >= lowest_failure_.load(std::memory_order_acquire)) return;
      if (check_(index)) continue;
      std::size_t seen = lowest_failure_.load(std::memory_order_relaxed);
      while (index < seen && !lowest_failure_.compare_exchange_weak(seen, index, std::memory_order_acq_rel)) {
      }
    }
  }

  [[nodiscard]] std::optional<std::size_t> answer() const {
    const std::size_t failure = lowest_failure_.load(std::memory_order_acquire);
    if (failure == count_) return std::nullopt;
    return failure;
  }

  unsigned helping = 0;  // helpers inside work(); guarded by the helper pool's mutex

 private:
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> lowest_failure_;  // count_: none yet
  const std::size_t count_;
  const unsigned share_;
  const std::function<bool(std::size_t)>& check_;
};

// The threads that help the scans. They are started on demand and kept, idle, for the life of the
// process: a thread started per scan would start again for every block, and fault in its stack's
// pages again (the proof decoders hold large proofs on the stack) on each.
class HelperPool {
 public:
  static HelperPool& instance() {
    // Never destroyed: its threads wait on it until the process ends.
    static HelperPool& pool = *new HelperPool;
    return pool;
  }

  // Asks for `helpers` more threads to join `scan`, starting threads while fewer are idle than
  // requests wait. A request no thread takes in time is withdrawn; the scan's caller does its part.
  void request(Scan& scan, std::size_t helpers) {
    std::lock_guard lock(mu_);
    queue_.insert(queue_.end(), helpers, &scan);
    while (idle_ < queue_.size() && threads_ < kMostThreads) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // the threads already running, and the caller, do the rest
      }
      ++threads_;
      ++idle_;
    }
    work_queued_.notify_all();
  }

  // Withdraws the requests of `scan` no thread took, and waits for the helpers inside it to leave.
  void withdraw(Scan& scan) {
    std::unique_lock lock(mu_);
    std::erase(queue_, &scan);
    helper_left_.wait(lock, [&] { return scan.helping == 0; });
  }

 private:
  // More than any scan may ask for: thread settings stop at 64.
  static constexpr unsigned kMostThreads = 128;

  HelperPool() = default;

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_queued_.wait(lock, [&] { return !queue_.empty(); });
      Scan& scan = *queue_.front();
      queue_.pop_front();
      ++scan.helping;
      --idle_;
      lock.unlock();
      scan.work();
      lock.lock();
      ++idle_;
      if (--scan.helping == 0) helper_left_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_queued_;
  std::condition_variable helper_left_;
  std::deque<Scan*> queue_;  // one entry per helper a scan asked for
  unsigned threads_ = 0;
  unsigned idle_ = 0;  // threads not inside a scan, those just started among them
};

}  // namespace

unsigned scan_thread_allowance() {
  return allowance_here == 0 ? std::numeric_limits<unsigned>::max() : allowance_here;
}

unsigned hardware_threads_up_to(unsigned cap) {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, std::max(cap, 1u));
}

std::optional<std::size_t> lowest_failing_index(std::size_t count, unsigned threads,
                                                const std::function<bool(std::size_t)>& check) {
  const unsigned allowed = std::min(std::max(threads, 1u), scan_thread_allowance());
  const std::size_t wanted = std::min<std::size_t>(allowed, count);
  // Each thread's checks share the allowance evenly; a remainder is left unused rather than let
  // the nested scans together exceed it.
  const unsigned share = std::max(1u, unsigned(allowed / std::max<std::size_t>(wanted, 1)));
  Scan scan(count, share, check);
  if (wanted <= 1) {
    scan.work();
    return scan.answer();
  }
  HelperPool& pool = HelperPool::instance();
  pool.request(scan, wanted - 1);
  scan.work();
  pool.withdraw(scan);
  return scan.answer();
}

}  // namespace common
