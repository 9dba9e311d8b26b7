// The Q28 v8 native transfer artifact and its records, read through TransferQ28Cursor. The first
// byte picks what is read: the whole artifact, or one membership statement, membership proof,
// output note or consistency proof. The records are read exactly as written, so an accepted record
// re-encodes to exactly the bytes consumed and decodes again to itself; an accepted artifact
// re-encodes to bytes that decode to the same pair (its range-proof sections may reduce a value on
// reading). A refused input is refused with -1 or -4, or with a range codec's code.

#include <algorithm>

#include "fuzz/fuzz.h"
#include "murokcore/proofs/native/transfer_artifact_q28.h"

namespace {

using namespace murok;
using namespace murok::proofs::native;

void check_refusal(MurokErrorCode code) {
  FUZZ_CHECK(code == MUROK_MP_ERR_INVALID_ARG || code == MUROK_MP_ERR_DOMAIN || code == MUROK_MP_ERR_INVALID_PROOF);
}

// Decodes a record, then checks the properties above with `encode` (buffer, record).
template <typename Decode, typename Encode>
void check_record(common::ByteSpan bytes, Decode decode, Encode encode) {
  TransferQ28Cursor cursor(bytes);
  const auto record = decode(cursor);
  if (!record) return check_refusal(record.error());
  common::Bytes again;
  encode(again, *record);
  FUZZ_CHECK(again.size() == cursor.position());
  FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
  TransferQ28Cursor second(again);
  FUZZ_CHECK(tarvel::fuzz::holds(decode(second), *record));
}

template <typename Append>
auto infallible(Append append) {
  return [append](common::Bytes& out, const auto& record) { append(out, record); };
}
template <typename Append>
auto checked(Append append) {
  return [append](common::Bytes& out, const auto& record) { FUZZ_CHECK(append(out, record) == MUROK_OK); };
}

void check_artifact(common::ByteSpan bytes) {
  const Expected<NativeTransferArtifactV6> artifact = decode_native_transfer_artifact_q28_v8(bytes);
  if (!artifact) return check_refusal(artifact.error());
  const Expected<common::Bytes> again = encode_native_transfer_artifact_q28_v8(artifact->public_inputs, artifact->proof);
  FUZZ_CHECK(again.has_value());
  const Expected<NativeTransferArtifactV6> second = decode_native_transfer_artifact_q28_v8(*again);
  FUZZ_CHECK(second.has_value() && second->public_inputs == artifact->public_inputs &&
             second->proof == artifact->proof);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvel::fuzz::FuzzInput input(data, size);
  const std::uint8_t selector = input.u8();
  const common::ByteSpan bytes = input.rest();
  switch (selector % 5) {
    case 0: check_artifact(bytes); break;
    case 1: check_record(bytes, decode_membership_public_q28_v8, checked(append_membership_public_q28_v8)); break;
    case 2: check_record(bytes, decode_membership_proof_q28_v8, checked(append_membership_proof_q28_v8)); break;
    case 3: check_record(bytes, decode_output_note_q28_v8, infallible(append_output_note_q28_v8)); break;
    case 4:
      check_record(bytes, decode_output_note_consistency_q28_v8, infallible(append_output_note_consistency_q28_v8));
      break;
  }
  return 0;
}
