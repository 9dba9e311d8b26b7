// The 197-byte transfer-proof envelope: an accepted envelope re-encodes to exactly its input.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "murokcore/proofs/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murok::proofs::NativeTransferProofEnvelopeV1;
  const auto envelope = NativeTransferProofEnvelopeV1::decode({data, size});
  if (!envelope) return 0;
  const auto again = envelope->encode();
  FUZZ_CHECK(std::equal(again.begin(), again.end(), data, data + size));
  return 0;
}
