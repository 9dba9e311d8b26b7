/*
 * Turns the bytes of one transfer request into a finished artifact, or into a status message for
 * the first check that refuses it. execute_transfer_scaffold drives the run: it decodes, checks
 * amounts and policy, and only then starts the costly build, which confirms the spent ring member,
 * seals the outputs and hands their commitments and envelopes to the prover. The order carries
 * meaning, because the build reads seeds and recipient keys whose presence and size the preflight
 * has checked. The results gather in one record per thread, which the finalizer completes by
 * measuring it again until the size profile inside it describes the record itself.
 */
#include "murokcore/ffi/transfer_generation.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "murokcore/codec/note_message.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/codec/transfer_responses.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/compact_proof.h"
#include "murokcore/proofs/digest_builder.h"
#include "murokcore/proofs/native/limb_conservation.h"
#include "murokcore/proofs/native/membership_leaf.h"
#include "murokcore/proofs/native/transfer_artifact_q28.h"
#include "murokcore/proofs/native/transfer_prover.h"
#include "murokcore/proofs/note_encryption.h"

namespace murok::ffi {
namespace {

using codec::TransferProofRequestView;
using lattice::PolyVec;
using proofs::Digest;

// These texts tell stages apart where the code cannot: MUROK_MP_ERR_DOMAIN, for example, can come
// from the decoder, the proof system check, the preflight or the build. The export tests compare
// the decode text byte for byte.
constexpr std::string_view kDecodeText = "failed to decode or validate TransferProofGenRequest";
constexpr std::string_view kConservationText =
    "amount conservation failed: per-asset inputs must equal outputs plus FeeBlock/fee";
constexpr std::string_view kCarryWitnessText = "3-limb carry witness construction failed";
constexpr std::string_view kCarryEquationsText = "3-limb carry equations failed";
constexpr std::string_view kProofSystemText = "unsupported Murok lattice proof system";
constexpr std::string_view kPreflightText = "original pqprod policy rejected the transfer request";
constexpr std::string_view kBuildText = "failed to build original Murok pqprod native-lattice artifact";
constexpr std::string_view kGeneratedText = "native v6 transfer artifact generated";

// The label is hashed into the commitment of every action id that is not 32 bytes long, so
// changing it changes those commitments. The assertion below pins its length only, not its
// spelling.
constexpr std::string_view kActionCommitmentLabel = "Murok-FFI-NativeTransfer-ActionCommitment32-v1";
static_assert(kActionCommitmentLabel.size() == 46);

constexpr std::size_t kRingMembers = proofs::native::kRingSize;
constexpr std::size_t kSeedBytes = 32;
// Two seeds lie back to back in the witness bytes: 0 to 31 the same-witness seed, 32 to 63 the
// masking seed. Bytes past 64 are accepted and not read here.
constexpr std::size_t kWitnessSeedBytes = 2 * kSeedBytes;
constexpr std::size_t kDigestBytes = 32;
constexpr int kFinalizerPasses = 8;

// The single place where a failed result is made, so the code and the status inside the message
// always come from the same value.
TransferPipelineResult failed(MurokErrorCode code, std::string_view text) {
  return {PipelineState::kFailed, code, codec::encode_status_message_pb(codec::status_for_low_level_error(code), text)};
}

// Step 2 of transfer_generation.h: totals, then per asset, then (for one input and two outputs) the limb equations.
std::optional<TransferPipelineResult> check_conservation(const TransferProofRequestView& request) {
  if (!codec::verify_total_conservation(request) || !codec::verify_per_asset_conservation(request)) {
    return failed(MUROK_MP_ERR_INVALID_PROOF, kConservationText);
  }
  // Other shapes pass on the two sums above alone. For an input of 100, outputs of 60 and 35 and a
  // fee of 5, the sum 60 + 35 + 5 = 100 holds and the same four amounts then go through the carry
  // witness.
  if (request.input_amounts.size() != 1 || request.output_amounts.size() != 2) return std::nullopt;
  const auto witness = codec::build_carry_witness_1in_2out(request.input_amounts[0], request.output_amounts[0],
                                                           request.output_amounts[1], request.effective_fee());
  if (!witness) return failed(MUROK_MP_ERR_INVALID_PROOF, kCarryWitnessText);
  if (MurokErrorCode rc = proofs::native::verify_limb_conservation_1in_2out_fee(*witness); rc != MUROK_OK) {
    return failed(rc, kCarryEquationsText);
  }
  return std::nullopt;
}

// The spend secret as a vector, wiped by the caller; its decoder's code when it is no vector of two.
Expected<PolyVec<2>> decode_spend_secret(const proofs::TransferInputRecord& input) {
  return codec::decode_encoded_polyvec2_to_core(input.spend_secret);
}

MurokErrorCode check_input_for_production(const proofs::TransferInputRecord& input,
                                          const codec::RingCommitmentSetView& ring) {
  if (ring.members.size() != kRingMembers) return MUROK_MP_ERR_DOMAIN;
  // A missing index is a policy refusal, while one outside the ring is a domain error. The
  // presence test has to come first, since the next line dereferences the optional.
  if (!input.real_index) return MUROK_MP_ERR_SECURITY_POLICY;
  if (*input.real_index >= ring.members.size()) return MUROK_MP_ERR_DOMAIN;
  return MUROK_OK;
}

MurokErrorCode check_spend_witness_for_production(const proofs::TransferInputRecord& input) {
  if (input.spend_secret.empty()) return MUROK_MP_ERR_SECURITY_POLICY;
  Expected<PolyVec<2>> secret = decode_spend_secret(input);
  // The decoder's own code is dropped here: a secret that cannot be read counts as one that was
  // not supplied, and both answer the policy code.
  if (!secret) return MUROK_MP_ERR_SECURITY_POLICY;
  // Declared directly after the decode succeeds, so the secret is wiped on each of the returns
  // below.
  const common::ZeroOnExit wipe(*secret);
  if (!lattice::validate_polyvec_coeff_domain(*secret)) return MUROK_MP_ERR_DOMAIN;
  if (input.witness_seeds.size() < kWitnessSeedBytes) return MUROK_MP_ERR_SECURITY_POLICY;
  return MUROK_OK;
}

// Does no bounds check: the caller must know that `bytes` holds at least offset + N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> first_bytes(common::ByteSpan bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out;
  std::copy_n(bytes.begin() + offset, N, out.begin());
  return out;
}

// The sealed notes of every output, and their encoded messages.
struct SealedOutputs {
  std::vector<PolyVec<2>> commitments;
  std::vector<proofs::EncryptedNoteEnvelope> envelopes;
  std::vector<common::Bytes> notes;
};

// Holds references and a view, not copies, so the action commitment, the asset id and the extra
// data must outlive the seal_outputs call that uses it.
struct NoteBinding {
  std::uint32_t network_id;
  std::uint64_t statement_word;
  const Digest& action_commitment;
  const proofs::AssetId& asset_id;
  common::ByteSpan extra_public_data;
};

// The payload's second string: the extra public data followed by the output's note memo. Only the
// sealed plaintext carries the memo; the context, the proof's payload digest and every public field
// are defined over the extra public data alone.
common::WipedBytes extra_data_and_memo(common::ByteSpan extra_public_data, common::ByteSpan note_memo) {
  common::WipedBytes second;
  // Reserving the full size first keeps the two inserts from reallocating, so the memo is written
  // into one buffer only. With 40 bytes of extra data and a 10-byte memo, the result is 50 bytes
  // with the memo at offset 40.
  second.reserve(extra_public_data.size() + note_memo.size());
  second.insert(second.end(), extra_public_data.begin(), extra_public_data.end());
  second.insert(second.end(), note_memo.begin(), note_memo.end());
  return second;
}

// Seals the outputs in request order and stops at the first failure, dropping the notes already
// sealed. Each recipient key is dereferenced without a test, which relies on the preflight having
// refused outputs without one.
Expected<SealedOutputs> seal_outputs(const TransferProofRequestView& request, const NoteBinding& b,
                                     common::RandomSource& random) {
  SealedOutputs sealed;
  for (std::uint64_t l = 0; l < request.outputs.size(); ++l) {
    const proofs::TransferOutputRecord& output = request.outputs[l];
    Expected<PolyVec<2>> commitment = codec::decode_encoded_polyvec2_to_core(output.destination_bytes);
    if (!commitment) return std::unexpected(commitment.error());
    const auto image = lattice::image_array(*commitment);
    // The output's index l and its commitment image are part of the context, so two outputs with
    // the same amount and recipient still get a context built from different inputs, and a note is
    // tied to its position.
    const Digest context = proofs::build_note_encryption_context(b.network_id, b.statement_word, l, b.asset_id,
                                                                  b.action_commitment, image, b.extra_public_data);
    // The request may carry fewer memos than outputs. With one memo and two outputs, output 1 gets
    // an empty memo and its payload holds the extra data alone.
    const common::ByteSpan note_memo =
        l < request.note_memos.size() ? common::ByteSpan(request.note_memos[l]) : common::ByteSpan();
    const common::WipedBytes payload = proofs::build_canonical_note_payload(
        b.asset_id, output.amount, image, extra_data_and_memo(b.extra_public_data, note_memo));
    Expected<proofs::EncryptedNoteEnvelope> envelope =
        proofs::encrypt_note_ml_kem_768_aead_v1(*output.recipient_key, payload, context, random);
    if (!envelope) return std::unexpected(envelope.error());
    Expected<common::Bytes> commitment_message = codec::encode_commitment_from_polyvec2(*commitment);
    if (!commitment_message) return std::unexpected(commitment_message.error());
    // The message is encoded from the envelope's fields before the envelope is moved into
    // `envelopes` below; swapping the two steps would encode moved-from strings.
    sealed.notes.push_back(codec::encode_encrypted_output_note_ml_kem(
        b.asset_id, *commitment_message, envelope->kem_ciphertext, envelope->aead_ciphertext, envelope->context));
    sealed.commitments.push_back(*commitment);
    sealed.envelopes.push_back(std::move(*envelope));
  }
  return sealed;
}

// The artifact record each thread keeps between generations. Every field is written anew for each
// artifact, and the byte strings keep their space, so the next generation writes its megabytes of
// native proof into memory already touched instead of memory the allocator may have handed back to
// the system meanwhile. It holds public data only.
codec::TransferTxArtifactView& thread_artifact() {
  thread_local codec::TransferTxArtifactView artifact;
  return artifact;
}

}  // namespace

common::Bytes extended_extra_data(common::ByteSpan extra_public_data, const PqprodBindingPayload& payload) {
  common::Bytes extra(extra_public_data.begin(), extra_public_data.end());
  // The test makes the function idempotent: extra data that already went through it holds the
  // payload and comes back unchanged, instead of growing by one payload each time.
  if (!holds_binding_payload(extra, payload)) extra.insert(extra.end(), payload.begin(), payload.end());
  return extra;
}

Digest transfer_action_commitment(common::ByteSpan action_id, common::ByteSpan request_bytes) {
  Digest commitment;
  // With a 32-byte id the request bytes play no part, so two different requests under the same id
  // share one commitment.
  if (action_id.size() == commitment.size()) {
    std::ranges::copy(action_id, commitment.begin());
    return commitment;
  }
  // Each part is preceded by its length, which keeps the border between them in the hash: id "ab"
  // with request "c" and id "a" with request "bc" give different input, though the joined bytes
  // are the same.
  return proofs::DigestBuilder(kActionCommitmentLabel).prefixed(action_id).prefixed(request_bytes).finalize();
}

MurokErrorCode pqprod_transfer_request_preflight(const TransferProofRequestView& request,
                                                 const std::optional<CrsBinding>& binding) {
  // Everything after this line reads the binding, so its absence is refused first. A request for
  // the mirror proof system therefore answers the domain code, not the policy code, while no CRS
  // is bound.
  if (!binding) return MUROK_MP_ERR_DOMAIN;
  // Zero means that the request leaves the network or the parameter set open, and it is accepted.
  // The CRS id has no such default: a request without one is refused.
  if (request.network_id != 0 && request.network_id != binding->network_id) return MUROK_MP_ERR_DOMAIN;
  const bool parameter_set_ok = request.parameter_set == 0 || request.parameter_set == binding->parameter_set;
  if (!parameter_set_ok || !request.crs_id || *request.crs_id != binding->crs_id) return MUROK_MP_ERR_DOMAIN;
  if (request.proof_system == codec::kProofSystemDevMirror) return MUROK_MP_ERR_SECURITY_POLICY;
  if (request.input_amounts.empty() || request.outputs.empty()) return MUROK_MP_ERR_INVALID_ARG;
  if (request.rings.size() != request.inputs.size()) return MUROK_MP_ERR_SECURITY_POLICY;
  // Rings and indices of all inputs are checked before any spend secret is decoded. If input 0
  // lacks its secret and input 1 has a ring of 63 members, the answer is the domain code for the
  // ring.
  for (std::size_t i = 0; i < request.inputs.size(); ++i) {
    if (MurokErrorCode rc = check_input_for_production(request.inputs[i], request.rings[i]); rc != MUROK_OK) return rc;
  }
  for (const proofs::TransferInputRecord& input : request.inputs) {
    if (MurokErrorCode rc = check_spend_witness_for_production(input); rc != MUROK_OK) return rc;
  }
  if (!request.require_ml_kem_notes) return MUROK_MP_ERR_SECURITY_POLICY;
  for (const proofs::TransferOutputRecord& output : request.outputs) {
    if (!output.recipient_key) return MUROK_MP_ERR_INVALID_ARG;
    if (output.recipient_key->size() != codec::kRecipientKeyBytes) return MUROK_MP_ERR_DOMAIN;
  }
  // The header names the fee asset and the proof and notes the spent note's asset: an artifact whose
  // two differ never verifies, so it is not built.
  if (request.fee_asset() != request.inputs.front().asset_id) return MUROK_MP_ERR_DOMAIN;
  return MUROK_OK;
}

// Requires a request that passed pqprod_transfer_request_preflight. `response` is written only by
// the last step, so each failing return leaves it as it was.
MurokErrorCode build_transfer_artifact_native(const TransferProofRequestView& request, common::ByteSpan request_bytes,
                                              const PqprodBindingPayload& binding_payload, common::RandomSource& random,
                                              common::Bytes& response) {
  // The code below reads only the first input, ring and input amount, so the shape has to be
  // settled before any front() call.
  if (MurokErrorCode rc = codec::validate_transfer_request_shape_v12(request); rc != MUROK_OK) {
    return rc;
  }
  const proofs::TransferInputRecord& input = request.inputs.front();
  // Notes, proof and artifact must all cover this same extended string. It is therefore built
  // once, lent to the sealer and the prover, and moved into the artifact only after both have
  // finished.
  common::Bytes extra = extended_extra_data(request.extra_public_data, binding_payload);
  const proofs::AssetId& asset = input.asset_id;
  const Digest action = transfer_action_commitment(request.action_id, request_bytes);
  // Both reads rest on the preflight's minimum of 64 witness-seed bytes; this function does not
  // check the length again.
  lattice::Seed same_witness_seed = first_bytes<kSeedBytes>(input.witness_seeds, 0);
  lattice::Seed masking_seed = first_bytes<kSeedBytes>(input.witness_seeds, kSeedBytes);
  const common::ZeroOnExit wipe_masking_seed(masking_seed);
  if (!input.real_index || *input.real_index >= kRingMembers) return MUROK_MP_ERR_DOMAIN;
  const std::uint64_t real_index = *input.real_index;

  Expected<PolyVec<2>> secret = decode_spend_secret(input);
  if (!secret) return secret.error();
  const common::ZeroOnExit wipe_secret(*secret);
  // Derives from the secret and its seed the commitment that the spent ring member should equal.
  // The comparison further down then shows that the request names a member its secret opens.
  Expected<PolyVec<2>> leaf = proofs::native::derive_native_membership_selected_commitment(*secret, same_witness_seed);
  if (!leaf) return leaf.error();
  const common::ZeroOnExit wipe_leaf(*leaf);  // it names the spent member

  Expected<std::vector<PolyVec<2>>> ring = codec::decode_ring_commitment_set_for_native(request.rings.front().set_bytes);
  if (!ring) return ring.error();
  // The view below is built with the constant count, so a shorter ring would let it reach past the
  // end of the vector.
  if (ring->size() != kRingMembers) return MUROK_MP_ERR_DOMAIN;
  const proofs::native::Ring leaves(ring->data(), kRingMembers);
  // Which member is spent stays hidden: the selection and the comparison touch every coefficient.
  PolyVec<2> selected = proofs::native::select_ring_member_constant_time(leaves, real_index);
  const common::ZeroOnExit wipe_selected(selected);
  // A wrong index or a foreign secret ends here, before any note is encrypted and before the
  // prover runs.
  if (!lattice::polyvec_ct_eq(selected, *leaf)) return MUROK_MP_ERR_INVALID_PROOF;

  // Sealing comes before proving because the proof takes the output commitments and the envelopes
  // as inputs. The temporary binding only borrows `action`, `asset` and `extra`, which live until
  // the function returns.
  Expected<SealedOutputs> sealed = seal_outputs(
      request, {request.network_id, request.statement_word, action, asset, extra}, random);
  if (!sealed) return sealed.error();

  // The commitments and envelopes are moved into the prover's input, so from here on only
  // `sealed->notes` may still be used.
  Expected<proofs::native::NativeTransferProofPairV6> pair =
      proofs::native::build_native_transfer_proof_v6({.ring = leaves,
                                                      .real_index = real_index,
                                                      .network_id = request.network_id,
                                                      .statement_word = request.statement_word,
                                                      .asset_id = asset,
                                                      .action_commitment = action,
                                                      .input_amount = request.input_amounts.front(),
                                                      .output_amounts = request.output_amounts,
                                                      .fee = request.effective_fee(),
                                                      .output_commitments = std::move(sealed->commitments),
                                                      .output_notes = std::move(sealed->envelopes),
                                                      .same_witness_seed = same_witness_seed,
                                                      .spend_secret = *secret,
                                                      .masking_seed = masking_seed,
                                                      .params = proofs::native::kMembershipBoundParams,
                                                      .extra_public_data = extra});
  if (!pair) return pair.error();
  // The record still holds the thread's previous transfer. Each field has to be assigned below or
  // in the finalizer; a field added to the view and forgotten here would carry the old transfer's
  // value into this artifact. An early return may leave a mix of both, which the next build
  // overwrites.
  codec::TransferTxArtifactView& artifact = thread_artifact();
  if (MurokErrorCode rc = proofs::native::write_native_transfer_artifact_q28_v8(pair->public_inputs, pair->proof,
                                                                                artifact.native_proof);
      rc != MUROK_OK) {
    return rc;
  }
  Expected<common::Bytes> linking_tag = codec::encode_commitment_from_polyvec2(pair->public_inputs.membership_public.linking_tag);
  if (!linking_tag) return linking_tag.error();

  // The header names the native system whatever the request said, so a request that left the field
  // at its default of 0 still yields an artifact that states its proof system.
  artifact.header_raw = codec::encode_proof_header_from_request(request, codec::kProofSystemNative);
  artifact.header = {};
  // The ring goes in as the bytes received, not encoded again from the decoded leaves.
  artifact.rings = {request.rings.front().set_bytes};
  artifact.linking_tags = {std::move(*linking_tag)};
  artifact.outputs = std::move(sealed->notes);
  // The fee is public either way, so a fee block written here says so (the chain reads only
  // unblinded fee blocks).
  artifact.fee_block = request.fee_block.value_or(proto_wire::encode_fee_block(request.effective_fee(), {}, true));
  artifact.extra_public_data = std::move(extra);
  artifact.action_commitment.assign(action.begin(), action.end());
  // Has to follow the last field assignment, since the profile measures the whole artifact and the
  // digest seals it. A later change to a field would leave both describing something else.
  if (MurokErrorCode rc = finalize_transfer_artifact_with_size_profile(artifact, request); rc != MUROK_OK) return rc;
  codec::write_transfer_proof_response(MUROK_STATUS_OK, kGeneratedText, artifact, response);
  return MUROK_OK;
}

// Searches for a fixed point: the profile states sizes of an artifact that contains the profile,
// so writing it can change what it states. Success takes at least two passes. Pass 0 runs without
// a profile and only measures one; pass 1 embeds it and measures again, and if the bytes agree it
// seals and returns, otherwise the new measurement goes into pass 2.
MurokErrorCode finalize_transfer_artifact_with_size_profile(codec::TransferTxArtifactView& artifact,
                                                            const TransferProofRequestView& request) {
  // Each pass embeds the profile of the previous pass's artifact; once the profile no longer
  // changes the artifact is sealed, and the sealed artifact must still match it. The preimage is
  // hashed where the view's fields lie: it holds the native proof, megabytes not worth joining.
  std::optional<codec::ReadSizeProfile> candidate;
  for (int pass = 0; pass < kFinalizerPasses; ++pass) {
    // The candidate must be in place before the preimage is taken, because the compact proof
    // covers it. The old compact proof and digest are cleared so that nothing from an earlier pass
    // or transfer remains.
    artifact.size_profile = candidate;
    artifact.compact_proof.clear();
    artifact.artifact_digest.clear();
    const proofs::PreimagePieces preimage = codec::public_preimage_pieces(artifact);
    Expected<common::Bytes> compact = proofs::build_compact_proof_for_artifact(preimage, request);
    if (!compact) return compact.error();
    artifact.compact_proof = std::move(*compact);
    // A placeholder of the final length: the measured size then already counts the digest, and
    // replacing it with the real 32 bytes does not change the field's length.
    artifact.artifact_digest.assign(kDigestBytes, 0);
    // Captures by reference, so the second call below measures the artifact with the real digest
    // in it.
    const auto measured_profile = [&] {
      const codec::ArtifactSizeProfile values = codec::transfer_artifact_profile_from_view(
          artifact, preimage.size, codec::transfer_tx_artifact_size(artifact));
      return codec::ReadSizeProfile{values, codec::encode_artifact_size_profile(values)};
    };
    codec::ReadSizeProfile profile = measured_profile();
    // Profiles are compared in their encoded form, which is what the artifact carries.
    if (!candidate || profile.raw != candidate->raw) {
      candidate = std::move(profile);
      continue;
    }
    // The preimage and compact proof of this pass were made with the candidate in place: seal them.
    const Digest digest = proofs::artifact_digest(preimage, artifact.compact_proof);
    artifact.artifact_digest.assign(digest.begin(), digest.end());
    profile = measured_profile();
    // If the sealed artifact no longer matches its embedded profile, the seal is discarded and the
    // next pass starts from the new measurement.
    if (profile.raw == artifact.size_profile->raw) return MUROK_OK;
    candidate = std::move(profile);
  }
  // Reached when no pass settled. The artifact then holds the last attempt and must not be handed
  // out.
  return MUROK_MP_ERR_INVALID_STATE;
}

TransferPipelineResult execute_transfer_scaffold(common::ByteSpan request_bytes, const CrsBindingSlot& crs,
                                                 common::RandomSource& random, common::Bytes response_space) {
  Expected<TransferProofRequestView> request = codec::decode_transfer_proof_request(request_bytes);
  if (!request) return failed(request.error(), kDecodeText);
  if (auto failure = check_conservation(*request)) return std::move(*failure);
  // The mirror system is let through on purpose, so that the preflight refuses it with the policy
  // code. A value outside the three, such as 7, ends here with the domain code.
  if (request->proof_system != codec::kProofSystemDefault && request->proof_system != codec::kProofSystemNative &&
      request->proof_system != codec::kProofSystemDevMirror) {
    return failed(MUROK_MP_ERR_DOMAIN, kProofSystemText);
  }
  // One copy of the binding serves the preflight and the artifact, so both see the same CRS.
  const std::optional<CrsBinding> binding = crs.bound();
  if (MurokErrorCode rc = pqprod_transfer_request_preflight(*request, binding); rc != MUROK_OK) {
    return failed(rc, kPreflightText);
  }
  // Dereferencing the binding relies on the preflight, which refuses an empty one.
  if (MurokErrorCode rc = build_transfer_artifact_native(*request, request_bytes, pqprod_binding_payload(*binding),
                                                         random, response_space);
      rc != MUROK_OK) {
    return failed(rc, kBuildText);
  }
  // The response moves out in the buffer the caller lent. On the failure paths above that buffer
  // is dropped, and the result carries a newly encoded status message instead.
  return {PipelineState::kDone, MUROK_OK, std::move(response_space)};
}

}  // namespace murok::ffi
