/*
 * The list owns the records in order of use and the map finds a txid's place in it; both change
 * together, so a stored iterator always points at a live record.
 */
#include "tarvel/state/mempool/reject_records.h"

#include <cassert>

namespace tarvel::mempool {

RejectRecords::RejectRecords(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }

void RejectRecords::put(const muroknative::Hash32& txid, std::string reason) {
  // Dropping any older record first keeps one list node per txid.
  erase(txid);
  recency_.emplace_front(txid, std::move(reason));
  by_txid_.emplace(txid, recency_.begin());
  if (by_txid_.size() > capacity_) {
    by_txid_.erase(recency_.back().first);
    recency_.pop_back();
  }
}

void RejectRecords::erase(const muroknative::Hash32& txid) {
  const auto it = by_txid_.find(txid);
  if (it == by_txid_.end()) return;
  recency_.erase(it->second);
  by_txid_.erase(it);
}

std::optional<std::string> RejectRecords::get(const muroknative::Hash32& txid) {
  const auto it = by_txid_.find(txid);
  if (it == by_txid_.end()) return std::nullopt;
  // Splicing moves the node without invalidating the iterator held in the map.
  recency_.splice(recency_.begin(), recency_, it->second);
  return it->second->second;
}

}  // namespace tarvel::mempool
