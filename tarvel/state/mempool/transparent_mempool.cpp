/*
 * Answers submissions from the transaction's shape and the pooled txids, and lookups and
 * statistics from the same locked state.
 */
#include "tarvel/state/mempool/transparent_mempool.h"

#include <mutex>

#include "tarvel/state/mempool/tx_outcome.h"

namespace tarvel::mempool {

common::Status Mempool::add_tx(const wire::TxV1& tx, std::int64_t /*height*/) {
  std::unique_lock lock(mu_);
  // The shape is tested before the txid, so a non-coinbase transaction gets this text without a
  // lookup.
  if (!tx.is_coinbase()) {
    return common::fail(
        "transparent non-coinbase tx rejected in PQ-only mempool; use Murok-v3 native transaction path");
  }
  if (txs_.contains(tx.txid())) {
    return common::fail(with_tx_outcome(TxOutcome::known, common::Error("already in mempool")));
  }
  return common::fail("coinbase not allowed in mempool");
}

std::optional<wire::TxV1> Mempool::get_tx(const hash::Hash& txid) const {
  std::shared_lock lock(mu_);
  const auto it = txs_.find(txid);
  if (it == txs_.end()) return std::nullopt;
  return it->second;
}

TransparentPoolStats Mempool::stats() const {
  std::shared_lock lock(mu_);
  // One lock covers all four reads, so the figures belong to the same moment.
  return {txs_.size(), total_bytes_, evicted_total_, rejected_lowfee_};
}

}  // namespace tarvel::mempool
