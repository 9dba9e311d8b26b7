// The artifact reader accepts only the canonical artifact: an accepted one is exactly its public
// preimage followed by the compact proof and the digest, its size profile checks out, and the
// verification request can be built from it; wrapped into a version-3 transaction (as a wallet and
// murok-wraptx do), it reads back as that transaction.

#include "fuzz/fuzz.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/muroknative/proto.h"
#include "tarvel/protocol/muroknative/verify_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::muroknative;
  const common::ByteSpan artifact(data, size);
  const auto summary = parse_murok_artifact_summary(artifact);
  if (!summary) return 0;

  common::ByteWriter again;
  again.bytes(build_murok_artifact_public_preimage(*summary));
  write_proto_bytes_field(again, kArtifactCompactProof, summary->compact_proof);
  write_proto_bytes_field(again, kArtifactDigest, summary->artifact_digest);
  FUZZ_CHECK(again.view() == common::Bytes(artifact.begin(), artifact.end()));
  FUZZ_CHECK(validate_murok_artifact_size_profile(size, *summary).has_value());
  FUZZ_CHECK(summary->nullifiers.size() == summary->input_count && summary->outputs.size() == summary->output_count);

  (void)murok_artifact_public_input_hash(*summary);
  const common::Bytes request = build_murok_verify_transfer_request(artifact, {}, *summary);
  FUZZ_CHECK(request.size() > size);

  const MurokNativeTxV1 wrapped = wrap_murok_artifact(common::Bytes(artifact.begin(), artifact.end()), *summary, 7);
  const auto read_back = parse_murok_native_tx(serialize_full(wrapped));
  FUZZ_CHECK(read_back && read_back->tx == wrapped);
  return 0;
}
