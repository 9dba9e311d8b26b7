#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::dbkeys {

namespace {

common::Bytes hash_key(std::string_view prefix, const hash::Hash& hash) {
  common::ByteWriter key(prefix.size() + hash.size());
  key.text(prefix).bytes(hash);
  return key.take();
}

common::Bytes height_hash_key(std::string_view prefix, std::int64_t height, const hash::Hash& hash) {
  common::ByteWriter key(prefix.size() + 8 + hash.size());
  key.text(prefix).u64be(std::uint64_t(height)).bytes(hash);
  return key.take();
}

}  // namespace

common::Bytes utxo(const hash::Hash& txid, std::uint32_t vout) {
  common::ByteWriter key(kUtxoPrefix.size() + 36);
  key.text(kUtxoPrefix).bytes(txid).u32le(vout);
  return key.take();
}

common::Bytes undo(std::int64_t height, const hash::Hash& block_hash) {
  return height_hash_key(kUndoPrefix, height, block_hash);
}

common::Bytes legacy_undo(const hash::Hash& block_hash) { return hash_key(kLegacyUndoPrefix, block_hash); }

common::Bytes raw_block(std::int64_t height, const hash::Hash& block_hash) {
  return height_hash_key(kRawBlockPrefix, height, block_hash);
}
common::Bytes legacy_block(const hash::Hash& block_hash) { return hash_key(kLegacyBlockPrefix, block_hash); }

}  // namespace tarvel::dbkeys
