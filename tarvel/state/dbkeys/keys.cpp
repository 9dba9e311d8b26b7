#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::dbkeys {

common::Bytes utxo(const hash::Hash& txid, std::uint32_t vout) {
  common::ByteWriter key(kUtxoPrefix.size() + 36);
  key.text(kUtxoPrefix).bytes(txid).u32le(vout);
  return key.take();
}

common::Bytes undo(std::int64_t height, const hash::Hash& block_hash) {
  common::ByteWriter key(kUndoPrefix.size() + 40);
  key.text(kUndoPrefix).u64be(std::uint64_t(height)).bytes(block_hash);
  return key.take();
}

common::Bytes legacy_undo(const hash::Hash& block_hash) {
  common::ByteWriter key(kLegacyUndoPrefix.size() + 32);
  key.text(kLegacyUndoPrefix).bytes(block_hash);
  return key.take();
}

}  // namespace tarvel::dbkeys
