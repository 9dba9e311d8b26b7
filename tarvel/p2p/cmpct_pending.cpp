/*
 * Accounts for half-complete blocks and decides which to finish, ask about again or give up. A
 * record enters through put, is looked at with find, leaves through take, and ages in between.
 * Every removal goes through erase, which keeps the set's byte count and the shared node count in
 * step.
 */
#include "tarvel/p2p/cmpct_pending.h"

#include <algorithm>

namespace tarvel::p2p {

std::uint64_t PendingCmpct::bytes() const {
  std::uint64_t total = header.size() + txids.size() * sizeof(Hash) + missing.size() * sizeof(Hash);
  for (const auto& [id, tx] : txs) total += sizeof(Hash) + tx.serialized_size(true);
  return total;
}

std::optional<wire::BlockV1> assemble_block(const PendingCmpct& pending) {
  wire::BlockV1 block;
  block.header = pow::HeaderV1::parse(pending.header);
  block.txs.reserve(pending.txids.size());
  for (const Hash& id : pending.txids) {
    const auto tx = pending.txs.find(id);
    if (tx == pending.txs.end()) return std::nullopt;
    block.txs.push_back(tx->second);
  }
  return block;
}

// Gives back what the remaining records still count for, since the node's counter outlives the
// set.
CmpctPendingSet::~CmpctPendingSet() { node_bytes_ -= bytes_; }

// Subtracts the size noted at put, not a fresh bytes(): take has already moved the record's
// contents out by then.
void CmpctPendingSet::erase(std::map<Hash, Held>::iterator at) {
  bytes_ -= at->second.bytes;
  node_bytes_ -= at->second.bytes;
  records_.erase(at);
}

// REQUIRES: records_ is not empty, as erase dereferences the result. Among equal times the lowest
// hash wins.
std::map<Hash, CmpctPendingSet::Held>::iterator CmpctPendingSet::oldest() {
  return std::ranges::min_element(records_, {}, [](const auto& entry) { return entry.second.record.created_at; });
}

std::vector<Hash> CmpctPendingSet::put(const Hash& block, PendingCmpct record) {
  if (const auto old = records_.find(block); old != records_.end()) erase(old);
  // Measured before the move below empties the record.
  const std::uint64_t size = record.bytes();
  records_.emplace(block, Held{std::move(record), size});
  bytes_ += size;
  node_bytes_ += size;
  std::vector<Hash> abandoned;
  // Two records of 9.6 MB make 19.2 MB, over the 16 MiB limit, so the older goes.
  while (!records_.empty() && (bytes_ > kMaxCmpctBytesPerPeer || node_bytes_.load() > kMaxCmpctBytesPerNode)) {
    const auto victim = oldest();
    abandoned.push_back(victim->first);
    erase(victim);
  }
  return abandoned;
}

std::optional<PendingCmpct> CmpctPendingSet::take(const Hash& block) {
  const auto at = records_.find(block);
  if (at == records_.end()) return std::nullopt;
  PendingCmpct record = std::move(at->second.record);
  erase(at);
  return record;
}

const PendingCmpct* CmpctPendingSet::find(const Hash& block) const {
  const auto at = records_.find(block);
  return at == records_.end() ? nullptr : &at->second.record;
}

CmpctPendingSet::Ageing CmpctPendingSet::age(common::Clock::SteadyTime now) {
  Ageing ageing;
  while (records_.size() > kMaxCmpctPendingPerPeer) erase(oldest());
  for (auto at = records_.begin(); at != records_.end();) {
    PendingCmpct& record = at->second.record;
    if (now - record.created_at > kCmpctAbandonAfter || record.retries >= kCmpctMaxRetries) {
      ageing.abandoned.push_back(at->first);
      // The iterator steps on before its entry is erased and invalidated.
      erase(at++);
      continue;
    }
    if (now - record.last_req_at >= kCmpctReaskAfter) {
      ++record.retries;
      record.last_req_at = now;
      ageing.reasked.emplace_back(at->first, std::vector<Hash>(record.missing.begin(), record.missing.end()));
    }
    ++at;
  }
  return ageing;
}

}  // namespace tarvel::p2p
