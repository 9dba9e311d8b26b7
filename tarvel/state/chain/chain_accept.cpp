// Block acceptance and reorganisation: the one entry through which blocks enter the chain.

#include <algorithm>
#include <mutex>

#include "common/hex.h"
#include "common/protowire.h"
#include "tarvel/protocol/merkle/merkle.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/chain_meta.h"
#include "tarvel/state/chain/header_rules.h"
#include "tarvel/state/chain/ring_key_images.h"
#include "tarvel/state/chain/tx_location.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chain {

namespace {

bool is_zero(const Hash& hash) {
  return std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

common::Status Chain::check_genesis(const wire::BlockV1& block) const {
  if (params_.genesis_hash_hex.empty() || params_.genesis_merkle_root_hex.empty()) {
    return common::fail("genesis not configured");
  }
  auto want_hash = params::decode_hash_le_hex(params_.genesis_hash_hex);
  if (!want_hash) return std::unexpected(want_hash.error());
  auto want_root = params::decode_hash_le_hex(params_.genesis_merkle_root_hex);
  if (!want_root) return std::unexpected(want_root.error());
  const pow::HeaderV1& header = block.header;
  if (header.time != params_.genesis_time || header.bits != params_.genesis_bits ||
      header.nonce != params_.genesis_nonce) {
    return common::fail("genesis header mismatch");
  }
  if (header.merkle_root != *want_root) return common::fail("genesis merkle mismatch");
  if (header.hash_le() != *want_hash) return common::fail("genesis hash mismatch");
  if (params_.genesis_coinbase_tx_hex.empty()) return {};
  auto coinbase = common::from_hex(params_.genesis_coinbase_tx_hex);
  if (!coinbase) return std::unexpected(coinbase.error());
  if (block.txs.empty()) return common::fail("empty genesis");
  if (block.txs[0].serialize(true) != *coinbase) return common::fail("genesis coinbase mismatch");
  return {};
}

common::Result<Hash> Chain::store_block(const wire::BlockV1& block) {
  std::unique_lock lock(mu_);
  return store_block_locked(block);
}

common::Result<Hash> Chain::store_block_locked(const wire::BlockV1& block) {
  if (auto meta = ensure_meta(db_); !meta) return std::unexpected(meta.error());
  if (block.weight() > params_.max_block_weight) return common::fail("block overweight");

  std::optional<BlockIndex> parent;
  std::int64_t height = 0;
  if (!is_zero(block.header.prev_hash)) {
    auto found = reader_.get_bi(block.header.prev_hash);
    if (!found) return std::unexpected(found.error());
    if (!*found) return common::fail("unknown prev");
    parent = **found;
    height = parent->height + 1;
  }
  auto head = reader_.head();
  if (!head) return std::unexpected(head.error());
  if (is_zero(*head) && height == 0) {
    if (auto genesis = check_genesis(block); !genesis) return std::unexpected(genesis.error());
  }
  if (parent) {
    auto mtp = chain::median_time_past(reader_, *parent);
    if (!mtp) return std::unexpected(mtp.error());
    if (block.header.time <= *mtp) return common::fail("time too old");
  }
  if (params_.asert_half_life != 0) {
    std::uint32_t expected = params_.genesis_bits;
    if (parent) {
      auto bits = expected_bits_asert(params_, height, block.header.time, *parent);
      if (!bits) return std::unexpected(bits.error());
      expected = *bits;
    }
    if (expected != block.header.bits) return common::fail("unexpected bits");
  }
  if (auto pow = pow::validate_header_pow(block.header, params_); !pow) return std::unexpected(pow.error());
  std::vector<Hash> txids;
  txids.reserve(block.txs.size());
  for (const wire::TxV1& tx : block.txs) txids.push_back(tx.txid());
  if (merkle::root(txids) != block.header.merkle_root) return common::fail("merkle mismatch");

  const Hash hash = block.header.hash_le();
  auto work = cum_work_from_prev(db_, block.header.bits, block.header.prev_hash);
  if (!work) return std::unexpected(work.error());
  const BlockIndex record{hash, block.header.prev_hash, height, block.header.bits, block.header.time, *work};
  store::Batch batch;
  batch.put(dbkeys::raw_block(height, hash), block.serialize());
  for (std::uint32_t j = 0; j < txids.size(); ++j) {
    batch.put(dbkeys::tx_index(txids[j]), encode_tx_location({hash, j, std::uint64_t(height)}));
  }
  batch.put(dbkeys::block_index(hash), encode_bi(record));
  if (auto stored = db_.write_batch(batch); !stored) return std::unexpected(stored.error());

  head = reader_.head();
  if (!head) return std::unexpected(head.error());
  if (is_zero(*head)) {
    if (auto applied = apply_as_canonical(record, block); !applied) return std::unexpected(applied.error());
    return hash;
  }
  auto head_record = reader_.get_bi(*head);
  if (!head_record) return std::unexpected(head_record.error());
  if (!*head_record) return common::fail("missing head bi");
  if ((*head_record)->cum_work < record.cum_work) {
    if (auto reorganised = reorg_to(record); !reorganised) return std::unexpected(reorganised.error());
  }
  return hash;
}

common::Status Chain::check_and_stage_nullifiers(store::Batch& batch, std::int64_t height,
                                                 std::span<const Hash> key_images) const {
  for (const Hash& key_image : key_images) {
    const common::Bytes key = dbkeys::key_image(key_image);
    auto spent = db_.get(key);
    if (!spent) return std::unexpected(spent.error());
    if (*spent) return common::fail("keyimage already spent");
    common::ByteWriter value;
    common::protowire::wire_push_varint(value, std::uint64_t(height));
    batch.put(key, value.view());
  }
  return {};
}

common::Status Chain::apply_as_canonical(const BlockIndex& record, const wire::BlockV1& block) {
  if (auto checkpoint = chain::verify_checkpoint(params_, record.height, record.hash); !checkpoint) return checkpoint;
  auto key_images = collect_ring_key_images(block.txs);
  if (!key_images) return std::unexpected(key_images.error());
  if (auto gate = reject_legacy_transparent_block(block.txs); !gate) return gate;
  auto connect = utxo_.build_connect_batch(record.height, block.txs, record.hash);
  if (!connect) return std::unexpected(connect.error());
  store::Batch& batch = connect->batch;
  if (auto staged = check_and_stage_nullifiers(batch, record.height, *key_images); !staged) return staged;
  batch.put(dbkeys::canon(record.height), record.hash);
  batch.put(common::as_bytes(dbkeys::kHeadKey), record.hash);
  common::ByteWriter fee_rate;
  fee_rate.u64le(std::uint64_t(block_fee_rate(connect->fees, block.weight())));
  batch.put(dbkeys::fee_rate_height(record.height), fee_rate.view());

  // The payload commits with the block, so no stop can leave a canonical block whose payload's key
  // images are unrecorded. A payload that fails leaves the block canonical and unapplied.
  store::Batch payload;
  const common::Status applied = stage_apply_ring_payload(payload, record);
  if (applied) batch.merge(payload);
  if (auto written = db_.write_batch(batch); !written) return written;
  if (!applied) return applied;
  update_rolling_after_canonical_apply(record.height, block);
  return {};
}

common::Result<std::optional<BlockIndex>> Chain::ancestor_at_height(BlockIndex record, std::int64_t height) const {
  while (record.height > height) {
    auto parent = reader_.get_bi(record.prev);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return std::nullopt;
    record = **parent;
  }
  if (record.height != height) return std::nullopt;
  return record;
}

common::Status Chain::reorg_to(const BlockIndex& new_tip) {
  auto head = reader_.head();
  if (!head || is_zero(*head)) return common::fail("missing old tip");
  auto old_record = reader_.get_bi(*head);
  if (!old_record) return std::unexpected(old_record.error());
  if (!*old_record) return common::fail("missing old tip");
  const BlockIndex old_tip = **old_record;

  auto parent_of = [&](const BlockIndex& record) -> common::Result<BlockIndex> {
    auto parent = reader_.get_bi(record.prev);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return common::fail("broken prev");
    return **parent;
  };
  std::vector<BlockIndex> detach;
  std::vector<BlockIndex> attach;
  BlockIndex d = old_tip;
  BlockIndex e = new_tip;
  while (e.height < d.height) {
    detach.push_back(d);
    auto next = parent_of(d);
    if (!next) return std::unexpected(next.error());
    d = *next;
  }
  while (d.height < e.height) {
    attach.push_back(e);
    auto next = parent_of(e);
    if (!next) return std::unexpected(next.error());
    e = *next;
  }
  while (d.hash != e.hash) {
    detach.push_back(d);
    attach.push_back(e);
    auto next_d = parent_of(d);
    if (!next_d) return std::unexpected(next_d.error());
    d = *next_d;
    auto next_e = parent_of(e);
    if (!next_e) return std::unexpected(next_e.error());
    e = *next_e;
  }
  const BlockIndex& fork = d;

  if (params_.max_reorg_depth > 0 && old_tip.height - fork.height > params_.max_reorg_depth) {
    return common::fail("reorg too deep");
  }
  if (params_.checkpoints) {
    std::optional<std::pair<std::int64_t, Hash>> last;
    for (const auto& [height, hash] : *params_.checkpoints) {
      if (height <= old_tip.height && (!last || height > last->first)) last = {height, hash};
    }
    if (last) {
      if (fork.height < last->first) return common::fail("reorg crosses checkpoint");
      auto ancestor = ancestor_at_height(new_tip, last->first);
      if (!ancestor) return std::unexpected(ancestor.error());
      if (!*ancestor || (*ancestor)->hash != last->second) return common::fail("new chain missing checkpoint");
    }
  }

  for (const BlockIndex& record : detach) {
    auto block = reader_.load_block(record.hash);
    if (!block) return std::unexpected(block.error());
    auto key_images = collect_ring_key_images(block->txs);
    if (!key_images) return std::unexpected(key_images.error());
    auto batch = utxo_.build_disconnect_batch(record.height, block->txs, record.hash);
    if (!batch) return std::unexpected(batch.error());
    for (auto it = key_images->rbegin(); it != key_images->rend(); ++it) batch->del(dbkeys::key_image(*it));
    batch->del(dbkeys::canon(record.height));
    batch->put(common::as_bytes(dbkeys::kHeadKey), record.prev);
    // The payload leaves with its block in one batch: no stop leaves a block off the canonical
    // chain whose outputs and key images stay applied.
    if (auto undone = stage_disconnect_ring_payload(*batch, record); !undone) return undone;
    if (auto written = db_.write_batch(*batch); !written) return written;
  }
  for (auto it = attach.rbegin(); it != attach.rend(); ++it) {
    auto block = reader_.load_block(it->hash);
    if (!block) return std::unexpected(block.error());
    if (auto applied = apply_as_canonical(*it, *block); !applied) return applied;
  }
  store::Batch final_batch;
  for (std::int64_t height = new_tip.height + 1; height <= old_tip.height; ++height) {
    final_batch.del(dbkeys::canon(height));
  }
  final_batch.put(common::as_bytes(dbkeys::kHeadKey), new_tip.hash);
  auto written = db_.write_batch(final_batch);
  if (written) (void)rebuild_rolling_from_tip();
  return written;
}

}  // namespace tarvel::chain
