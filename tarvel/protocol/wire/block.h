#pragma once
// BlockV1: the 80-byte header, a varint transaction count, then each transaction in witness form
// where it has witness data.

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/pow/header.h"
#include "tarvel/protocol/wire/tx.h"

namespace tarvel::wire {

inline constexpr std::uint64_t kMaxBlockTxs = 20'000;

struct BlockV1 {
  pow::HeaderV1 header;
  std::vector<TxV1> txs;

  common::Bytes serialize() const;
  // 4 x (80 + count varint length) + the sum of the transactions' weights.
  std::uint32_t weight() const;

  bool operator==(const BlockV1&) const = default;
};

// Errors, first wins: "short block" (under 81 bytes), varint errors of the count, "too many txs"
// (above 20,000, before any transaction is read), a transaction's own error unchanged,
// "trailing bytes in block". Room reserved for the declared count is capped by what the remaining
// bytes can hold.
common::Result<BlockV1> parse_block_v1(common::ByteSpan bytes);

}  // namespace tarvel::wire
