#include "tarvel/state/chainstate/murok_native_chain_state.h"

#include <algorithm>
#include <set>

#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chainstate {

namespace {

// Refuses an all-zero key image and one used twice in the block or already spent.
common::Status check_key_images(const KeyImageSet& spent, std::span<const muroknative::MurokNativeTxV1> txs) {
  std::set<Hash32> seen;
  for (std::size_t t = 0; t < txs.size(); ++t) {
    for (std::size_t i = 0; i < txs[t].vin.size(); ++i) {
      const Hash32& key_image = txs[t].vin[i].key_image;
      if (std::all_of(key_image.begin(), key_image.end(), [](std::uint8_t b) { return b == 0; })) {
        return common::fail("empty murok nullifier: tx={} input={}", t, i);
      }
      if (!seen.insert(key_image).second) return common::fail("duplicate murok nullifier/linking tag");
      auto known = spent.has(key_image);
      if (!known) return std::unexpected(known.error());
      if (*known) return common::fail("duplicate murok nullifier/linking tag");
    }
  }
  return {};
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
  for (const muroknative::MurokNativeTxV1& tx : txs) {
    const Hash32 txid = muroknative::tx_id(tx);
    common::ByteWriter spent_at(4 + txid.size());
    spent_at.u32le(height).bytes(txid);
    for (const muroknative::TxInMurokNative& in : tx.vin) {
      batch.put(dbkeys::key_image(in.key_image), spent_at.view());
      undo.key_images.push_back(in.key_image);
    }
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

common::Status MurokNativeChainState::connect_block(std::uint32_t height,
                                                    std::span<const muroknative::MurokNativeTxV1> txs,
                                                    const Hash32& block_hash) {
  store::Batch batch;
  if (auto staged = stage_connect_block(batch, height, txs, block_hash); !staged) return staged;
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
