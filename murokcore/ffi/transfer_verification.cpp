#include "murokcore/ffi/transfer_verification.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "murokcore/codec/note_message.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/codec/transfer_responses.h"
#include "murokcore/codec/verify_request.h"
#include "murokcore/ffi/crs_binding.h"
#include "murokcore/proofs/compact_proof.h"
#include "murokcore/proofs/native/transfer_artifact_q28.h"
#include "murokcore/proofs/native/transfer_verifier.h"

namespace murok::ffi {
namespace {

using codec::TransferTxArtifactView;
using proofs::native::NativeTransferPublicInputsV6;

// Status, text and code of every refusal, in the order of the checks. Verification writes status
// 13 with the policy codes -13 and with the digest's -2, and 53 for notes that are not ML-KEM.
struct Refusal {
  std::uint32_t status;
  std::string_view text;
  MurokErrorCode code;
};
constexpr Refusal kNetworkMismatch{MUROK_STATUS_DOMAIN, "network_id mismatch", MUROK_MP_ERR_DOMAIN};
constexpr Refusal kParameterSetMismatch{MUROK_STATUS_DOMAIN, "parameter_set mismatch", MUROK_MP_ERR_DOMAIN};
constexpr Refusal kCrsIdMismatch{MUROK_STATUS_DOMAIN, "CRS id mismatch", MUROK_MP_ERR_DOMAIN};
constexpr Refusal kUnsupportedProofSystem{MUROK_STATUS_DOMAIN, "unsupported proof system", MUROK_MP_ERR_DOMAIN};
constexpr Refusal kBindingMismatch{MUROK_STATUS_DOMAIN, "loaded CRS binding mismatch or missing required CRS context",
                                   MUROK_MP_ERR_DOMAIN};
constexpr Refusal kDevMirrorProof{MUROK_STATUS_DOMAIN, "pqprod rejects DEV_MIRROR proof-system artifacts",
                                  MUROK_MP_ERR_SECURITY_POLICY};
constexpr Refusal kDevMirrorNote{MUROK_STATUS_DOMAIN, "pqprod rejects NOTE_ENCRYPTION_DEV_MIRROR outputs",
                                 MUROK_MP_ERR_SECURITY_POLICY};
constexpr Refusal kNotMlKemNotes{MUROK_STATUS_PRODUCTION_NOTES_REQUIRED,
                                 "pqprod requires ML-KEM-768 + AEAD encrypted output notes", MUROK_MP_ERR_SECURITY_POLICY};
constexpr Refusal kBindingPayloadMissing{
    MUROK_STATUS_DOMAIN, "pqprod requires extra_public_data to bind CRS and original backend policy hashes",
    MUROK_MP_ERR_SECURITY_POLICY};
constexpr Refusal kDigestMismatch{MUROK_STATUS_DOMAIN, "artifact digest mismatch", MUROK_MP_ERR_INVALID_PROOF};
constexpr std::string_view kDecodeText = "failed to decode or validate VerifyTransferTxRequest";
constexpr std::string_view kNativeText = "native transfer proof verification failed";
constexpr std::string_view kValidText = "artifact is valid under the wired Murok-native transfer verifier";

constexpr std::size_t kActionCommitmentBytes = 32;

TransferVerification refuse(const Refusal& r) {
  return {r.code, codec::encode_verify_transfer_response(r.status, r.text, false)};
}
TransferVerification refuse_with_code(MurokErrorCode code, std::string_view text) {
  return refuse({codec::status_for_low_level_error(code), text, code});
}

// The header against a copy of the bound CRS.
bool matches_binding(const codec::ProofHeaderValues& header, const std::optional<CrsBinding>& binding) {
  if (!binding || !header.crs_id) return false;
  if (binding->network_id != 0 && binding->network_id != header.network_id) return false;
  if (binding->parameter_set != 0 && binding->parameter_set != header.parameter_set) return false;
  return binding->crs_id == *header.crs_id;
}

// The production note policy over the notes' schemes; a scheme that cannot be read refuses with its
// code.
std::optional<TransferVerification> check_note_policy(const TransferTxArtifactView& artifact) {
  Expected<bool> mirror = codec::artifact_has_dev_mirror_output(artifact);
  if (!mirror) return refuse_with_code(mirror.error(), kDevMirrorNote.text);
  if (*mirror) return refuse(kDevMirrorNote);
  Expected<bool> ml_kem = codec::artifact_all_outputs_use_ml_kem(artifact);
  if (!ml_kem) return refuse_with_code(ml_kem.error(), kNotMlKemNotes.text);
  if (!*ml_kem) return refuse(kNotMlKemNotes);
  return std::nullopt;
}

bool same_bytes(common::ByteSpan a, common::ByteSpan b) { return std::ranges::equal(a, b); }

// What the calling thread's verifications read, in place: the request with the artifact's fields and
// the decoded native proof. Their megabytes are written once, where the checks read them, and the
// space they take serves the thread's next verification instead of being allocated, faulted in and
// zero-filled again (which, under an allocator's defaults, costs more than the checks that read
// it). Public data; it stays until the thread ends.
struct ThreadRecords {
  codec::VerifyTransferTxRequestView request;
  proofs::native::NativeTransferArtifactV6 native;
};
ThreadRecords& thread_records() {
  thread_local ThreadRecords records;
  return records;
}

// The native check's statement agrees with the header and the notes.
bool statement_matches_header(const NativeTransferPublicInputsV6& pub, const TransferTxArtifactView& artifact) {
  const codec::ProofHeaderValues& h = artifact.header;
  return pub.network_id == h.network_id && pub.statement_word == h.statement_word && pub.fee == h.fee &&
         pub.range_public.n_in == h.input_count && pub.range_public.n_out == h.output_count &&
         pub.output_commitments.size() == artifact.outputs.size() &&
         pub.output_notes.size() == artifact.outputs.size();
}

// The native check's last step: every note as the generator writes it from the statement.
MurokErrorCode check_notes_rebuild(const NativeTransferPublicInputsV6& pub, const TransferTxArtifactView& artifact) {
  for (std::size_t i = 0; i < artifact.outputs.size(); ++i) {
    Expected<common::Bytes> commitment = codec::encode_commitment_from_polyvec2(pub.output_commitments[i]);
    if (!commitment) return commitment.error();
    const proofs::EncryptedNoteEnvelope& envelope = pub.output_notes[i];
    const common::Bytes note =
        envelope.version == proofs::kNoteEnvelopeVersion
            ? codec::encode_encrypted_output_note_ml_kem(pub.asset_id, *commitment, envelope.kem_ciphertext,
                                                         envelope.aead_ciphertext, envelope.context)
            : codec::encode_encrypted_output_note_dev_mirror(pub.asset_id, *commitment, envelope.context);
    if (note != artifact.outputs[i]) return MUROK_MP_ERR_INVALID_PROOF;
  }
  return MUROK_OK;
}

}  // namespace

MurokErrorCode verify_native_wire_against_artifact(const TransferTxArtifactView& artifact,
                                                   const proofs::PreimagePieces& preimage) {
  if (artifact.native_proof.empty()) return MUROK_MP_ERR_INVALID_PROOF;
  if (MurokErrorCode rc = proofs::verify_compact_proof_public_binding(preimage, artifact.compact_proof); rc != MUROK_OK) {
    return rc;
  }
  // The reader checks the "MKNTRV6Q28V8" tag first and that nothing follows the two closing digests.
  proofs::native::NativeTransferArtifactV6& native = thread_records().native;
  if (MurokErrorCode rc = proofs::native::read_native_transfer_artifact_q28_v8(artifact.native_proof, native);
      rc != MUROK_OK) {
    return rc;
  }
  const NativeTransferPublicInputsV6& pub = native.public_inputs;
  if (artifact.rings.size() != 1 || artifact.linking_tags.size() != 1) return MUROK_MP_ERR_INVALID_PROOF;
  Expected<std::vector<lattice::PolyVec<2>>> leaves = codec::decode_ring_commitment_set_for_native(artifact.rings[0]);
  if (!leaves) return leaves.error();
  if (leaves->size() != proofs::native::kRingSize) return MUROK_MP_ERR_DOMAIN;
  const proofs::native::Ring ring(leaves->data(), proofs::native::kRingSize);
  // The verifier also recomputes the ring root from these leaves and holds it to the statement's.
  if (MurokErrorCode rc = proofs::native::verify_native_transfer_proof_v6_with_ring(
          pub, native.proof, ring, proofs::native::kMembershipBoundParams);
      rc != MUROK_OK) {
    return rc;
  }

  if (!statement_matches_header(pub, artifact)) return MUROK_MP_ERR_INVALID_PROOF;
  if (!same_bytes(artifact.extra_public_data, pub.extra_public_data)) return MUROK_MP_ERR_INVALID_PROOF;
  if (artifact.header.asset_id &&
      (*artifact.header.asset_id != pub.asset_id || *artifact.header.asset_id != pub.range_public.asset_id)) {
    return MUROK_MP_ERR_INVALID_PROOF;
  }
  if (artifact.action_commitment.size() != kActionCommitmentBytes ||
      !same_bytes(artifact.action_commitment, pub.action_commitment)) {
    return MUROK_MP_ERR_INVALID_PROOF;
  }
  Expected<common::Bytes> linking_tag = codec::encode_commitment_from_polyvec2(pub.membership_public.linking_tag);
  if (!linking_tag) return linking_tag.error();
  if (*linking_tag != artifact.linking_tags[0]) return MUROK_MP_ERR_INVALID_PROOF;
  return check_notes_rebuild(pub, artifact);
}

TransferVerification verify_transfer_tx(common::ByteSpan request_bytes, const CrsBindingSlot& crs) {
  codec::VerifyTransferTxRequestView& request = thread_records().request;
  if (MurokErrorCode rc = codec::read_verify_transfer_tx_request(request_bytes, request); rc != MUROK_OK)
    return refuse_with_code(rc, kDecodeText);
  const TransferTxArtifactView& artifact = request.artifact;
  const codec::ProofHeaderValues& header = artifact.header;
  if (request.network_id != 0 && request.network_id != header.network_id) return refuse(kNetworkMismatch);
  if (request.parameter_set != 0 && request.parameter_set != header.parameter_set) {
    return refuse(kParameterSetMismatch);
  }
  if (request.crs_id && request.crs_id != header.crs_id) return refuse(kCrsIdMismatch);
  if (header.proof_system != codec::kProofSystemNative && header.proof_system != codec::kProofSystemDevMirror) {
    return refuse(kUnsupportedProofSystem);
  }
  // One copy of the binding serves the CRS check and the payload check.
  const std::optional<CrsBinding> binding = crs.bound();
  if (!matches_binding(header, binding)) return refuse(kBindingMismatch);
  if (header.proof_system == codec::kProofSystemDevMirror) return refuse(kDevMirrorProof);
  if (auto refused = check_note_policy(artifact)) return std::move(*refused);
  if (!holds_binding_payload(artifact.extra_public_data, pqprod_binding_payload(*binding))) {
    return refuse(kBindingPayloadMissing);
  }

  // Hashed where the artifact's fields lie: the preimage holds the native proof, megabytes.
  const proofs::PreimagePieces preimage = codec::public_preimage_pieces(artifact);
  if (MurokErrorCode rc = verify_native_wire_against_artifact(artifact, preimage); rc != MUROK_OK) {
    return refuse_with_code(rc, kNativeText);
  }
  if (proofs::verify_artifact_digest(preimage, artifact.compact_proof, artifact.artifact_digest) != MUROK_OK) {
    return refuse(kDigestMismatch);
  }
  return {MUROK_OK, codec::encode_verify_transfer_response(MUROK_STATUS_OK, kValidText, true)};
}

}  // namespace murok::ffi
