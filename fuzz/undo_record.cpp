// Block undo records: an accepted record re-encodes to one that reads back as the same items, no
// longer than the input (the entries it holds are written in their shortest form).

#include "fuzz/fuzz.h"
#include "tarvel/state/utxo/entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::utxo;
  const auto items = decode_undo(common::ByteSpan(data, size));
  if (!items) return 0;
  const common::Bytes written = encode_undo(*items);
  FUZZ_CHECK(tarvel::fuzz::holds(decode_undo(written), *items));
  FUZZ_CHECK(written.size() <= size);
  return 0;
}
