/*
 * Builds the binary keys under which records are stored. Most functions only pair a family prefix
 * with one of three private layouts: prefix and hash, prefix and number, or prefix, height and
 * hash. The UTXO key is laid out on its own because its output number is little-endian.
 */
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::dbkeys {

namespace {

common::Bytes hash_key(std::string_view prefix, const hash::Hash& hash) {
  common::ByteWriter key(prefix.size() + hash.size());
  key.text(prefix).bytes(hash);
  return key.take();
}

// Big-endian makes byte order follow numeric order: 255 ends in 00 ff and sorts before 256, ending
// in 01 00. Little-endian would reverse the two.
common::Bytes number_key(std::string_view prefix, std::uint64_t number) {
  common::ByteWriter key(prefix.size() + 8);
  key.text(prefix).u64be(number);
  return key.take();
}

common::Bytes height_hash_key(std::string_view prefix, std::int64_t height, const hash::Hash& hash) {
  common::ByteWriter key(prefix.size() + 8 + hash.size());
  // The cast wraps negative heights, so -1 becomes eight ff bytes and sorts after every real
  // height.
  key.text(prefix).u64be(std::uint64_t(height)).bytes(hash);
  return key.take();
}

}  // namespace

common::Bytes utxo(const hash::Hash& txid, std::uint32_t vout) {
  // The 36 is 32 bytes of txid and 4 of output number. Being little-endian, the number does not
  // sort numerically: 256 (00 01 00 00) comes before 1 (01 00 00 00).
  common::ByteWriter key(kUtxoPrefix.size() + 36);
  key.text(kUtxoPrefix).bytes(txid).u32le(vout);
  return key.take();
}

common::Bytes undo(std::int64_t height, const hash::Hash& block_hash) {
  // Height comes first, so records sort by height, and the hash keeps rival blocks of one height
  // apart.
  return height_hash_key(kUndoPrefix, height, block_hash);
}

common::Bytes legacy_undo(const hash::Hash& block_hash) { return hash_key(kLegacyUndoPrefix, block_hash); }

common::Bytes out(std::uint64_t gidx) { return number_key(kOutPrefix, gidx); }
common::Bytes out_meta(std::uint64_t gidx) { return number_key(kOutMetaPrefix, gidx); }
common::Bytes out_commitment(const hash::Hash& commitment_hash) {
  return hash_key(kOutCommitmentPrefix, commitment_hash);
}
common::Bytes key_image(const hash::Hash& key_image) { return hash_key(kKeyImagePrefix, key_image); }
common::Bytes native_undo(const hash::Hash& block_hash) { return hash_key(kNativeUndoPrefix, block_hash); }

common::Bytes block_index(const hash::Hash& block_hash) { return hash_key(kBlockIndexPrefix, block_hash); }
common::Bytes canon(std::int64_t height) { return number_key(kCanonPrefix, std::uint64_t(height)); }
common::Bytes raw_block(std::int64_t height, const hash::Hash& block_hash) {
  return height_hash_key(kRawBlockPrefix, height, block_hash);
}
common::Bytes legacy_block(const hash::Hash& block_hash) { return hash_key(kLegacyBlockPrefix, block_hash); }
common::Bytes tx_index(const hash::Hash& txid) { return hash_key(kTxIndexPrefix, txid); }
common::Bytes fee_rate_height(std::int64_t height) { return number_key(kFeeRatePrefix, std::uint64_t(height)); }
common::Bytes ring_fee_rate_height(std::int64_t height) {
  return number_key(kRingFeeRatePrefix, std::uint64_t(height));
}
common::Bytes ring_vweight_fee_rate_height(std::int64_t height) {
  return number_key(kRingVweightFeeRatePrefix, std::uint64_t(height));
}
common::Bytes ring_block(const hash::Hash& block_hash) { return hash_key(kRingBlockPrefix, block_hash); }
common::Bytes ring_applied(const hash::Hash& block_hash) { return hash_key(kRingAppliedPrefix, block_hash); }
common::Bytes ring_tx_index(const hash::Hash& txid) { return hash_key(kRingTxIndexPrefix, txid); }
common::Bytes ring_reorg(const hash::Hash& txid) { return hash_key(kRingReorgPrefix, txid); }
common::Bytes invalid_block(const hash::Hash& block_hash) { return hash_key(kInvalidBlockPrefix, block_hash); }

}  // namespace tarvel::dbkeys
