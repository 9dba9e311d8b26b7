/*
 * Converts a transaction's place in the chain to and from a fixed-size store value; both
 * directions must keep the same offsets and byte orders.
 */
#include "tarvel/state/chain/tx_location.h"

#include <algorithm>

namespace tarvel::chain {

std::array<std::uint8_t, kTxLocationSize> encode_tx_location(const TxLocation& location) {
  std::array<std::uint8_t, kTxLocationSize> out{};
  std::copy(location.block_hash.begin(), location.block_hash.end(), out.begin());
  common::store_le32(out.data() + 32, location.position);
  common::store_be64(out.data() + 36, location.height);
  return out;
}

std::optional<TxLocation> decode_tx_location(common::ByteSpan bytes) {
  // Tested before the reads at fixed offsets, which would run past the end of a shorter value.
  if (bytes.size() != kTxLocationSize) return std::nullopt;
  TxLocation location;
  std::copy_n(bytes.begin(), 32, location.block_hash.begin());
  location.position = common::load_le32(bytes.data() + 32);
  location.height = common::load_be64(bytes.data() + 36);
  return location;
}

}  // namespace tarvel::chain
