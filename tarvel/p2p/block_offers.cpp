/*
 * Remembers which blocks were offered or sent compact to a peer, and uses up an entry when a
 * request matches it, with one mutex guarding both bounded records.
 */
#include "tarvel/p2p/block_offers.h"

#include <algorithm>

namespace tarvel::p2p {

void BlockOffers::Recent::add(const Hash& hash) {
  // Dropping the old entry first gives a repeated hash a fresh sequence, making it the newest. The
  // size then exceeds the bound by at most one, so a single removal is enough.
  erase(hash);
  const std::uint64_t sequence = next_sequence_++;
  sequence_of_.emplace(hash, sequence);
  by_sequence_.emplace(sequence, hash);
  if (by_sequence_.size() > bound_) {
    sequence_of_.erase(by_sequence_.begin()->second);
    by_sequence_.erase(by_sequence_.begin());
  }
}

void BlockOffers::Recent::erase(const Hash& hash) {
  const auto found = sequence_of_.find(hash);
  if (found == sequence_of_.end()) return;
  by_sequence_.erase(found->second);
  sequence_of_.erase(found);
}

void BlockOffers::offer(std::span<const Hash> blocks) {
  common::MutexLock lock(mu_);
  for (const Hash& block : blocks) offered_.add(block);
}

void BlockOffers::sent_compact(const Hash& block) {
  common::MutexLock lock(mu_);
  compact_.add(block);
}

bool BlockOffers::take_invited(std::span<const InvVector> items) {
  common::MutexLock lock(mu_);
  const auto offered_block = [&](const InvVector& item) REQUIRES(mu_) {
    return (item.type == kInvBlock || item.type == kInvCmpctBlock) && offered_.contains(item.hash);
  };
  // One item that was not offered refuses the whole request and takes nothing. The empty check is
  // needed because all_of holds for an empty range.
  if (items.empty() || !std::ranges::all_of(items, offered_block)) return false;
  for (const InvVector& item : items) offered_.erase(item.hash);
  return true;
}

bool BlockOffers::take_invited_block_txn(const Hash& block) {
  common::MutexLock lock(mu_);
  if (!compact_.contains(block)) return false;
  compact_.erase(block);
  return true;
}

}  // namespace tarvel::p2p
