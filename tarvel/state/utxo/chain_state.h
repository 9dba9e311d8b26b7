#pragma once
// ChainState: the set of unspent transparent outputs, kept in the store under "b2:utxo:" keys with
// an undo record per connected block under "b2:ud:". It checks a block's transparent transactions
// against the set and builds the batch that applies the block, or the one that takes it back; it
// writes nothing itself. The chain adds its own records to the batch and writes it in one step.
//
// Threading: no lock of its own. build_connect_batch and build_disconnect_batch are serialised by
// the chain; get() may run at the same time from other threads and sees the store before or after
// a block's batch, never part of it.

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/tx.h"
#include "tarvel/state/store/db.h"
#include "tarvel/state/utxo/entry.h"

namespace tarvel::utxo {

// Receives ring-verification telemetry from block connection. With ring verification switched off
// in this system nothing is ever reported; the chain's telemetry implements it.
class ShadowRingRecorder {
 public:
  virtual ~ShadowRingRecorder() = default;
  virtual void record_ring_verify(std::uint32_t ring_size, std::uint64_t elapsed_ns, bool ok) = 0;
};

struct ConnectBatch {
  store::Batch batch;
  std::int64_t fees = 0;  // of the block's non-coinbase transactions
};

class ChainState {
 public:
  // `db` and `params` must outlive the ChainState; `shadow` may be null.
  ChainState(const store::DB& db, const params::ChainParams& params, ShadowRingRecorder* shadow = nullptr)
      : db_(db), params_(params), shadow_(shadow) {}

  // The unspent output txid:vout, or nullopt. Store and decode errors are returned.
  common::Result<std::optional<Entry>> get(const hash::Hash& txid, std::uint32_t vout) const;

  // Checks the block at `height` against the set as stored before it and builds the batch that
  // spends its inputs, adds its outputs and stores its undo record. Errors, in the order the block
  // is walked: "empty block", "first tx must be coinbase", "bad output value", "double spend in
  // block", "missing utxo" (also for an output made earlier in the same block), "coinbase not
  // matured", "negative fee"; then the first failing input script check, unchanged (skipped below
  // the assume-valid height); then "coinbase pays too much". Store errors are returned. Value sums
  // never wrap, however many outputs a transaction has.
  common::Result<ConnectBatch> build_connect_batch(std::int64_t height, std::span<const wire::TxV1> txs,
                                                   const hash::Hash& block_hash) const;

  // Builds the batch that takes the block back: deletes its outputs, restores what it spent from
  // its undo record (the current key, else the older "b2:undo:" one) and deletes both undo keys.
  // Errors: "missing undo", decode_undo's, store errors.
  common::Result<store::Batch> build_disconnect_batch(std::int64_t height, std::span<const wire::TxV1> txs,
                                                      const hash::Hash& block_hash) const;

 private:
  const store::DB& db_;
  const params::ChainParams& params_;
  ShadowRingRecorder* shadow_;
};

}  // namespace tarvel::utxo
