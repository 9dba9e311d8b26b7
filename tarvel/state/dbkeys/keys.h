#pragma once
// Keys of the store's record families: an ASCII family prefix beginning with "b2:" followed by
// binary fields. Heights are 8-byte big-endian so prefix scans run in height order; hashes and
// transaction ids are the 32 bytes in stored order.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::dbkeys {

inline constexpr std::string_view kUtxoPrefix = "b2:utxo:";
inline constexpr std::string_view kUndoPrefix = "b2:ud:";
inline constexpr std::string_view kLegacyUndoPrefix = "b2:undo:";

// "b2:utxo:" ‖ txid ‖ vout (u32 little-endian), 44 bytes: one unspent transparent output.
common::Bytes utxo(const hash::Hash& txid, std::uint32_t vout);

// "b2:ud:" ‖ height (u64 big-endian) ‖ block hash, 46 bytes: the undo record of a connected block.
common::Bytes undo(std::int64_t height, const hash::Hash& block_hash);

// "b2:undo:" ‖ block hash, 40 bytes: where older stores kept undo records; read and deleted, never
// written.
common::Bytes legacy_undo(const hash::Hash& block_hash);

// ---- the chain ----
inline constexpr std::string_view kRawBlockPrefix = "b2:rb:";
inline constexpr std::string_view kLegacyBlockPrefix = "b2:blk:";

// "b2:rb:" ‖ height ‖ block hash, 46 bytes: the whole block, serialised with witnesses.
common::Bytes raw_block(std::int64_t height, const hash::Hash& block_hash);
// "b2:blk:" ‖ block hash, 39 bytes: the whole block in an earlier layout; read, never written.
common::Bytes legacy_block(const hash::Hash& block_hash);

}  // namespace tarvel::dbkeys
