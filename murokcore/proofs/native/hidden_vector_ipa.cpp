/*
 * Checks that the values claimed by a folded binding really come from the one committed vector of
 * bit entries. It screens the root's shape and the two coefficient lists, then builds five linear
 * forms with their claimed values and gives both lists to a single multi-opening argument. The
 * verdict names the first check that failed.
 */
#include "murokcore/proofs/native/hidden_vector_ipa.h"

#include "murokcore/lattice/hash_framing.h"
#include "murokcore/proofs/native/cbit_vector.h"
#include "murokcore/proofs/native/vector_commitment_q28.h"

namespace murok::proofs::native {
namespace {

namespace vc = lattice::vector_commitment;

// 64 entries, each equal to the branch's challenge of its pair up to sign (both reduced mod q).
bool equal_up_to_sign(std::span<const std::uint64_t> list, std::span<const ChallengeSplit> pairs, bool zero_branch) {
  if (list.size() != kAmountBits || pairs.size() != kAmountBits) return false;
  for (std::size_t i = 0; i < kAmountBits; ++i) {
    // Both sides are reduced, so a listed q - 3 or q + 3 matches a challenge of 3. For g = 0 the
    // negation is q, which reduces to 0 again.
    const std::uint64_t f = lattice::barrett_reduce(list[i]);
    const std::uint64_t g = lattice::barrett_reduce(zero_branch ? pairs[i].c0 : pairs[i].c1);
    if (f != g && f != lattice::barrett_reduce(lattice::kQ - g)) return false;
  }
  return true;
}

std::vector<std::uint64_t> reduced(std::span<const std::uint64_t> list) {
  std::vector<std::uint64_t> out(list.begin(), list.end());
  for (std::uint64_t& c : out) c = lattice::barrett_reduce(c);
  return out;
}

}  // namespace

Digest32 folded_cbit_coefficients_digest_v13(std::span<const std::uint64_t> coefficients, std::string_view label) {
  primitives::Blake3 h;
  lattice::absorb(h, common::as_bytes(kCoefficientListDigestLabel));
  lattice::absorb_length_prefixed(h, common::as_bytes(label));
  lattice::absorb_u64(h, coefficients.size());
  // Hashing residues gives q + 5 and 5 the same digest, while the count absorbed before them
  // separates lists of different lengths.
  for (std::uint64_t c : coefficients) lattice::absorb_u64(h, lattice::barrett_reduce(c));
  return h.finalize();
}

HiddenVectorVerdict check_cbit_hidden_vector_ipa_v13(const HiddenAmountStatement& statement,
                                                     const BitnessAggregatedProofV7& bitness,
                                                     const FoldedCBitBindingProofV10& binding,
                                                     const Digest32& cbit_root) {
  // eta depends on the statement, the bitness digest and the bit root, so changing one of these
  // changes the second form.
  const std::uint64_t eta = folded_cbit_eta_v11(statement, bitness.digest, cbit_root);
  const VectorCommitmentRootV12& root = binding.vector_root;
  if (root.version != vc::kRootVersion || root.length != kCbitVectorLength) return {HiddenVectorCheck::kRootShape};
  // These lists become forms 3 and 4 below. Without this test the argument could hold for
  // coefficients unrelated to the challenges.
  if (!equal_up_to_sign(binding.or_zero_coefficients, bitness.challenge_splits, true))
    return {HiddenVectorCheck::kOrZeroCoefficients};
  if (!equal_up_to_sign(binding.or_one_coefficients, bitness.challenge_splits, false))
    return {HiddenVectorCheck::kOrOneCoefficients};

  const vc::CommitmentStatement commitment = cbit_commitment_statement(statement);
  // Forms and claimed values are paired by position, so both lists must keep the same order. With
  // eta = 3 the second form starts 1, 3, 9, and the third starts 1, 2, 4.
  const std::vector<std::vector<std::uint64_t>> forms = {
      vc::derive_vector_commitment_coefficients_v12(kCbitVectorLength, vc::kRootCoefficientLabel, commitment),
      cbit_algebraic_coefficients_v12(eta),
      cbit_weighted_coefficients_v12(),
      reduced(binding.or_zero_coefficients),
      reduced(binding.or_one_coefficients),
  };
  const std::vector<PolyVec<5>> claimed = {root.root_value, binding.algebraic_root_carrier, binding.weighted_carrier,
                                           binding.or_zero_carrier, binding.or_one_carrier};
  // The use-site label separates this argument's context from that of other uses.
  const common::Bytes context = vc::ipa_context_with_domain_label_v13(vc::kHiddenVectorIpaUseSite, statement.context);
  const vc::IpaCheck argument = vc::check_polyvec_multi_opening_ipa_v13(
      binding.hidden_vector_ipa, forms, claimed, root.root_digest, commitment.statement_digest, context);
  if (argument != vc::IpaCheck::kAccepted) return {HiddenVectorCheck::kArgument, argument};
  // Both fields default to kAccepted, so an empty initializer means success.
  return {};
}

}  // namespace murok::proofs::native
