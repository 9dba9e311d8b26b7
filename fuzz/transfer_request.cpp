// TransferProofGenRequest, what a wallet sends to have a transfer built. An accepted request passes
// validate_shape again, its lists agree with each other and its note memos keep their limit; a
// carry witness that the amounts yield satisfies the limb equations; the generation pipeline, run
// with no CRS bound, never builds:
// it fails with the decoder's own code for a refused request, and answers a StatusMessage whose
// status is its code's.

#include "fuzz/fuzz.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/codec/transfer_request.h"
#include "murokcore/ffi/transfer_generation.h"
#include "murokcore/proto_wire/wire.h"

namespace {

using namespace murok;

void check_accepted(const codec::TransferProofRequestView& view) {
  FUZZ_CHECK(codec::validate_shape(view) == MUROK_OK);
  FUZZ_CHECK(view.input_amounts.size() == view.inputs.size());
  FUZZ_CHECK(view.output_amounts.size() == view.outputs.size());
  FUZZ_CHECK(view.note_memos.size() == view.outputs.size());
  for (const auto& memo : view.note_memos) FUZZ_CHECK(memo.size() <= codec::kMaxNoteMemoBytes);
  std::uint64_t keyed = 0;
  for (const auto& output : view.outputs) {
    if (!output.recipient_key) continue;
    FUZZ_CHECK(output.recipient_key->size() == codec::kRecipientKeyBytes);
    ++keyed;
  }
  FUZZ_CHECK(keyed == view.outputs_with_key);
  const MurokErrorCode shape = codec::validate_transfer_request_shape_v12(view);
  FUZZ_CHECK(shape == MUROK_OK || shape == MUROK_MP_ERR_INVALID_ARG || shape == MUROK_MP_ERR_DOMAIN);
  if (codec::verify_total_conservation(view)) (void)codec::verify_per_asset_conservation(view);
  if (view.input_amounts.size() == 1 && view.output_amounts.size() == 2) {
    const auto witness = codec::build_carry_witness_1in_2out(view.input_amounts[0], view.output_amounts[0],
                                                             view.output_amounts[1], view.effective_fee());
    if (witness) FUZZ_CHECK(proofs::native::verify_limb_conservation_1in_2out_fee(*witness) == MUROK_OK);
  }
}

std::uint64_t status_of(common::ByteSpan status_message) {
  std::uint64_t status = 0;
  FUZZ_CHECK(proto_wire::for_each_field(status_message, [&](const proto_wire::Field& f) {
               if (f.number == 1 && f.wire_type == proto_wire::WireType::kVarint) status = f.varint;
               return MUROK_OK;
             }) == MUROK_OK);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const common::ByteSpan bytes(data, size);
  const Expected<codec::TransferProofRequestView> view = codec::decode_transfer_proof_request(bytes);
  if (view) check_accepted(*view);

  static const ffi::CrsBindingSlot no_crs;
  const ffi::TransferPipelineResult result = ffi::execute_transfer_scaffold(bytes, no_crs);
  FUZZ_CHECK(result.state == ffi::PipelineState::kFailed && result.code != MUROK_OK);
  if (!view) FUZZ_CHECK(result.code == view.error());
  FUZZ_CHECK(status_of(result.response) == codec::status_for_low_level_error(result.code));
  return 0;
}
