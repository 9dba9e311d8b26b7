/*
 * Keeps a failure count and an earliest retry time per address. Failures push the time out, a
 * success clears both, and can_dial_now only compares the time with the clock. A wait that runs
 * out leaves the count alone, so the next failure still doubles.
 */
#include "tarvel/p2p/dial_backoff.h"

#include <algorithm>
#include <chrono>

namespace tarvel::p2p {
namespace {

constexpr auto kFirstWait = std::chrono::seconds(15);
constexpr auto kLongestWait = std::chrono::seconds(300);

// 15 s x 2^(failures - 1), at most 300 s.
std::chrono::seconds wait_after(int failures) {
  auto wait = kFirstWait;
  // Three failures give 15, 30, 60 s; six reach 480, cut to 300. Stopping there keeps large counts
  // from overflowing.
  for (int i = 1; i < failures && wait < kLongestWait; ++i) wait *= 2;
  return std::min(wait, kLongestWait);
}

}  // namespace

DialBackoff::Decision DialBackoff::can_dial_now(std::string_view address) const {
  const SteadyTime now = clock_.steady_now();
  common::MutexLock lock(mu_);
  const auto state = states_.find(address);
  if (state == states_.end() || !state->second.next_retry_at || now >= *state->second.next_retry_at) return {};
  return {false, state->second.next_retry_at};
}

void DialBackoff::record_failure(std::string_view address) {
  const SteadyTime now = clock_.steady_now();
  common::MutexLock lock(mu_);
  State& state = states_.try_emplace(std::string(address)).first->second;
  ++state.fail_count;
  state.next_retry_at = now + wait_after(state.fail_count);
}

void DialBackoff::record_success(std::string_view address) {
  common::MutexLock lock(mu_);
  State& state = states_.try_emplace(std::string(address)).first->second;
  state.fail_count = 0;
  state.next_retry_at.reset();
}

}  // namespace tarvel::p2p
