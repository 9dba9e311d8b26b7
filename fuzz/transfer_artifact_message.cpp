// TransferTxArtifact as the library reads it, alone (first byte even) or inside a
// VerifyTransferTxRequest run through the whole verification (first byte odd).
// An accepted artifact holds what the reader promises (header values, counts, digest length, a
// consistent size profile); written again by the library's writer it reads back to the same view
// whenever the rewrite keeps its length (field order and skipped fields aside, the profile counts
// only lengths); an artifact the chain's canonical reader accepts, the library reads too.
// Verification answers its code with the response's valid flag set exactly for MUROK_OK, and a
// request the reader refuses is refused with the reader's code.

#include "fuzz/fuzz.h"
#include "fuzz/transfer_fuzz_support.h"
#include "murokcore/codec/transfer_artifact.h"
#include "murokcore/codec/verify_request.h"
#include "murokcore/ffi/transfer_verification.h"
#include "murokcore/proto_wire/wire.h"
#include "tarvel/protocol/muroknative/artifact_summary.h"

namespace {

using namespace murok;

bool same_view(const codec::TransferTxArtifactView& a, const codec::TransferTxArtifactView& b) {
  return a.header_raw == b.header_raw && a.rings == b.rings && a.linking_tags == b.linking_tags &&
         a.outputs == b.outputs && a.fee_block == b.fee_block && a.compact_proof == b.compact_proof &&
         a.native_proof == b.native_proof && a.extra_public_data == b.extra_public_data &&
         a.action_commitment == b.action_commitment && a.artifact_digest == b.artifact_digest &&
         a.size_profile.has_value() == b.size_profile.has_value() &&
         (!a.size_profile || a.size_profile->raw == b.size_profile->raw);
}

void check_artifact(common::ByteSpan bytes) {
  const Expected<codec::TransferTxArtifactView> view = codec::decode_transfer_tx_artifact(bytes);
  if (tarvel::muroknative::parse_murok_artifact_summary(bytes)) FUZZ_CHECK(view.has_value());
  if (!view) return;
  const codec::ProofHeaderValues& h = view->header;
  FUZZ_CHECK(h.version == 1 && (h.parameter_set == 1 || h.parameter_set == 19) && h.ring_size == 64);
  FUZZ_CHECK(h.input_count == view->rings.size() && h.input_count == view->linking_tags.size());
  FUZZ_CHECK(h.output_count == view->outputs.size());
  FUZZ_CHECK(!view->compact_proof.empty() && view->artifact_digest.size() == 32);
  FUZZ_CHECK(codec::validate_artifact_size_profile(*view, bytes.size()));
  (void)codec::artifact_has_dev_mirror_output(*view);
  (void)codec::artifact_all_outputs_use_ml_kem(*view);

  const common::Bytes rewritten = codec::encode_transfer_tx_artifact(*view);
  if (view->size_profile && rewritten.size() != bytes.size()) return;
  const Expected<codec::TransferTxArtifactView> again = codec::decode_transfer_tx_artifact(rewritten);
  FUZZ_CHECK(again.has_value() && same_view(*again, *view));
}

bool valid_flag(common::ByteSpan response) {
  bool valid = false;
  FUZZ_CHECK(proto_wire::for_each_field(response, [&](const proto_wire::Field& f) {
               if (f.number == 3 && f.wire_type == proto_wire::WireType::kVarint) valid = f.varint != 0;
               return MUROK_OK;
             }) == MUROK_OK);
  return valid;
}

void check_verification(common::ByteSpan bytes) {
  static const ffi::CrsBindingSlot& crs = *[] {
    auto* slot = new ffi::CrsBindingSlot;  // lives for the whole run
    slot->bind(tarvel::fuzz::transfer_crs_binding());
    return slot;
  }();
  const Expected<codec::VerifyTransferTxRequestView> request = codec::decode_verify_transfer_tx_request(bytes);
  const ffi::TransferVerification verdict = ffi::verify_transfer_tx(bytes, crs);
  if (!request) FUZZ_CHECK(verdict.code == request.error());
  FUZZ_CHECK(valid_flag(verdict.response) == (verdict.code == MUROK_OK));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  if (input.u8() % 2 == 0) {
    check_artifact(input.rest());
  } else {
    check_verification(input.rest());
  }
  return 0;
}
