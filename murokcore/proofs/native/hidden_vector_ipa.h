#pragma once
// The check of the hidden-vector argument v13 that a folded c-bit binding carries: one
// multi-opening inner-product argument shows that five linear forms take the stated values on the
// one vector of 64 c-bit entries that `vector_root` commits to, without the explicit bit commitments.
// The forms, in order:
//   0  the root's own coefficients              value: the root value
//   1  eta^i                                    value: A
//   2  2^i                                      value: W
//   3  or_zero_coefficients (reduced mod q)     value: Z0
//   4  or_one_coefficients (reduced mod q)      value: Z1
// The coefficient lists of the binding are accepted up to sign against the bitness proof's pairs.
//
// Pure functions; thread-safe. Labels and framing are consensus material.

#include <cstdint>
#include <string_view>

#include "murokcore/lattice/vector_commitment_ipa.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
#include "murokcore/proofs/native/folded_cbit_binding.h"
#include "murokcore/proofs/native/hidden_amount_statement.h"

namespace murok::proofs::native {

inline constexpr std::string_view kCoefficientListDigestLabel =
    "Murok-Native-RangeIPA-Hidden-MLWE-FoldedCBit-Coefficients-v13";

// BLAKE3(kCoefficientListDigestLabel || LP(label) || u64 count || each entry mod q as u64).
Digest32 folded_cbit_coefficients_digest_v13(std::span<const std::uint64_t> coefficients, std::string_view label);

// The checks in order; the argument's own checks are reported through `argument`.
enum class HiddenVectorCheck {
  kAccepted,
  kRootShape,           // vector_root has version 12 and length 64
  kOrZeroCoefficients,  // 64 entries, each +-c0_i mod q, and 64 pairs
  kOrOneCoefficients,   // 64 entries, each +-c1_i mod q
  kArgument,            // the multi-opening argument over the five forms
};
struct HiddenVectorVerdict {
  HiddenVectorCheck check = HiddenVectorCheck::kAccepted;
  lattice::vector_commitment::IpaCheck argument = lattice::vector_commitment::IpaCheck::kAccepted;
  friend bool operator==(const HiddenVectorVerdict&, const HiddenVectorVerdict&) = default;
};

[[nodiscard]] HiddenVectorVerdict check_cbit_hidden_vector_ipa_v13(const HiddenAmountStatement& statement,
                                                                   const BitnessAggregatedProofV7& bitness,
                                                                   const FoldedCBitBindingProofV10& binding,
                                                                   const Digest32& cbit_root);
[[nodiscard]] inline bool verify_cbit_hidden_vector_ipa_v13(const HiddenAmountStatement& statement,
                                                            const BitnessAggregatedProofV7& bitness,
                                                            const FoldedCBitBindingProofV10& binding,
                                                            const Digest32& cbit_root) {
  return check_cbit_hidden_vector_ipa_v13(statement, bitness, binding, cbit_root).check == HiddenVectorCheck::kAccepted;
}

}  // namespace murok::proofs::native
