#pragma once
// The hidden-amount proof v5 of one committed amount (an input, an output or the fee of a transfer):
// 64 explicit bit commitments C_0 .. C_63, the aggregated proof that each commits to 0 or 1, the zero
// opening of C - sum 2^i C_i (so the amount is the number the bits spell), the folded c-bit binding
// of the bits to their carriers, and a six-round fold record with a limb-reconstruction digest and a
// chain of digests that close it. Also here: the two digests the whole-transfer range proof takes over
// all amount proofs (balance and IPA root).
//
// The verifier checks, in order: the statement fields and bounds, the 65 commitments, the zero
// opening, the bitness proof, the binding, the limb digest, the fold transcript and its end links,
// then the two closing digests. The fold record is checked only for its transcript challenges, widths,
// non-zero accumulators and end links; its layer digests are not recomputed from the bits.
//
// Labels and framing are consensus material. All functions are pure and thread-safe; the transcript
// of a verification lives inside it and is wiped on every way out.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/openings.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
#include "murokcore/proofs/native/folded_cbit_binding.h"
#include "murokcore/proofs/native/hidden_amount_statement.h"
#include "murokcore/proofs/transcript_merlin.h"

namespace murok::proofs::native {

using lattice::MlweZeroOpeningV5;

inline constexpr std::size_t kFoldRounds = 6;
static_assert(std::size_t{1} << (kFoldRounds - 1) == kAmountBits / 2, "the fold halves 32 nodes down to one");
// The largest norm-bound parameters a verifier accepts; the prover writes exactly these.
inline constexpr std::uint64_t kValueNormBoundLimit = 1;
inline constexpr std::uint64_t kBlindingNormBoundLimit = 1048576;  // 2^20
// The response bounds of the reconstruction zero opening, (q - 1) / 2 for both norms.
inline constexpr std::uint64_t kReconstructionBound = lattice::kHalfModulusBound;

inline constexpr std::string_view kAmountTranscriptLabel = "Murok_v5_HiddenRangeIPA_MLWE_Amount";
inline constexpr std::string_view kAmountProtocolName = "Murok-Native-RangeIPA-Hidden-MLWE-v5";
inline constexpr std::uint32_t kAmountProtocolVersion = 5;
inline constexpr std::string_view kFoldLayerMessage = "range.layer";
inline constexpr std::string_view kFoldLayerDigestMessage = "range.layer.digest";
inline constexpr std::string_view kFoldChallengeLabel = "hidden.mlwe.range.fold.challenge";
inline constexpr std::string_view kLimbReconstructionLabel =
    "Murok-Native-RangeIPA-Hidden-MLWE-Limb16ExactReconstruction-v8";
inline constexpr std::string_view kNormBoundedOpeningLabel = "hidden-range.mlwe.norm-bounded-opening";
inline constexpr std::string_view kAmountProofDigestLabel = "hidden-range.mlwe.amount-proof";
inline constexpr std::string_view kBalanceDigestLabel = "Murok-Native-RangeIPA-Hidden-MLWE-Balance-v5";
inline constexpr std::string_view kIpaRootDigestLabel = "Murok-Native-RangeIPA-Hidden-MLWE-Root-v5";

// One fold round: the digest of the round's node list, the transcript challenge drawn after it, the
// first node of the halved list and the number of nodes left (32 >> round).
struct RangeFoldLayerV5 {
  Digest32 layer_digest{};
  Digest32 challenge_seed{};
  Digest32 accumulator_digest{};  // never all zero
  std::uint32_t remaining_len = 0;

  friend bool operator==(const RangeFoldLayerV5&, const RangeFoldLayerV5&) = default;
};

struct RangeIpaMlweHiddenAmountProofV5 {
  std::vector<MlweAmountCommitmentV5> bit_commitments;  // 64; entry i has role 3 and index i
  BitnessAggregatedProofV7 bitness;
  FoldedCBitBindingProofV10 folded_binding;
  MlweAmountCommitmentV5 commitment;  // a copy of the public amount commitment
  Digest32 bitness_digest{};          // equals bitness.digest
  Digest32 limb_reconstruction_digest{};
  MlweZeroOpeningV5 reconstruction_opening;  // zero opening of C - sum 2^i C_i
  Digest32 cbit_root{};                      // layers[0].layer_digest (the digest of the 64 bit leaves)
  std::array<RangeFoldLayerV5, kFoldRounds> layers{};
  Digest32 final_commitment_digest{};    // layers[5].accumulator_digest (the fold root)
  Digest32 opening_commitment_digest{};  // the norm-bounded opening digest
  std::uint64_t value_norm_bound = 0;    // at most kValueNormBoundLimit
  std::uint64_t blinding_norm_bound = 0;  // at most kBlindingNormBoundLimit
  Digest32 range_digest{};               // the digest of the whole amount proof
  std::uint32_t index = 0;               // the amount's index within its role
  std::uint8_t role = 0;                 // 0 input, 1 output, 2 fee

  friend bool operator==(const RangeIpaMlweHiddenAmountProofV5&, const RangeIpaMlweHiddenAmountProofV5&) = default;
};

// A new Merlin transcript "Murok_v5_HiddenRangeIPA_MLWE_Amount" holding the statement: protocol name,
// version 5, role, index, the commitment's vector image, both its digests, CRS seed and context.
MurokMerlinTranscript mlwe_hidden_amount_transcript(const HiddenAmountStatement& statement);

// BLAKE3 of kLimbReconstructionLabel, role, index, the amount's commitment digest, CRS seed, context
// (no length), then per limb j = 0..3: u32 j and per bit b = 0..15: u32 (16j + b) and that bit's
// commitment digest. REQUIRES: bits.size() == 64.
Digest32 limb_reconstruction_digest_from_bits(const HiddenAmountStatement& statement, BitCommitments bits);

// range_ipa_hidden::digest_bytes(kNormBoundedOpeningLabel; role, index, the commitment's two digests,
// cbit_root, final_commitment_digest, value_norm_bound, blinding_norm_bound), from the proof's own
// fields.
Digest32 hidden_amount_opening_commitment_digest(const RangeIpaMlweHiddenAmountProofV5& proof);
// range_ipa_hidden::digest_bytes(kAmountProofDigestLabel; role, index, the commitment's two digests,
// cbit_root, final_commitment_digest, opening_commitment_digest, bitness_digest, the binding digest,
// the limb digest, the reconstruction opening's digest), from the proof's own fields.
Digest32 hidden_amount_range_digest(const RangeIpaMlweHiddenAmountProofV5& proof);

// BLAKE3 of kBalanceDigestLabel, the commitment digest of every input, output and fee proof's
// commitment in that order, the balance opening's digest, mask commitment image, challenge tag,
// witness response image and error response image, then the context; no counts or prefixes.
Digest32 balance_mlwe_digest_v5(std::span<const RangeIpaMlweHiddenAmountProofV5> inputs,
                                std::span<const RangeIpaMlweHiddenAmountProofV5> outputs,
                                const RangeIpaMlweHiddenAmountProofV5& fee, const MlweZeroOpeningV5& balance_opening,
                                common::ByteSpan context);
// BLAKE3 of kIpaRootDigestLabel, then per input, output and fee proof in that order its range digest
// and its commitment's digest.
Digest32 ipa_root_digest_mlwe_v5(std::span<const RangeIpaMlweHiddenAmountProofV5> inputs,
                                 std::span<const RangeIpaMlweHiddenAmountProofV5> outputs,
                                 const RangeIpaMlweHiddenAmountProofV5& fee);

// The fold record's transcript check: for round i, "range.layer" (u32 i) and "range.layer.digest"
// are appended to the statement's transcript and the 32 bytes drawn under kFoldChallengeLabel must
// equal the round's challenge seed; the round must hold 32 >> i nodes and a non-zero accumulator.
// Then cbit_root must be layer 0's digest and final_commitment_digest layer 5's accumulator.
[[nodiscard]] bool verify_hidden_amount_fold_record(const HiddenAmountStatement& statement,
                                                    const RangeIpaMlweHiddenAmountProofV5& proof);

// The steps of the verifier in the order it takes them; the first that fails is reported.
enum class AmountCheck {
  kAccepted,
  kStatement,           // role, index, the commitment copy, the two norm-bound parameters
  kCommitment,          // the public commitment validates (its code is kept)
  kBitCount,            // exactly 64 bit commitments
  kBitCommitments,      // each has role 3, its own index and validates (a validation code is kept)
  kReconstruction,      // C - sum 2^i C_i opens to zero (the opening's code is kept)
  kBitness,             // the aggregated bitness proof, and bitness_digest its digest
  kBinding,             // the folded c-bit binding v10
  kLimbDigest,          // the limb-reconstruction digest
  kFoldRecord,          // the fold transcript, widths, accumulators and end links
  kOpeningDigest,       // the norm-bounded opening digest
  kRangeDigest,         // the amount-proof digest
};
struct AmountVerdict {
  AmountCheck check = AmountCheck::kAccepted;
  MurokErrorCode code = MUROK_OK;  // -2, or the code of a commitment validation or the zero opening
};

// The statement of the amount `role`/`index` committed in `amount`, under the CRS seed and context of
// `basis`; it borrows both.
inline HiddenAmountStatement amount_statement(const PublicBitBasis& basis, std::uint8_t role, std::uint32_t index,
                                              const MlweAmountCommitmentV5& amount) {
  return {role, index, amount, basis.crs().seed(), basis.crs().context()};
}

// Checks `proof` as the amount of `role` and `index` committed in `commitment`, every commitment made
// under the CRS seed and context of `basis` (shared by all amounts of a transfer).
[[nodiscard]] AmountVerdict check_mlwe_hidden_amount_proof(const RangeIpaMlweHiddenAmountProofV5& proof,
                                                           std::uint8_t role, std::uint32_t index,
                                                           const MlweAmountCommitmentV5& commitment,
                                                           const PublicBitBasis& basis);
// 0 accepts; -2 rejects; the codes of the commitment validations and of the zero opening pass through.
[[nodiscard]] MurokErrorCode verify_mlwe_hidden_amount_proof(const RangeIpaMlweHiddenAmountProofV5& proof,
                                                             std::uint8_t role, std::uint32_t index,
                                                             const MlweAmountCommitmentV5& commitment,
                                                             lattice::SeedView crs, common::ByteSpan context);

}  // namespace murok::proofs::native
