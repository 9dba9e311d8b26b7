/*
 * Writes, weighs and parses a block: header, transaction count, then the transactions back to
 * back. Parsing is strict, so bytes left after the last declared transaction are an error.
 */
#include "tarvel/protocol/wire/block.h"

#include <algorithm>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::wire {

common::Bytes BlockV1::serialize() const {
  common::ByteWriter out(512);
  out.bytes(header.serialize());
  write_compact_size(out, txs.size());
  for (const TxV1& tx : txs) tx.serialize_into(out, true);
  return out.take();
}

std::uint32_t BlockV1::weight() const {
  // Header and count weigh four units per byte; with a one-byte count that is 4 * 81 = 324.
  std::uint32_t weight = std::uint32_t(4 * (pow::kHeaderSize + compact_size_length(txs.size())));
  for (const TxV1& tx : txs) weight += tx.weight();
  return weight;
}

common::Result<BlockV1> parse_block_v1(common::ByteSpan bytes) {
  // The extra byte is the shortest possible count; this check also meets the size precondition of
  // HeaderV1::parse.
  if (bytes.size() < pow::kHeaderSize + 1) return common::fail("short block");
  BlockV1 block;
  block.header = pow::HeaderV1::parse(bytes);
  common::ByteReader in(bytes.subspan(pow::kHeaderSize));
  auto count = read_compact_size(in);
  if (!count) return std::unexpected(count.error());
  if (*count > kMaxBlockTxs) return common::fail("too many txs");
  block.txs.reserve(std::size_t(std::min<std::uint64_t>(*count, in.remaining() / kMinTxBytes)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Transactions carry no length prefix here, so the parser gets all remaining bytes and `used`
    // tells where the next one starts.
    auto parsed = parse_tx_v1(in.rest());
    if (!parsed) return std::unexpected(parsed.error());
    (void)in.skip(parsed->used);
    block.txs.push_back(std::move(parsed->tx));
  }
  if (!in.empty()) return common::fail("trailing bytes in block");
  return block;
}

}  // namespace tarvel::wire
