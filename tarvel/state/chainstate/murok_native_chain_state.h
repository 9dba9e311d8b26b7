#pragma once
// MurokNativeChainState: what Murok-native (private) transactions need of the canonical chain: the
// output set in global-index order with its commitment-hash index (out_set.h), the key images
// already spent (key_image_set.h), and one undo record per connected block under "b2:undo21:".
//
// Connecting a block records its key images and appends its outputs; disconnecting it takes both
// back from its undo record. Each is one batch, so a block is connected or disconnected whole. The
// stage_* forms put the same writes into a caller's batch, so that the chain can commit a block's
// native state together with its own records.
//
// The state also holds the chain's last word on how far it reaches (native_progress.h), so that
// everything that checks transactions against it, the memory pool first, can tell a complete state
// from one that waits for a block's payload.
//
// Threading: connect and disconnect are serialised by the chain; reads may run beside them from
// other threads and see the store before or after a block's batch. The progress has a leaf lock of
// its own: it may be read from anywhere, the chain's own write paths included.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/chainstate/key_image_set.h"
#include "tarvel/state/chainstate/native_progress.h"
#include "tarvel/state/chainstate/out_set.h"
#include "tarvel/state/murokconsensus/tx_checks.h"
#include "tarvel/state/store/db.h"

namespace tarvel::murokconsensus {
class MurokConsensusBackend;
}

namespace tarvel::chainstate {

// The check of a block's native transactions that refused one of them.
enum class BlockTxCheck : std::uint8_t {
  migration,     // the migration policy of the block's height
  mint,          // the coinbase mint's shape and amount
  version,       // a spending transaction of another version than 3
  precheck,      // murokconsensus::precheck_tx_v3
  ring_members,  // a ring member the output set does not hold
  artifact,      // the proof library's verdict
  key_images,    // an all-zero key image, or one used twice in the block or already spent
};

// What one transaction earned of a block's refusal: its position in the block's list, the check
// that refused it and that check's own refusal, without the block's "murok ... tx[%d]: " context.
struct RefusedBlockTx {
  std::size_t position;
  BlockTxCheck check;
  common::Error cause;
};

// Marks a refusal of a block's native transactions that one transaction earns (every check of
// verify_block_txs and the key-image checks of a connect), carrying which one and why. A failure
// of this node is not marked.
inline constexpr common::ValueMark<RefusedBlockTx> kRefusedBlockTx{"refused block transaction"};

class MurokNativeChainState {
 public:
  // `db` must outlive the state.
  explicit MurokNativeChainState(store::DB& db) : db_(db), key_images_(db), outputs_(db) {}

  const KeyImageSet& key_images() const { return key_images_; }
  OutSet& outputs() { return outputs_; }
  const OutSet& outputs() const { return outputs_; }

  // What the chain last published; before that, a state that is not catching up.
  NativeProgress progress() const {
    std::lock_guard lock(progress_mu_);
    return progress_;
  }
  void publish_progress(const NativeProgress& progress) {
    std::lock_guard lock(progress_mu_);
    progress_ = progress;
  }

  // The output under `gidx`, or nullopt. Errors as OutSet::get_output.
  common::Result<std::optional<TxOutMurokNative>> get_output_by_gidx(std::uint64_t gidx) const;
  // As OutSet::has_commitment_hash.
  common::Result<bool> has_output_commitment_hash(const Hash32& commitment_hash);

  // Stages the connection of a block's native transactions at `height`: every input's key image is
  // recorded (height u32 LE ‖ txid) and every output appended under the next gidx, transaction by
  // transaction, each transaction's outputs in order; then the new output count and the undo record.
  // Nothing is staged when the block's undo record already exists (the block is connected).
  // Errors, before anything is staged: "empty murok nullifier: tx=%d input=%d" (an all-zero key
  // image), "duplicate murok nullifier/linking tag" (a key image used twice in the block or
  // already spent), both marked kRefusedBlockTx with the transaction's position. Store errors may
  // come after some of the block was staged: on any error the caller drops the batch.
  // REQUIRES: `batch` holds no other writes to the native families; each transaction has at most
  // 65,535 outputs (the transaction parser allows 128).
  common::Status stage_connect_block(store::Batch& batch, std::uint32_t height,
                                     std::span<const muroknative::MurokNativeTxV1> txs,
                                     const Hash32& block_hash) const;
  // Stages "b2:ki:" + key image -> (height u32 LE ‖ txid) for every input of `txs`, as a connect
  // records them. A reindex, which wipes that family, restores a connected block's key images so.
  static void stage_key_images(store::Batch& batch, std::uint32_t height,
                               std::span<const muroknative::MurokNativeTxV1> txs);

  // stage_connect_block into a batch of its own, then writes it.
  common::Status connect_block(std::uint32_t height, std::span<const muroknative::MurokNativeTxV1> txs,
                               const Hash32& block_hash);

  // Every consensus check of a block's native transactions (at the policy's height), in order, writing nothing
  // but commitment-hash index entries (a cache, see OutSet::has_commitment_hash). Limits whose
  // max_inputs is 0 are replaced whole by kDefaultConsensusLimits (16, 16, 64, 64, 8 MiB). The
  // index is built first if missing. Transaction i is the coinbase mint when i = 0, its version is
  // 3 and it has no inputs. Each transaction in order passes the migration policy ("murok migration
  // tx[%d]: <cause>"); the mint must create exactly `mint_bound` ("murok coinbase tx[%d]: <cause>");
  // any other transaction must be version 3 ("<deprecated version>: tx[%d] version=%d"), pass
  // precheck_tx_v3 ("murok precheck tx[%d]: <cause>"), have every ring member in the output set
  // ("murok ring members tx[%d]: <cause>") and an artifact that `verifier` accepts ("murok artifact
  // tx[%d]: <cause>"), each refusal marked kRefusedBlockTx with its transaction's position. Every
  // cause stays recognisable through Error::is. The refusal is the first
  // one in that order, whatever the threads: the artifacts are verified with
  // MurokConsensusBackend::verify_artifacts after the other checks, and only those of the
  // transactions before the first other refusal. Key images are not looked at: that is the
  // connect's job, after every artifact is verified.
  [[nodiscard]] common::Status verify_block_txs(std::span<const muroknative::MurokNativeTxV1> txs,
                                                murokconsensus::MurokConsensusBackend& verifier,
                                                std::uint64_t mint_bound, murokconsensus::ConsensusLimits limits,
                                                const murokconsensus::MurokMigrationPolicy& policy);
  // The checks of verify_block_txs and of a connect that come before the proof, for a spending
  // transaction at `position` of a block: precheck_tx_v3, its ring members in the output set and
  // its key images neither all-zero nor spent, with their texts and kRefusedBlockTx marks (at
  // `position`). A failure of this node (a store read) is returned unmarked. Lets a miner whose
  // block was refused for one transaction find the others the chain would refuse, without a proof.
  [[nodiscard]] common::Status check_spend_before_proof(std::size_t position, const muroknative::MurokNativeTxV1& tx);
  // verify_block_txs, then stage_connect_block (whose errors come unchanged). Answers the
  // transactions' ids in block order, each hashing its whole artifact: computed once, on the
  // verifier's threads, for the caller's own records too. On any error the caller drops the batch.
  [[nodiscard]] common::Result<std::vector<Hash32>> stage_connect_block_verified_with_policy(
      store::Batch& batch, std::uint32_t height, std::span<const muroknative::MurokNativeTxV1> txs,
      murokconsensus::MurokConsensusBackend& verifier, std::uint64_t mint_bound, const Hash32& block_hash,
      murokconsensus::ConsensusLimits limits, const murokconsensus::MurokMigrationPolicy& policy);
  // stage_connect_block_verified_with_policy into a batch of its own, then writes it. A refused
  // block changes no state.
  [[nodiscard]] common::Status connect_block_verified_with_policy(
      std::uint32_t height, std::span<const muroknative::MurokNativeTxV1> txs,
      murokconsensus::MurokConsensusBackend& verifier, std::uint64_t mint_bound, const Hash32& block_hash,
      murokconsensus::ConsensusLimits limits, const murokconsensus::MurokMigrationPolicy& policy);

  // Stages taking back the block with this hash: its outputs (with their index entries), its key
  // images and spent flags, the output count before it, and its undo record. Errors: "missing
  // murok-native undo", decode_undo_v21's, "missing spent delta output: gidx=%d", store errors.
  // REQUIRES: as stage_connect_block.
  common::Status stage_disconnect_block(store::Batch& batch, const Hash32& block_hash) const;
  // stage_disconnect_block into a batch of its own, then writes it.
  common::Status disconnect_block(const Hash32& block_hash);

 private:
  // stage_connect_block with the transactions' ids given. REQUIRES: txids[i] is tx_id(txs[i]).
  common::Status stage_connect(store::Batch& batch, std::uint32_t height,
                               std::span<const muroknative::MurokNativeTxV1> txs, std::span<const Hash32> txids,
                               const Hash32& block_hash) const;

  store::DB& db_;
  KeyImageSet key_images_;
  OutSet outputs_;
  mutable std::mutex progress_mu_;
  NativeProgress progress_;  // guarded by progress_mu_
};

}  // namespace tarvel::chainstate
