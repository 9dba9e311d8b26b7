#pragma once
// Verification of a transfer's hidden-amount range proof against its public statement and context:
// the counts and the two statement digests, one amount check per input, output and fee, the balance
// opening, then the balance, IPA root, soundness profile and transcript digests. The per-amount check
// is a parameter: the standard one checks the explicit bit commitments
// (verify_mlwe_hidden_amount_proof); the compact v11 one, for the non-production entry only, uses the
// folded binding and the hidden-vector argument instead of the bits.
//
// Every amount of the transfer is committed under the statement's asset id and the context, so the
// standard entry derives the amount matrix and the public basis commitments once for all amounts.
// Nothing is allocated in proportion to an untrusted count before it is checked against the statement.
// Pure functions of their arguments, on the calling thread; the amounts are checked on up to
// proof_threads() threads (amount_threads.h), so an amount verifier must allow calls from several
// threads at once when that setting is above 1.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/native/hidden_amount_proof.h"
#include "murokcore/proofs/native/hidden_range_proof.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
#include "murokcore/proofs/native/folded_cbit_binding.h"

namespace murok::proofs::native {

// (amount proof, role, index, public amount commitment, asset id, context) -> 0 or a negative code.
using AmountVerifier = std::function<MurokErrorCode(const RangeIpaMlweHiddenAmountProofV5&, std::uint8_t,
                                                    std::uint32_t, const MlweAmountCommitmentV5&, lattice::SeedView,
                                                    common::ByteSpan)>;

// 0 valid; -1 when the statement has no input or no output; -2 for a count, context digest, CRS
// digest or closing digest that disagrees; the amount verifier's and the balance opening's codes pass
// through unchanged. Answers the first failing step (amounts after a failing one may be checked on
// other threads all the same).
[[nodiscard]] MurokErrorCode verify_native_range_ipa_mlwe_hidden_proof_with_amount_verifier_v12(
    const NativeRangeIpaMlweHiddenPublicV5& statement, const NativeRangeIpaMlweHiddenProofV5& proof,
    common::ByteSpan context, const AmountVerifier& verify_amount);
// The above with the standard amount check, all amounts sharing one PublicBitBasis.
[[nodiscard]] MurokErrorCode verify_native_range_ipa_mlwe_hidden_proof_v5(
    const NativeRangeIpaMlweHiddenPublicV5& statement, const NativeRangeIpaMlweHiddenProofV5& proof,
    common::ByteSpan context);
// The same over a basis the caller derived for the statement's asset id and this context: a prover
// checking its own proof has it already (128 commitments and a megabyte of vectors).
[[nodiscard]] MurokErrorCode verify_native_range_ipa_mlwe_hidden_proof_v5(
    const NativeRangeIpaMlweHiddenPublicV5& statement, const NativeRangeIpaMlweHiddenProofV5& proof,
    common::ByteSpan context, const PublicBitBasis& basis);

// The compact amount check: the commitment, the zero opening against the weighted carrier, the
// bitness proof's shape and norms, the or-coefficients equal up to sign to the challenge splits, the
// basis carriers from those coefficients, the hidden-vector argument and the common binding check, the
// two branch relations over the carriers, the fold record and the closing digests. The 64 bit
// commitments are not looked at. 0 accepts; -2 rejects; the codes of the commitment validation and
// the zero opening pass through.
[[nodiscard]] MurokErrorCode verify_mlwe_hidden_amount_proof_compact_v11(const RangeIpaMlweHiddenAmountProofV5& proof,
                                                                         std::uint8_t role, std::uint32_t index,
                                                                         const MlweAmountCommitmentV5& commitment,
                                                                         lattice::SeedView asset_id,
                                                                         common::ByteSpan context);

// B0 = sum (a_k mod q) * P0_k and B1 = sum (b_k mod q) * P1_k over the public commitments P0_k, P1_k of
// 0 and 1 for bit k; none unless both lists hold exactly 64 values.
std::optional<BasisCarriers> folded_cbit_basis_aggregate_from_coefficients_v13(std::span<const std::uint64_t> a,
                                                                               std::span<const std::uint64_t> b,
                                                                               const PublicBitBasis& basis);

}  // namespace murok::proofs::native
