#pragma once
// The prover of a transfer's hidden-amount range proof. Per amount (each input, each output, the fee)
// it commits the amount and its 64 bits, proves that the amount minus the weighted bit sum opens to
// zero, builds the aggregated bitness OR-proof, the limb digest, the six-round fold record, the
// carriers with their folded responses, the vector commitment over the bits with its four linear
// openings and the multi-opening argument, and closes the amount with its digests. It then opens the
// balance of the commitments to zero, computes the closing digests and verifies its own result, so a
// proof that leaves the prover always verifies.
//
// Deterministic: the same amounts, asset id, context and blinding seed give byte-identical proofs
// (every blinding, mask and challenge is a digest of them). Secret values (the blinding seed, the
// derived seeds, the openings of the amounts and bits) are wiped when released; arithmetic on them
// runs without branches or indexes on their values. Runs on the calling thread, the amounts on up to
// proof_threads() threads (amount_threads.h) with the same result; no state survives a call.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/proofs/native/hidden_amount_proof.h"
#include "murokcore/proofs/native/hidden_range_proof.h"

namespace murok::proofs::native {

// The fixed labels of the prover's own secret derivations (no verifier recomputes them): the amount
// and bit blinding seeds.
inline constexpr std::string_view kAmountBlindingSeedLabel = "Murok-Native-RangeIPA-Hidden-MLWE-Amount-Blinding-v5";
inline constexpr std::string_view kBitBlindingSeedLabel = "Murok-Native-RangeIPA-Hidden-MLWE-Bit-Blinding-v5";
static_assert(kAmountBlindingSeedLabel.size() == 52 && kBitBlindingSeedLabel.size() == 49);

inline constexpr std::string_view kSimulatedChallengeLabel = "hidden-range.mlwe.bitness.simulated.challenge.v7";
inline constexpr std::string_view kBitLeafLabel = "hidden-range.mlwe.bit-commitment";
inline constexpr std::string_view kFoldLayerDigestLabel = "Murok-Native-RangeIPA-Hidden-MLWE-Layer-v5";
inline constexpr std::string_view kFoldNodeLabel = "hidden-range.mlwe.fold-node";

// The secret seeds of one amount's commitment and of its bit k's commitment, written to `out` (the
// caller wipes it): BLAKE3 of the label, the blinding seed, role, index, then the amount (u64) or
// k (u32) and the bit (one byte), then the asset id and the context with its u64 length.
void derive_amount_blinding_seed(std::span<std::uint8_t, 32> out, lattice::SeedView blinding_seed,
                                 std::uint8_t role, std::uint32_t index, std::uint64_t amount,
                                 lattice::SeedView asset_id, common::ByteSpan context);
void derive_bit_blinding_seed(std::span<std::uint8_t, 32> out, lattice::SeedView blinding_seed, std::uint8_t role,
                              std::uint32_t index, std::uint32_t k, std::uint8_t bit, lattice::SeedView asset_id,
                              common::ByteSpan context);

// The fold record of an amount proof (no verifier recomputes it; it closes the amount digest):
// leaf k = range_ipa_hidden::digest_bytes(kBitLeafLabel; role, index, u32 k, bit k's vector image and
// digest, the amount's commitment and CRS digests, CRS seed, context); a layer's digest is BLAKE3 of
// kFoldLayerDigestLabel, u32 layer, u32 node count and the nodes; node j of the next layer is
// range_ipa_hidden::digest_bytes(kFoldNodeLabel; u32 layer, u32 j, nodes 2j and 2j + 1, the layer's
// challenge, the amount's commitment and CRS digests).
Digest32 hidden_amount_bit_leaf(const HiddenAmountStatement& statement, std::uint32_t k,
                                const MlweAmountCommitmentV5& bit);
// The challenge of the simulated branch of bit k (branch = 1 - the bit): hash_to_scalar_fq(
// kSimulatedChallengeLabel; role, index, u32 k, branch, bit k's vector image and digest, CRS seed,
// context).
std::uint64_t hidden_amount_simulated_challenge(const HiddenAmountStatement& statement, std::uint32_t k,
                                                std::uint8_t branch, const MlweAmountCommitmentV5& bit);
Digest32 hidden_amount_fold_layer_digest(std::uint32_t layer, std::span<const Digest32> nodes);
Digest32 hidden_amount_fold_node(const HiddenAmountStatement& statement, std::uint32_t layer, std::uint32_t j,
                                 const Digest32& left, const Digest32& right, const Digest32& challenge);

struct HiddenRangeProofBundle {
  NativeRangeIpaMlweHiddenPublicV5 statement;
  NativeRangeIpaMlweHiddenProofV5 proof;
};

struct HiddenAmountProofWithOpening {
  RangeIpaMlweHiddenAmountProofV5 proof;
  lattice::MlweAmountWitnessV5 opening;  // of proof.commitment; wiped when released
};

// The proof that the committed amounts balance: -1 when there is no input or no output amount; -2
// when the inputs and the outputs plus the fee differ (in 128-bit sums), their 16-bit limb witness
// cannot be built, or the totals exceed 2^64 - 1 (a final limb carry); otherwise the code of a failing opening, vector
// commitment, argument or of the final self-verification. Every commitment is made under `asset_id`
// as CRS seed and under `context` (any length).
Expected<HiddenRangeProofBundle> build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(
    std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs, std::uint64_t fee,
    lattice::SeedView asset_id, common::ByteSpan context, lattice::SeedView blinding_seed);

// One amount's proof with the opening of its commitment; the codes of a failing zero opening, vector
// commitment, linear opening or argument pass through, -2 when the carriers cannot be formed.
Expected<HiddenAmountProofWithOpening> build_mlwe_hidden_amount_proof_with_blinding_seed(
    std::uint8_t role, std::uint32_t index, std::uint64_t amount, lattice::SeedView asset_id,
    common::ByteSpan context, lattice::SeedView blinding_seed);

}  // namespace murok::proofs::native
