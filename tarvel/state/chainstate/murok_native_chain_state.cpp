#include "tarvel/state/chainstate/murok_native_chain_state.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/parallel_scan.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"
#include "tarvel/state/murokconsensus/output_set_resolver.h"

namespace tarvel::chainstate {

namespace {

// `cause`, which `check` found against transaction `position` of a block, as the block's refusal:
// under `context` (none: the cause alone) and marked so. A failure of this node stays as it is.
std::unexpected<common::Error> refused_tx(std::size_t position, BlockTxCheck check, common::Error cause,
                                          std::string_view context = {}) {
  if (cause.is(common::kOwnFailure)) return std::unexpected(std::move(cause));
  common::Error refusal = context.empty() ? cause : common::Error::wrap(context, cause);
  return std::unexpected(
      common::Error::marked(kRefusedBlockTx, RefusedBlockTx{position, check, std::move(cause)}, std::move(refusal)));
}

// "b2:ki:" + key image -> (height u32 LE ‖ txid) for every input of `tx`, whose id is `txid`.
void stage_spent_key_images(store::Batch& batch, std::uint32_t height, const muroknative::MurokNativeTxV1& tx,
                            const Hash32& txid) {
  common::ByteWriter spent_at(4 + txid.size());
  spent_at.u32le(height).bytes(txid);
  for (const muroknative::TxInMurokNative& in : tx.vin) batch.put(dbkeys::key_image(in.key_image), spent_at.view());
}

// Refuses an all-zero key image and one used twice in the block or already spent. `txs` begin at
// position `first` of their block.
common::Status check_key_images(const KeyImageSet& spent, std::span<const muroknative::MurokNativeTxV1> txs,
                                std::size_t first = 0) {
  std::set<Hash32> seen;
  for (std::size_t t = 0; t < txs.size(); ++t) {
    const std::size_t position = first + t;
    for (std::size_t i = 0; i < txs[t].vin.size(); ++i) {
      const Hash32& key_image = txs[t].vin[i].key_image;
      if (common::is_all_zero(key_image)) {
        return refused_tx(position, BlockTxCheck::key_images,
                          common::Error(fmt::format("empty murok nullifier: tx={} input={}", position, i)));
      }
      if (!seen.insert(key_image).second) {
        return refused_tx(position, BlockTxCheck::key_images, common::Error("duplicate murok nullifier/linking tag"));
      }
      auto known = spent.has(key_image);
      if (!known) return std::unexpected(known.error());
      if (*known) {
        return refused_tx(position, BlockTxCheck::key_images, common::Error("duplicate murok nullifier/linking tag"));
      }
    }
  }
  return {};
}

// The checks before the proof of a spending transaction at `position` of its block: the summary
// of its artifact, and every ring member in the output set.
common::Result<muroknative::MurokArtifactSummary> check_spend(std::size_t position,
                                                              const muroknative::MurokNativeTxV1& tx,
                                                              murokconsensus::CommitmentResolver& resolver,
                                                              const murokconsensus::ConsensusLimits& limits) {
  auto summary = murokconsensus::precheck_tx_v3(limits, tx);
  if (!summary) {
    return refused_tx(position, BlockTxCheck::precheck, summary.error(),
                      fmt::format("murok precheck tx[{}]", position));
  }
  if (auto members = murokconsensus::verify_ring_members_exist(&resolver, summary->ring_commitment_hashes); !members) {
    return refused_tx(position, BlockTxCheck::ring_members, members.error(),
                      fmt::format("murok ring members tx[{}]", position));
  }
  return summary;
}

// The transactions whose proof is still to verify, with their summaries, in block order.
struct ProofRow {
  std::vector<muroknative::MurokArtifactSummary> summaries;
  std::vector<std::size_t> tx_index;
};

// Every check of the block's transactions but the proofs, in order, up to the first refusal; `row`
// receives the transactions before it that carry a proof.
common::Status check_before_proofs(std::span<const muroknative::MurokNativeTxV1> txs,
                                   murokconsensus::CommitmentResolver& resolver, std::uint64_t mint_bound,
                                   const murokconsensus::ConsensusLimits& limits,
                                   const murokconsensus::MurokMigrationPolicy& policy, ProofRow& row) {
  namespace mc = murokconsensus;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const muroknative::MurokNativeTxV1& tx = txs[i];
    const bool mint = i == 0 && tx.version == 3 && tx.vin.empty();
    if (auto allowed = mc::enforce_migration_policy(std::int64_t(policy.height), policy.v3_active,
                                                    policy.legacy_v2_allowed, mint, tx);
        !allowed) {
      return refused_tx(i, BlockTxCheck::migration, allowed.error(), fmt::format("murok migration tx[{}]", i));
    }
    if (mint) {
      // The mint carries no proof for the verifier: its shape, amount and action commitment are
      // the whole check, and the cost-only back end it takes is never consulted.
      if (auto minted = mc::verify_coinbase_mint_tx_v21(mint_bound, tx); !minted) {
        return refused_tx(i, BlockTxCheck::mint, minted.error(), fmt::format("murok coinbase tx[{}]", i));
      }
      continue;
    }
    if (tx.version != 3) {
      const common::Error deprecated(mc::kDeprecatedVersionError);
      return refused_tx(i, BlockTxCheck::version,
                        common::Error::with_cause(
                            fmt::format("{}: tx[{}] version={}", deprecated.message(), i, tx.version), deprecated));
    }
    auto summary = check_spend(i, tx, resolver, limits);
    if (!summary) return std::unexpected(summary.error());
    row.summaries.push_back(std::move(*summary));
    row.tx_index.push_back(i);
  }
  return {};
}

// The ids of a block's transactions, each hashing its whole artifact (megabytes): once per
// transaction, on up to `threads` threads.
std::vector<Hash32> block_tx_ids(std::span<const muroknative::MurokNativeTxV1> txs, unsigned threads) {
  std::vector<Hash32> ids(txs.size());
  (void)common::lowest_failing_index(txs.size(), threads, [&](std::size_t i) {
    ids[i] = muroknative::tx_id(txs[i]);
    return true;
  });
  return ids;
}

}  // namespace

common::Result<std::optional<TxOutMurokNative>> MurokNativeChainState::get_output_by_gidx(std::uint64_t gidx) const {
  auto stored = outputs_.get_output(gidx);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  return std::move((*stored)->out);
}

common::Result<bool> MurokNativeChainState::has_output_commitment_hash(const Hash32& commitment_hash) {
  return outputs_.has_commitment_hash(commitment_hash);
}

common::Status MurokNativeChainState::stage_connect_block(store::Batch& batch, std::uint32_t height,
                                                          std::span<const muroknative::MurokNativeTxV1> txs,
                                                          const Hash32& block_hash) const {
  return stage_connect(batch, height, txs, block_tx_ids(txs, 1), block_hash);
}

common::Status MurokNativeChainState::stage_connect(store::Batch& batch, std::uint32_t height,
                                                    std::span<const muroknative::MurokNativeTxV1> txs,
                                                    std::span<const Hash32> txids, const Hash32& block_hash) const {
  const common::Bytes undo_key = dbkeys::native_undo(block_hash);
  auto connected = db_.get(undo_key);
  if (!connected) return std::unexpected(connected.error());
  if (*connected) return {};
  if (auto checked = check_key_images(key_images_, txs); !checked) return checked;

  auto count = outputs_.out_count();
  if (!count) return std::unexpected(count.error());
  NativeUndoRecord undo;
  undo.out_count_before = *count;
  std::uint64_t gidx = *count;
  for (std::size_t t = 0; t < txs.size(); ++t) {
    const muroknative::MurokNativeTxV1& tx = txs[t];
    const Hash32& txid = txids[t];
    stage_spent_key_images(batch, height, tx, txid);
    for (const muroknative::TxInMurokNative& in : tx.vin) undo.key_images.push_back(in.key_image);
    for (std::size_t j = 0; j < tx.vout.size(); ++j) {
      const OutMeta meta{height, txid, std::uint16_t(j), false};
      if (auto put = outputs_.put_output(batch, gidx, tx.vout[j], meta); !put) return put;
      undo.created.push_back(gidx++);
    }
  }
  batch.put(common::as_bytes(dbkeys::kOutCountKey), encode_gidx(gidx));
  batch.put(undo_key, encode_undo_v21(undo));
  return {};
}

void MurokNativeChainState::stage_key_images(store::Batch& batch, std::uint32_t height,
                                             std::span<const muroknative::MurokNativeTxV1> txs) {
  for (const muroknative::MurokNativeTxV1& tx : txs) stage_spent_key_images(batch, height, tx, muroknative::tx_id(tx));
}

common::Status MurokNativeChainState::connect_block(std::uint32_t height,
                                                    std::span<const muroknative::MurokNativeTxV1> txs,
                                                    const Hash32& block_hash) {
  store::Batch batch;
  if (auto staged = stage_connect_block(batch, height, txs, block_hash); !staged) return staged;
  return batch.empty() ? common::Status{} : db_.write_batch(batch);
}

common::Status MurokNativeChainState::verify_block_txs(std::span<const muroknative::MurokNativeTxV1> txs,
                                                       murokconsensus::MurokConsensusBackend& verifier,
                                                       std::uint64_t mint_bound, murokconsensus::ConsensusLimits limits,
                                                       const murokconsensus::MurokMigrationPolicy& policy) {
  namespace mc = murokconsensus;
  if (limits.max_inputs == 0) limits = mc::kDefaultConsensusLimits;
  if (auto indexed = outputs_.ensure_commitment_index(); !indexed) return indexed;
  mc::OutputSetCommitmentResolver resolver(*this);
  // A refusal names the first transaction that fails and, in it, the first of its checks in the
  // order below, the proof last. The checks before the proof are cheap and read the output set, so
  // they run here, in order, up to the first refusal; the proofs of the transactions before that
  // one then run in parallel, and a refused proof among them comes first.
  ProofRow proofs;
  const common::Status early = check_before_proofs(txs, resolver, mint_bound, limits, policy, proofs);
  std::vector<mc::ArtifactToVerify> row;
  row.reserve(proofs.summaries.size());
  for (std::size_t k = 0; k < proofs.summaries.size(); ++k) {
    row.push_back({txs[proofs.tx_index[k]].range_proof, &proofs.summaries[k]});
  }
  if (auto refused = verifier.verify_artifacts(row)) {
    const std::size_t position = proofs.tx_index[refused->position];
    return refused_tx(position, BlockTxCheck::artifact, refused->error, fmt::format("murok artifact tx[{}]", position));
  }
  return early;
}

common::Status MurokNativeChainState::check_spend_before_proof(std::size_t position,
                                                               const muroknative::MurokNativeTxV1& tx) {
  murokconsensus::OutputSetCommitmentResolver resolver(*this);
  if (auto spend = check_spend(position, tx, resolver, murokconsensus::kDefaultConsensusLimits); !spend) {
    return std::unexpected(spend.error());
  }
  return check_key_images(key_images_, std::span(&tx, 1), position);
}

common::Result<std::vector<Hash32>> MurokNativeChainState::stage_connect_block_verified_with_policy(
    store::Batch& batch, std::uint32_t height, std::span<const muroknative::MurokNativeTxV1> txs,
    murokconsensus::MurokConsensusBackend& verifier, std::uint64_t mint_bound, const Hash32& block_hash,
    murokconsensus::ConsensusLimits limits, const murokconsensus::MurokMigrationPolicy& policy) {
  if (auto verified = verify_block_txs(txs, verifier, mint_bound, limits, policy); !verified) {
    return std::unexpected(verified.error());
  }
  std::vector<Hash32> txids = block_tx_ids(txs, verifier.verify_threads());
  if (auto staged = stage_connect(batch, height, txs, txids, block_hash); !staged) {
    return std::unexpected(staged.error());
  }
  return txids;
}

common::Status MurokNativeChainState::connect_block_verified_with_policy(
    std::uint32_t height, std::span<const muroknative::MurokNativeTxV1> txs,
    murokconsensus::MurokConsensusBackend& verifier, std::uint64_t mint_bound, const Hash32& block_hash,
    murokconsensus::ConsensusLimits limits, const murokconsensus::MurokMigrationPolicy& policy) {
  store::Batch batch;
  auto staged = stage_connect_block_verified_with_policy(batch, height, txs, verifier, mint_bound, block_hash, limits,
                                                         policy);
  if (!staged) return std::unexpected(staged.error());
  return batch.empty() ? common::Status{} : db_.write_batch(batch);
}

common::Status MurokNativeChainState::stage_disconnect_block(store::Batch& batch, const Hash32& block_hash) const {
  const common::Bytes undo_key = dbkeys::native_undo(block_hash);
  auto stored = db_.get(undo_key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return common::fail("missing murok-native undo");
  auto undo = decode_undo_v21(**stored);
  if (!undo) return std::unexpected(undo.error());

  if (auto removed = outputs_.remove_outputs(batch, undo->created); !removed) return removed;
  for (const Hash32& key_image : undo->key_images) batch.del(dbkeys::key_image(key_image));
  for (const SpentDelta& delta : undo->spent_deltas) {
    auto restored = outputs_.mark_spent(batch, delta.gidx, delta.prev_spent);
    if (!restored) return std::unexpected(restored.error());
    if (!*restored) return common::fail("missing spent delta output: gidx={}", delta.gidx);
  }
  batch.put(common::as_bytes(dbkeys::kOutCountKey), encode_gidx(undo->out_count_before));
  batch.del(undo_key);
  return {};
}

common::Status MurokNativeChainState::disconnect_block(const Hash32& block_hash) {
  store::Batch batch;
  if (auto staged = stage_disconnect_block(batch, block_hash); !staged) return staged;
  return db_.write_batch(batch);
}

}  // namespace tarvel::chainstate
