/*
 * Keeps a budget in whole tokens; take() never looks at the clock, so refill() has to run first
 * for elapsed time to count.
 */
#include "tarvel/relay/token_bucket.h"

#include <algorithm>

namespace tarvel::relay {

void TokenBucket::refill(common::Clock::SteadyTime now) {
  if (!last) {
    last = now;
    return;
  }
  const std::int64_t elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last).count();
  // Moving `last` back here would let the same span earn tokens twice.
  if (elapsed_ns <= 0) return;
  // Both factors are below 2^63, so the product fits in 127 bits.
  const __int128 earned = static_cast<__int128>(elapsed_ns) * rate / 1'000'000'000;
  if (earned < 1) return;
  tokens = static_cast<std::int64_t>(std::min<__int128>(static_cast<__int128>(tokens) + earned, capacity));
  last = now;
}

bool TokenBucket::take(std::int64_t n) {
  if (tokens < n) return false;
  tokens -= n;
  return true;
}

}  // namespace tarvel::relay
