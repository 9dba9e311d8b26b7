// Ring payloads as peers send them beside a block. Whatever decodes encodes to a payload that
// decodes to the same transactions with the same commitment; a version-3 element re-encodes to
// exactly its bytes, so an all-v3 payload re-encodes to the input.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "tarvel/state/chain/ring_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::chain;
  const common::ByteSpan bytes(data, size);
  const auto txs = decode_ring_block_payload(bytes);
  if (!txs) return 0;
  FUZZ_CHECK(txs->size() <= kMaxRingPayloadTxs);
  const common::Bytes encoded = encode_ring_block_payload(*txs);
  const auto again = decode_ring_block_payload(encoded);
  FUZZ_CHECK(again && *again == *txs);
  FUZZ_CHECK(ring_payload_commitment_hex(*txs) == ring_payload_commitment_hex_from_raw(encoded));
  const bool all_v3 = std::ranges::all_of(*txs, [](const auto& tx) { return tx.version == 3; });
  if (all_v3) FUZZ_CHECK(std::ranges::equal(encoded, bytes));
  (void)ring_payload_fee_rate(*txs);
  return 0;
}
