// Transparent transactions: a parsed transaction re-encodes to the bytes it used, except one read
// in witness form without any witness data, which is written again in the legacy form and reads
// back as the same transaction; the size and weight computations agree with the encodings.

#include "fuzz/fuzz.h"
#include "tarvel/protocol/wire/tx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::wire;
  const common::ByteSpan bytes(data, size);
  const auto parsed = parse_tx_v1(bytes);
  if (!parsed) return 0;
  const TxV1& tx = parsed->tx;
  FUZZ_CHECK(parsed->used <= size);

  const common::Bytes written = tx.serialize(true);
  const common::Bytes legacy = tx.serialize(false);
  FUZZ_CHECK(written.size() == tx.serialized_size(true));
  FUZZ_CHECK(legacy.size() == tx.serialized_size(false));
  FUZZ_CHECK(tx.weight() == 3 * legacy.size() + written.size());

  const bool read_in_witness_form = bytes[4] == 0x00 && bytes[5] == 0x01;
  if (read_in_witness_form && !tx.has_witness()) {
    // Without inputs the legacy bytes themselves begin 00 01 and read in the witness form.
    if (!tx.tx_in.empty()) {
      const auto again = parse_tx_v1(written);
      FUZZ_CHECK(again && again->tx == tx && again->used == written.size());
    }
  } else {
    FUZZ_CHECK(written == common::Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(parsed->used)));
  }
  return 0;
}
