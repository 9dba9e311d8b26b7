// Blocks: a parsed block re-encodes to exactly its input unless one of its transactions was read in
// witness form without witness data (such a transaction is written again in the legacy form).

#include "fuzz/fuzz.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/protocol/wire/compact_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wire;
  const common::ByteSpan bytes(data, size);
  const auto block = parse_block_v1(bytes);
  if (!block) return 0;

  bool rewritten_in_legacy_form = false;
  std::size_t offset = tarvel::pow::kHeaderSize + compact_size_length(block->txs.size());
  for (const TxV1& tx : block->txs) {
    const auto parsed = parse_tx_v1(bytes.subspan(offset));
    FUZZ_CHECK(parsed && parsed->tx == tx);
    if (bytes[offset + 4] == 0x00 && bytes[offset + 5] == 0x01 && !tx.has_witness()) rewritten_in_legacy_form = true;
    offset += parsed->used;
  }
  FUZZ_CHECK(offset == size);

  const common::Bytes written = block->serialize();
  if (!rewritten_in_legacy_form) FUZZ_CHECK(written == common::Bytes(bytes.begin(), bytes.end()));
  (void)block->weight();
  return 0;
}
