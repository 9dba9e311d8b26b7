#pragma once
// The pool of transparent transactions. Value moves only through Murok-native transactions and the
// coinbase never enters a pool, so this pool admits nothing: every submission is refused with one
// of two texts, the pool stays empty, and its lookups and statistics answer accordingly.
//
// Threading: any number of threads; add_tx takes the pool's lock exclusively, get_tx and stats take
// it shared.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>

#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::mempool {

struct TransparentPoolStats {
  std::uint64_t txs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t evicted_total = 0;
  std::uint64_t rejected_lowfee_total = 0;
  bool operator==(const TransparentPoolStats&) const = default;
};

class Mempool {
 public:
  // Always refused. A transaction that is not coinbase-shaped: "transparent non-coinbase tx
  // rejected in PQ-only mempool; use Murok-v3 native transaction path"; a coinbase: "already in
  // mempool" when its txid is pooled (TxOutcome::known), else "coinbase not allowed in mempool".
  // `height` is the caller's tip height (no rule reads it).
  [[nodiscard]] common::Status add_tx(const wire::TxV1& tx, std::int64_t height);

  std::optional<wire::TxV1> get_tx(const hash::Hash& txid) const;

  TransparentPoolStats stats() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<hash::Hash, wire::TxV1> txs_;  // guarded by mu_; nothing is ever admitted
  std::uint64_t total_bytes_ = 0;         // guarded by mu_
  std::uint64_t evicted_total_ = 0;       // guarded by mu_
  std::uint64_t rejected_lowfee_ = 0;     // guarded by mu_
};

}  // namespace tarvel::mempool
