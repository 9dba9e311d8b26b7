#pragma once
// The reasons the pool refused or evicted transactions, by txid, bounded: past `capacity` records the
// least recently used one (recorded or looked up longest ago) is dropped, so a flood of distinct
// refused transactions cannot grow the pool's memory without bound.
//
// Threading: none of its own; the pool guards it.

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>

#include "tarvel/protocol/muroknative/domain_hash.h"

namespace tarvel::mempool {

class RejectRecords {
 public:
  // REQUIRES: capacity > 0.
  explicit RejectRecords(std::size_t capacity);

  // Records `reason` for `txid`, replacing an older record; it becomes the most recently used.
  void put(const muroknative::Hash32& txid, std::string reason);
  void erase(const muroknative::Hash32& txid);
  // The record, which becomes the most recently used; nullopt when there is none.
  std::optional<std::string> get(const muroknative::Hash32& txid);
  std::size_t size() const { return by_txid_.size(); }

 private:
  using Record = std::pair<muroknative::Hash32, std::string>;
  std::size_t capacity_;
  std::list<Record> recency_;  // most recently used first
  std::map<muroknative::Hash32, std::list<Record>::iterator> by_txid_;
};

}  // namespace tarvel::mempool
