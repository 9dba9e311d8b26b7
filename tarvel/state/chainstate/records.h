#pragma once
// Stored forms of the Murok-native output set and its undo records (integers as noted per field).
//
// Output (value of "b2:out:" keys):
//   one-time key 32 ‖ commitment 32 ‖ encrypted note as varbytes (at most 1 MiB)
// OutMeta (value of "b2:outmeta:" keys), exactly 39 bytes:
//   height u32 LE ‖ creating txid 32 ‖ vout u16 LE ‖ spent u8 (written 0 or 1; only 1 reads as spent)
// NativeUndoRecord (value of "b2:undo21:" keys):
//   version 0x21 ‖ output count before u64 BE ‖
//   created count varint ‖ gidx u64 BE each ‖ key-image count varint ‖ 32 bytes each ‖
//   spent count varint ‖ (gidx u64 BE ‖ previous spent flag u8) each
// Each count is at most 1,048,576.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"

namespace tarvel::chainstate {

using muroknative::Hash32;
using muroknative::TxOutMurokNative;

inline constexpr std::size_t kOutMetaSize = 39;
inline constexpr std::uint64_t kMaxStoredNoteBytes = 1'048'576;
inline constexpr std::uint8_t kNativeUndoVersion = 0x21;
inline constexpr std::uint64_t kMaxUndoListEntries = 1'048'576;

struct OutMeta {
  std::uint32_t height = 0;  // of the block that created the output
  Hash32 txid{};             // of the creating transaction
  std::uint16_t vout = 0;    // the output's position in that transaction
  bool spent = false;
  bool operator==(const OutMeta&) const = default;
};

struct SpentDelta {
  std::uint64_t gidx = 0;
  bool prev_spent = false;  // the flag before the block changed it
  bool operator==(const SpentDelta&) const = default;
};

// What a connected block changed, so that it can be taken back.
struct NativeUndoRecord {
  std::uint64_t out_count_before = 0;
  std::vector<std::uint64_t> created;  // gidx the block created, in creation order
  std::vector<Hash32> key_images;      // key images the block recorded
  std::vector<SpentDelta> spent_deltas;
  bool operator==(const NativeUndoRecord&) const = default;
};

// A gidx or an output count as stored: u64 big-endian ("b2:outcount", "b2:outc:" entries).
common::Bytes encode_gidx(std::uint64_t gidx);

common::Bytes encode_native_output(const TxOutMurokNative& out);
// Errors: "short output" (under 64 bytes), the varbytes reader's errors for the note, "trailing
// output bytes".
common::Result<TxOutMurokNative> decode_native_output(common::ByteSpan bytes);

common::Bytes encode_out_meta(const OutMeta& meta);
// Errors: "bad outmeta size" for any length but 39.
common::Result<OutMeta> decode_out_meta(common::ByteSpan bytes);

// REQUIRES: each list holds at most 1,048,576 entries (a block holds far fewer).
common::Bytes encode_undo_v21(const NativeUndoRecord& record);
// Errors: "short undo" (under 9 bytes), "bad undo version", the varint reader's errors, "undo too
// large" (a count above 1,048,576), "short undo created", "short undo ki", "short undo spent" (a
// list running past the end), "trailing undo bytes". A list is allocated only once the bytes it
// needs are known to be present.
common::Result<NativeUndoRecord> decode_undo_v21(common::ByteSpan bytes);

}  // namespace tarvel::chainstate
