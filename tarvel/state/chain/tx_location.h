#pragma once
// Where a transaction was stored: the value of "b2:txi:" + txid (the transaction index) and of the
// ring payload's "b2:ringtxi:" + txid, exactly 44 bytes:
//   block hash 32 ‖ position of the transaction in the block u32 LE ‖ block height u64 BE

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::chain {

inline constexpr std::size_t kTxLocationSize = 44;

struct TxLocation {
  hash::Hash block_hash{};
  std::uint32_t position = 0;
  std::uint64_t height = 0;
  bool operator==(const TxLocation&) const = default;
};

std::array<std::uint8_t, kTxLocationSize> encode_tx_location(const TxLocation& location);
// nullopt for any length but 44 (readers treat such a value as no entry).
std::optional<TxLocation> decode_tx_location(common::ByteSpan bytes);

}  // namespace tarvel::chain
