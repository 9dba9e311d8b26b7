// Murok-native transactions. Version 3 re-encodes to exactly the bytes it used. The body form may
// end after the fee or after the membership proofs, so its bytes are a prefix of the full form
// written again, and that full form reads back as the same transaction.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::muroknative;
  const common::ByteSpan bytes(data, size);
  const auto parsed = parse_murok_native_tx(bytes);
  if (!parsed) return 0;
  const MurokNativeTxV1& tx = parsed->tx;
  FUZZ_CHECK(parsed->consumed <= size);

  const common::Bytes full = serialize_full(tx);
  FUZZ_CHECK(full.size() == serialized_full_length(tx));
  const auto used = bytes.first(parsed->consumed);
  if (tx.version == kMurokArtifactTxVersion) {
    FUZZ_CHECK(std::equal(full.begin(), full.end(), used.begin(), used.end()));
    FUZZ_CHECK(murok_summary(tx).has_value());
  } else {
    FUZZ_CHECK(full.size() >= used.size() && std::equal(used.begin(), used.end(), full.begin()));
  }
  const auto again = parse_murok_native_tx(full);
  FUZZ_CHECK(again && again->tx == tx && again->consumed == full.size());
  (void)tx_id(tx);
  (void)wtx_id(tx);
  (void)murok_native_hash(tx);
  return 0;
}
