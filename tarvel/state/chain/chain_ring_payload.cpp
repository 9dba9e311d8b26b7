// The bridge between canonical blocks and the Murok-native chain state: a block's stored ring
// payload is applied when the block becomes canonical and taken back when it leaves.

#include <mutex>

#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokprod/health.h"
#include "tarvel/state/utxo/subsidy.h"

namespace tarvel::chain {

namespace {

// The most the payload's coinbase mint may create: the block subsidy plus the fees of the
// payload's other transactions; 0 without a mint.
std::uint64_t mint_bound(const params::ChainParams& params, std::int64_t height, std::span<const MurokNativeTxV1> txs) {
  if (txs.empty() || !is_payload_coinbase_mint(0, txs[0])) return 0;
  std::uint64_t bound = std::uint64_t(utxo::block_subsidy(params, height));
  for (const MurokNativeTxV1& tx : txs.subspan(1)) bound += tx.fee;
  return bound;
}

// Refusals a later block, reorganisation or restart cannot change: the transaction's own checks
// against the parameters, and a key image the canonical chain already spent.
bool refusal_is_final(const common::Error& refusal) {
  static constexpr std::string_view kFinalStages[] = {"murok_precheck", "precheck",       "weight",
                                                      "cost",           "policy_cost",    "vweight",
                                                      "policy_vweight", "policy_feerate", "key_image_chain_conflict"};
  const std::string_view text = refusal.message();
  for (std::string_view stage : kFinalStages) {
    if (text.size() > stage.size() && text.starts_with(stage) && text.substr(stage.size()).starts_with(": ")) {
      return true;
    }
  }
  return false;
}

}  // namespace

common::Result<std::optional<std::string>> Chain::expected_ring_payload_commitment_hex(const BlockIndex& record) const {
  auto block = reader_.load_block(record.hash);
  if (!block) return std::unexpected(block.error());
  return extract_ring_payload_commitment_hex_from_block(*block);
}

common::Status Chain::verify_stored_ring_payload_commitment(std::span<const MurokNativeTxV1> txs,
                                                            const BlockIndex& record) const {
  auto want = expected_ring_payload_commitment_hex(record);
  if (!want) return std::unexpected(want.error());
  if (!*want) return common::fail("missing coinbase for ring payload commitment");
  const std::string got = ring_payload_commitment_hex(txs);
  if (got != **want) return common::fail("ring payload commitment mismatch: got={} want={}", got, **want);
  return {};
}

common::Status Chain::stage_apply_ring_payload(store::Batch& batch, const BlockIndex& record, ForeignPayload foreign) {
  auto applied = murok_native_block_payload_applied(db_, record.hash);
  if (applied && *applied) return {};
  auto raw = load_murok_native_block_payload_raw(db_, record.hash);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return {};
  auto txs = decode_ring_block_payload(**raw);
  if (!txs) return common::fail(common::own_failure(txs.error()));  // stored encoded by this node
  if (txs->empty()) return {};
  // Any peer may send a payload for any hash, so one that does not match its block says nothing
  // against the block.
  if (auto committed = verify_stored_ring_payload_commitment(*txs, record); !committed) {
    if (foreign == ForeignPayload::leave_aside && !committed.error().is(common::kOwnFailure)) return {};
    return committed;
  }
  if (auto mlkem = murokprod::require_murok_mlkem(); !mlkem) return mlkem;
  const std::uint64_t height = std::uint64_t(record.height);
  const auto txids = ring_state_.stage_connect_block_verified_with_policy(
      batch, std::uint32_t(height), *txs, verifier_, mint_bound(params_, record.height, *txs), record.hash,
      murokconsensus::kDefaultConsensusLimits, chain::murok_migration_policy(params_, height));
  if (!txids) return std::unexpected(txids.error());
  for (std::uint32_t position = 0; position < txs->size(); ++position) {
    const Hash& txid = (*txids)[position];
    batch.put(dbkeys::ring_tx_index(txid), encode_tx_location({record.hash, position, height}));
    batch.del(dbkeys::ring_reorg(txid));
  }
  common::ByteWriter fee_rate;
  fee_rate.u64le(ring_payload_fee_rate(*txs));
  batch.put(dbkeys::ring_vweight_fee_rate_height(record.height), fee_rate.view());
  batch.put(dbkeys::ring_applied(record.hash), common::Bytes{0x01});
  return {};
}

common::Status Chain::stage_disconnect_ring_payload(store::Batch& batch, const BlockIndex& record) {
  auto txs = load_murok_native_block_payload(db_, record.hash);
  if (!txs) return std::unexpected(txs.error());
  if (!*txs || (*txs)->empty()) return {};
  if (auto committed = verify_stored_ring_payload_commitment(**txs, record); !committed) return committed;
  // A payload that failed to apply left no native undo record; taking it back would fail for ever
  // and pin its block to the canonical chain.
  auto applied = murok_native_block_payload_applied(db_, record.hash);
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return {};
  if (auto undone = ring_state_.stage_disconnect_block(batch, record.hash); !undone) return undone;
  for (std::size_t position = 0; position < (*txs)->size(); ++position) {
    const MurokNativeTxV1& tx = (**txs)[position];
    const Hash txid = muroknative::tx_id(tx);
    batch.del(dbkeys::ring_tx_index(txid));
    // A mint is only valid in its own block: parked, it would be offered to the pool for ever.
    if (!is_payload_coinbase_mint(position, tx)) batch.put(dbkeys::ring_reorg(txid), muroknative::serialize_full(tx));
  }
  batch.del(dbkeys::ring_vweight_fee_rate_height(record.height));
  batch.del(dbkeys::ring_fee_rate_height(record.height));
  batch.del(dbkeys::ring_applied(record.hash));
  return {};
}

common::Status Chain::maybe_apply_stored_murok_native_for_canonical_block(const BlockIndex& record) {
  std::unique_lock lock(mu_);
  store::Batch batch;
  if (auto staged = stage_apply_ring_payload(batch, record, ForeignPayload::refuse); !staged) return staged;
  return batch.empty() ? common::Status{} : db_.write_batch(batch);
}

common::Result<Hash> Chain::store_mined_block(const wire::BlockV1& block, std::span<const MurokNativeTxV1> payload,
                                              mempool::MempoolV21* pool) {
  std::unique_lock lock(mu_);
  auto hash = store_block_locked(block);
  if (!hash || payload.empty()) return hash;
  if (auto stored = store_murok_native_block_payload(db_, payload, *hash); !stored) return std::unexpected(stored.error());
  auto head = reader_.head();
  if (!head) return std::unexpected(head.error());
  if (*head != *hash) return hash;
  auto record = reader_.get_bi(*hash);
  if (!record) return std::unexpected(record.error());
  if (*record) {
    store::Batch batch;
    if (auto staged = stage_apply_ring_payload(batch, **record, ForeignPayload::refuse); !staged) {
      return std::unexpected(staged.error());
    }
    if (!batch.empty()) {
      if (auto written = db_.write_batch(batch); !written) return std::unexpected(written.error());
    }
  }
  if (pool != nullptr) {
    for (const MurokNativeTxV1& tx : payload) pool->remove_tx(muroknative::tx_id(tx));
  }
  return hash;
}

common::Status Chain::disconnect_stored_murok_native_block(const BlockIndex& record) {
  std::unique_lock lock(mu_);
  store::Batch batch;
  if (auto staged = stage_disconnect_ring_payload(batch, record); !staged) return staged;
  return batch.empty() ? common::Status{} : db_.write_batch(batch);
}

common::Status Chain::drain_reorg_ring_transactions(mempool::MempoolV21* pool, std::int64_t height) {
  if (pool == nullptr) return {};
  std::unique_lock lock(mu_);
  std::vector<MurokNativeTxV1> parked;
  auto walked = db_.iter_prefix(common::as_bytes(dbkeys::kRingReorgPrefix),
                                [&](common::ByteSpan, common::ByteSpan value) {
                                  auto parsed = muroknative::parse_murok_native_tx(value);
                                  if (parsed && parsed->consumed == value.size()) parked.push_back(std::move(parsed->tx));
                                  return true;
                                });
  if (!walked) return walked;
  for (const MurokNativeTxV1& tx : parked) {
    const common::Status added = pool->add_tx(height, tx);
    if (added || refusal_is_final(added.error())) (void)db_.del(dbkeys::ring_reorg(muroknative::tx_id(tx)));
  }
  return {};
}

common::Result<std::optional<TxLocation>> Chain::lookup_ring_transaction(const Hash& txid) const {
  auto stored = db_.get(dbkeys::ring_tx_index(txid));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  return decode_tx_location(**stored);
}

}  // namespace tarvel::chain
