/*
 * Keeps a bounded queue of block hashes with their times, oldest first, from which due() picks the
 * ones to ask for and stamps them.
 */
#include "tarvel/p2p/future_blocks.h"

#include <algorithm>

namespace tarvel::p2p {

void FutureBlocks::remember(const hash::Hash& hash, std::uint32_t time) {
  common::MutexLock lock(mu_);
  // A duplicate leaves before the eviction below, so repeating a hash on a full queue displaces
  // nothing and keeps its stamp.
  if (std::ranges::any_of(entries_, [&](const Entry& entry) { return entry.hash == hash; })) return;
  if (entries_.size() == kMaxFutureBlocks) entries_.pop_front();
  entries_.push_back({hash, time, std::nullopt});
}

void FutureBlocks::forget(const hash::Hash& hash) {
  common::MutexLock lock(mu_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.hash == hash; });
}

std::vector<hash::Hash> FutureBlocks::due(std::uint32_t latest_time, SteadyTime now) {
  common::MutexLock lock(mu_);
  std::vector<hash::Hash> hashes;
  for (Entry& entry : entries_) {
    if (entry.time > latest_time || (entry.asked && now - *entry.asked < kFutureBlockAskEvery)) continue;
    entry.asked = now;
    hashes.push_back(entry.hash);
  }
  return hashes;
}

}  // namespace tarvel::p2p
