#pragma once
// The block index record: one per stored block, canonical or not, under "b2:bi:" + block hash.
//
// Stored form, exactly 80 bytes (the hash is the key and is not stored in it):
//   prev hash 32 ‖ height i64 LE ‖ bits u32 LE ‖ time u32 LE ‖ cumulative work 32 (u256 big-endian)

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chain {

using hash::Hash;

// Cumulative work as an unsigned 256-bit big-endian number, left-padded with zeros. Being fixed
// width and big-endian, byte-wise comparison (the array's operator<) is numeric comparison.
using CumWork = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kBlockIndexRecordSize = 80;

struct BlockIndex {
  Hash hash{};
  Hash prev{};              // all zero at height 0
  std::int64_t height = 0;  // the parent's height + 1
  std::uint32_t bits = 0;
  std::uint32_t time = 0;   // header time, Unix seconds
  CumWork cum_work{};       // of the chain that ends at this block
  bool operator==(const BlockIndex&) const = default;
};

std::array<std::uint8_t, kBlockIndexRecordSize> encode_bi(const BlockIndex& record);
// The record with `hash` as its hash. Errors: "bad bi length" for any length but 80.
common::Result<BlockIndex> decode_bi(common::ByteSpan bytes, const Hash& hash);

// The cumulative work of a block with `bits` on the parent `prev`: the work of the bits alone for a
// zero `prev`, else the parent record's cumulative work plus it. Errors: "missing prev bi",
// decode_bi's, store errors.
common::Result<CumWork> cum_work_from_prev(const store::DB& db, std::uint32_t bits, const Hash& prev);

// The fee rate recorded for a canonical block: fees × 1024 / vsize, vsize = (weight + 3) / 4 with 0
// counting as 1; integer division toward zero.
std::int64_t block_fee_rate(std::int64_t fees, std::uint32_t weight);

}  // namespace tarvel::chain
