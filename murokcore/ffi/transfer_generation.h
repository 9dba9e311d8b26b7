#pragma once
// The production path of a private transfer: a TransferProofGenRequest in, a finished
// TransferTxArtifact out (wrapped in a TransferProofGenResponse), in a fixed sequence whose first
// failure ends it:
//   1. decode and validate the request (codec/transfer_request.h);
//   2. amount conservation: totals, per asset, and the three-limb carry check of 1-in/2-out;
//   3. the proof system (0 and 1 the native proof; 100 reaches the policy refusal);
//   4. the production preflight against the bound CRS;
//   5. the build: notes sealed to their recipients, the native transfer proof v6, the artifact,
//      and the finalizer that fixes its size profile, compact proof and digest.
// Each note's payload carries the extended extra data followed by its output's note memo
// (destination field 5): the memo reaches the receiver only, and lengthens the note's ciphertext
// by its size. The note context, the proof's payload digest and artifact field 40 cover the
// extended extra data alone, so a request without memos gives exactly the artifact it gave before.
// Every failure is reported twice: as the code and as a StatusMessage whose text names the stage.
//
// An artifact counts as production when it uses the native proof, carries only ML-KEM-768 notes,
// names the bound CRS id and carries the bound CRS's binding payload in its extra public data;
// verification (transfer_verification.h) refuses anything else.
//
// Threading: any number of pipelines may run at once. The only shared state read is the CRS
// binding, copied once per run; a run holds about 1.5 MB (ring, proof, public inputs) on the heap,
// and each thread keeps the record of its last artifact (about 3 MB of public data) for its next.
// Secrets from the request (spend secret, seeds, amounts, note memos) are wiped when the run ends.

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/random.h"
#include "murokcore/codec/transfer_artifact.h"
#include "murokcore/codec/transfer_request.h"
#include "murokcore/error/status.h"
#include "murokcore/ffi/crs_binding.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::ffi {

// The session states a run ends in.
enum class PipelineState : std::uint8_t { kDone = 4, kFailed = 5 };

struct TransferPipelineResult {
  PipelineState state = PipelineState::kFailed;
  MurokErrorCode code = MUROK_MP_ERR_INVALID_STATE;  // MUROK_OK exactly when done
  // Done: a TransferProofGenResponse (status 1, the artifact). Failed: a StatusMessage.
  common::Bytes response;
};

// Runs the whole pipeline over the request bytes as received, against the CRS bound in `crs` (the
// process's binding unless a test gives another). `random` serves the built-in note sealer (a
// registered outside sealer draws its own). A done run writes its response into `response_space`,
// whose bytes it overwrites: a caller that hands back the last response's buffer has the megabytes
// of the next written into memory already touched. Keeps no state between calls but the thread's
// artifact record.
TransferPipelineResult execute_transfer_scaffold(common::ByteSpan request,
                                                 const CrsBindingSlot& crs = global_crs_binding(),
                                                 common::RandomSource& random = common::os_random(),
                                                 common::Bytes response_space = {});

// The production preflight against a copy of the binding, in order: no binding (-4); the request's
// network id non-zero and not the binding's (-4); the parameter set neither 0 nor the binding's, or
// a CRS id missing on either side or different (-4); proof system 100 (-13); no input amount or no
// output (-1); not one ring per input (-13); per input: a ring of other than 64 members (-4), no
// real index (-13), a real index outside the ring (-4), no spend secret or one that does not decode
// as a vector of two polynomials (-13), a polynomial not in the coefficient domain or unreduced
// (-4), fewer than 64 witness-seed bytes (-13); ML-KEM notes not required (-13); per output: no
// recipient key (-1) or one not of 1184 bytes (-4); last, a fee asset (zero when absent) other than
// the spent note's asset (-4), since the header names the one and the proof the other.
[[nodiscard]] MurokErrorCode pqprod_transfer_request_preflight(const codec::TransferProofRequestView& request,
                                                               const std::optional<CrsBinding>& binding);

// The extra public data an artifact carries: the request's, followed by the bound CRS's binding
// payload unless it already holds it as one run.
common::Bytes extended_extra_data(common::ByteSpan extra_public_data, const PqprodBindingPayload& payload);

// The action commitment of a request: a 32-byte action id as it is; any other is hashed with the
// request bytes as received, BLAKE3("Murok-FFI-NativeTransfer-ActionCommitment32-v1" ‖ u64 |action
// id| ‖ action id ‖ u64 |request| ‖ request), so two requests that differ in any byte commit to
// different actions. The request's note memos are in that hash too: a one-way digest over
// high-entropy secrets, and a wallet always sends a 32-byte action id.
proofs::Digest transfer_action_commitment(common::ByteSpan action_id, common::ByteSpan request_bytes);

// Builds the artifact of a request that passed the preflight (`request_bytes` as received, for the
// action commitment) and writes the TransferProofGenResponse into `response` (overwritten). Codes:
// the single-input shape's; -4 for a real index above 63 or a ring of other than 64 leaves; -2 when
// the spend secret's leaf is not the ring member at the real index (compared in constant time); the
// codes of the vector readers, the note sealer, the prover, the Q28 encoder and the finalizer.
[[nodiscard]] MurokErrorCode build_transfer_artifact_native(const codec::TransferProofRequestView& request,
                                                            common::ByteSpan request_bytes,
                                                            const PqprodBindingPayload& binding_payload,
                                                            common::RandomSource& random, common::Bytes& response);

// Fills fields 51, 30 and 50 of an artifact whose other fields are final: the size profile that
// describes the artifact containing it, the compact proof over the public preimage (which includes
// the profile) and the artifact digest over both; at most eight passes, then -10. The compact proof
// builder's code on its failure.
[[nodiscard]] MurokErrorCode finalize_transfer_artifact_with_size_profile(
    codec::TransferTxArtifactView& artifact, const codec::TransferProofRequestView& request);

}  // namespace murok::ffi
