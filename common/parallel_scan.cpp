#include "common/parallel_scan.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> lowest_failure{count};  // count: none yet
  auto work = [&] {
    const AllowanceScope scope(share);
    for (;;) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      // Indexes come in increasing order: once one passes the lowest failure, all later ones do.
      if (index >= lowest_failure.load(std::memory_order_acquire)) return;
      if (check(index)) continue;
      std::size_t seen = lowest_failure.load(std::memory_order_relaxed);
      while (index < seen && !lowest_failure.compare_exchange_weak(seen, index, std::memory_order_acq_rel)) {
      }
    }
  };
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already running, and the caller, do the rest
    }
  }
  work();
  helpers.clear();  // joins
  const std::size_t failure = lowest_failure.load(std::memory_order_acquire);
  if (failure == count) return std::nullopt;
  return failure;
}

}  // namespace common
