#pragma once
// Keys of the store's record families: an ASCII family prefix beginning with "b2:" followed by
// binary fields. Heights, counts and global output indexes are 8-byte big-endian so prefix scans run
// in numeric order; hashes, transaction ids and key images are the 32 bytes in stored order.
//
// No family prefix is a prefix of another family's keys ("b2:out:" and "b2:outmeta:", "b2:undo:"
// and "b2:undo21:" differ at the byte after the shared prefix), so a prefix scan never strays.

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::dbkeys {

// ---- the transparent UTXO set ----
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

// ---- the Murok-native output and key-image sets ----
inline constexpr std::string_view kOutPrefix = "b2:out:";
inline constexpr std::string_view kOutMetaPrefix = "b2:outmeta:";
inline constexpr std::string_view kOutCountKey = "b2:outcount";
inline constexpr std::string_view kOutCommitmentPrefix = "b2:outc:";
// One byte 0x01 once every stored output is in the commitment-hash index.
inline constexpr std::string_view kOutCommitmentIndexBuiltKey = "b2:outc:index-built";
// Shared by the native key-image set and the chain's transparent ring key images; each writes its
// own value layout and every reader tests presence only.
inline constexpr std::string_view kKeyImagePrefix = "b2:ki:";
inline constexpr std::string_view kNativeUndoPrefix = "b2:undo21:";

inline constexpr std::size_t kOutKeySize = 15;

// "b2:out:" ‖ gidx, 15 bytes: an encoded native output.
common::Bytes out(std::uint64_t gidx);
// "b2:outmeta:" ‖ gidx, 19 bytes: the output's 39-byte metadata.
common::Bytes out_meta(std::uint64_t gidx);
// "b2:outc:" ‖ commitment hash, 40 bytes: the gidx of an output known under that hash.
common::Bytes out_commitment(const hash::Hash& commitment_hash);
// "b2:ki:" ‖ key image, 38 bytes.
common::Bytes key_image(const hash::Hash& key_image);
// "b2:undo21:" ‖ block hash, 42 bytes: the native undo record of a connected block.
common::Bytes native_undo(const hash::Hash& block_hash);

// ---- the chain ----
inline constexpr std::string_view kHeadKey = "b2:meta:head";
inline constexpr std::string_view kDbVersionKey = "b2:meta:dbver";
inline constexpr std::string_view kBlockIndexPrefix = "b2:bi:";
inline constexpr std::string_view kCanonPrefix = "b2:canon:";
inline constexpr std::string_view kRawBlockPrefix = "b2:rb:";
inline constexpr std::string_view kLegacyBlockPrefix = "b2:blk:";
inline constexpr std::string_view kTxIndexPrefix = "b2:txi:";
inline constexpr std::string_view kFeeRatePrefix = "b2:feerate:";
inline constexpr std::string_view kRingFeeRatePrefix = "b2:ringfeerate:";
inline constexpr std::string_view kRingVweightFeeRatePrefix = "b2:ringvwfeerate:";
inline constexpr std::string_view kRingBlockPrefix = "b2:ringblk:";
inline constexpr std::string_view kRingAppliedPrefix = "b2:ringapplied:";
inline constexpr std::string_view kRingTxIndexPrefix = "b2:ringtxi:";
inline constexpr std::string_view kRingReorgPrefix = "b2:ringreorg:";
inline constexpr std::string_view kInvalidBlockPrefix = "b2:invalid:";
// 64 bytes while the head moves from one branch to another: the head to return to if the move
// fails, then the tip it moves to; deleted with the move's last write.
inline constexpr std::string_view kBranchSwitchKey = "b2:meta:switch";
// 8 bytes, the height as u64 big-endian (all ones for -1, before the first block's payload): every
// canonical block up to that height has its committed ring payload applied, and none above it. It
// changes only in the batch that applies or takes back a payload, or attaches or detaches a block.
inline constexpr std::string_view kNativeHeightKey = "b2:meta:nativeheight";

// "b2:bi:" ‖ block hash, 38 bytes: the block's 80-byte index record.
common::Bytes block_index(const hash::Hash& block_hash);
// "b2:canon:" ‖ height, 17 bytes: the hash of the canonical block at that height.
common::Bytes canon(std::int64_t height);
// "b2:rb:" ‖ height ‖ block hash, 46 bytes: the whole block, serialised with witnesses.
common::Bytes raw_block(std::int64_t height, const hash::Hash& block_hash);
// "b2:blk:" ‖ block hash, 39 bytes: the whole block in an earlier layout; read, never written.
common::Bytes legacy_block(const hash::Hash& block_hash);
// "b2:txi:" ‖ txid, 39 bytes: where the transaction was last stored (block hash, position, height).
common::Bytes tx_index(const hash::Hash& txid);
// "b2:feerate:" ‖ height, 19 bytes: the fee rate of the canonical block at that height.
common::Bytes fee_rate_height(std::int64_t height);
// "b2:ringfeerate:" ‖ height, 23 bytes: the ring payload's fee rate per 4096 bytes, as earlier
// versions recorded it; deleted with its block, no longer written or read.
common::Bytes ring_fee_rate_height(std::int64_t height);
// "b2:ringvwfeerate:" ‖ height, 25 bytes: the fee rate of the ring payload of that canonical block,
// per 4096 units of virtual weight (chain::ring_payload_fee_rate).
common::Bytes ring_vweight_fee_rate_height(std::int64_t height);
// "b2:ringblk:" ‖ block hash, 43 bytes: the block's encoded ring payload (never empty).
common::Bytes ring_block(const hash::Hash& block_hash);
// "b2:ringapplied:" ‖ block hash, 47 bytes: 0x01 once the payload is applied to the native state.
common::Bytes ring_applied(const hash::Hash& block_hash);
// "b2:ringtxi:" ‖ native txid, 43 bytes: where the transaction was mined (block hash, position, height).
common::Bytes ring_tx_index(const hash::Hash& txid);
// "b2:ringreorg:" ‖ native txid, 45 bytes: a transaction parked by a disconnect, fully serialised.
common::Bytes ring_reorg(const hash::Hash& txid);
// "b2:invalid:" ‖ block hash, 43 bytes: 0x01 for a stored block that broke a consensus rule as it
// was attached, or descends from one; kept until a reindex.
common::Bytes invalid_block(const hash::Hash& block_hash);

}  // namespace tarvel::dbkeys
