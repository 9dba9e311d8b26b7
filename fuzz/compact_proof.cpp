// The "MKCP" compact-proof container: an accepted container re-encodes to exactly its input, and
// the public-binding check answers for any bytes (the first byte splits preimage from container).

#include "fuzz/fuzz.h"
#include "murokcore/proofs/compact_proof.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace murok::proofs;
  tarvel::fuzz::FuzzInput input(data, size);
  const common::ByteSpan preimage = input.short_part();
  const common::ByteSpan container = input.rest();

  const auto proof = deserialize_compact_proof(container);
  const murok::MurokErrorCode binding = verify_compact_proof_public_binding(preimage, container);
  if (!proof) {
    FUZZ_CHECK(binding == proof.error());
    return 0;
  }
  const auto again = serialize_compact_proof(*proof);
  FUZZ_CHECK(again && *again == common::Bytes(container.begin(), container.end()));
  return 0;
}
