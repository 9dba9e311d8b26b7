#pragma once
// Test support for the range-proof building blocks: the CRS and context of the known answers,
// synthetic commitments from the shared test data stream, and a hidden amount whose bitness proof
// and folded binding really verify.
//
// The accepting proof needs no prover: its 64 bit commitments are the public commitments of bit 0
// (C_i = K0_i), so every zero-branch difference V_i is zero. With c0_i = e_i, c1_i = 0 both
// accumulators vanish, and t0 = A*z0 + e0, t1 = A*z1 + e1 for any short responses satisfy both
// relations.

#include <algorithm>
#include <functional>
#include <vector>

#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/test_support.h"
#include "murokcore/lattice/vector_commitment_ipa.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
#include "murokcore/proofs/native/cbit_vector.h"
#include "murokcore/proofs/native/folded_cbit_binding.h"
#include "murokcore/proofs/native/vector_commitment_q28.h"
#include "murokcore/proofs/native/hidden_amount_statement.h"
#include "murokcore/proofs/native/range_polyvec.h"
#include "primitives/test_vectors.h"

namespace murok::proofs::native::testing {

using lattice::testing::SplitMix64;

// Known answers computed by scripts/gen_range_proof_vectors.py.
inline const boost::json::value& range_proof_vectors() {
  static const boost::json::value doc = primitives::testing::load_vectors("range_proof_blocks.json");
  return doc;
}

// The CRS seed 20..3f and context "range-context" of scripts/gen_range_proof_vectors.py.
inline lattice::Seed range_crs_seed() {
  lattice::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(32 + i);
  return s;
}
inline const common::Bytes& range_context() {
  static const common::Bytes context = {'r', 'a', 'n', 'g', 'e', '-', 'c', 'o', 'n', 't', 'e', 'x', 't'};
  return context;
}
inline const lattice::AmountCrs& range_crs() {
  static const lattice::AmountCrs crs = lattice::AmountCrs::derive(range_crs_seed(), range_context());
  return crs;
}

// A commitment with a vector and then a digest drawn from `rng` (not a real commitment).
inline lattice::MlweAmountCommitmentV5 synthetic_commitment(SplitMix64& rng, std::uint8_t role, std::uint32_t index) {
  lattice::MlweAmountCommitmentV5 c;
  c.commitment = rng.polyvec<5>();
  c.commitment_digest = rng.digest();
  c.role = role;
  c.index = index;
  return c;
}

// The synthetic records of scripts/gen_range_proof_vectors.py, drawn from seed 4 in its order.
struct SyntheticBitness {
  lattice::MlweAmountCommitmentV5 amount;
  std::vector<lattice::MlweAmountCommitmentV5> bits;
  BitnessAggregatedProofV7 proof;
  lattice::PolyVec<5> v, x;
  lattice::Seed crs = range_crs_seed();

  SyntheticBitness() {
    SplitMix64 rng(4);
    amount = synthetic_commitment(rng, lattice::kRoleOutput, 2);
    for (std::uint32_t i = 0; i < kAmountBits; ++i) bits.push_back(synthetic_commitment(rng, 3, i));
    proof.t0 = rng.polyvec<5>();
    proof.t1 = rng.polyvec<5>();
    proof.z0 = rng.polyvec<6>();
    proof.e0 = rng.polyvec<5>();
    proof.z1 = rng.polyvec<6>();
    proof.e1 = rng.polyvec<5>();
    v = rng.polyvec<5>();
    x = rng.polyvec<5>();
    proof.witness_linf = rng.next();
    proof.error_linf = rng.next();
    for (std::size_t i = 0; i < kAmountBits; ++i) proof.challenge_splits.push_back({rng.next(), rng.next()});
    proof.t_seed = bitness_aggregate_t_seed_v7(statement(), bits);
  }
  HiddenAmountStatement statement() const { return {1, 2, amount, crs, range_context()}; }
};

// Coefficients in [-bound, bound] mod q, coefficient domain; member 0 left zero when skip_first.
template <std::size_t K>
lattice::PolyVec<K> short_polyvec(SplitMix64& rng, std::uint64_t bound, bool skip_first) {
  lattice::PolyVec<K> v;
  for (std::size_t m = skip_first ? 1 : 0; m < K; ++m)
    for (auto& c : v[m].coeffs) c = (rng.next() % (2 * bound + 1) + lattice::kQ - bound) % lattice::kQ;
  return v;
}

// A hidden amount (role 1, index 2) of value 0 whose bits are the public commitments of 0, with a
// bitness proof that verifies.
struct DegenerateAmount {
  lattice::MlweAmountCommitmentV5 amount;
  std::vector<lattice::MlweAmountCommitmentV5> bits;
  std::vector<lattice::MlweAmountWitnessV5> bit_openings;  // public: derived from public data
  BitnessAggregatedProofV7 bitness;

  HiddenAmountStatement statement() const { return {1, 2, amount, range_crs_seed_, range_context()}; }

  DegenerateAmount() {
    const lattice::AmountCrs& crs = range_crs();
    amount = lattice::mlwe_commit_amount_v5(crs, lattice::kRoleOutput, 2, 0).commitment;
    for (std::uint32_t i = 0; i < kAmountBits; ++i) {
      lattice::CommittedAmount k0 = lattice::mlwe_commit_amount_v5(crs, lattice::kRolePublicBasis, i, 0);
      bits.push_back(k0.commitment);
      bit_openings.push_back(std::move(k0.opening));
    }

    SplitMix64 rng(99);
    BitnessAggregatedProofV7& p = bitness;
    p.z0 = short_polyvec<6>(rng, 5000, true);
    p.e0 = short_polyvec<5>(rng, 3000, false);
    p.z1 = short_polyvec<6>(rng, 5000, true);
    p.e1 = short_polyvec<5>(rng, 3000, false);
    p.t0 = polyvec_linear_eval(p.z0, p.e0, crs);
    p.t1 = polyvec_linear_eval(p.z1, p.e1, crs);
    p.witness_linf = std::max(lattice::mlwe_polyvec_norm_inf(p.z0), lattice::mlwe_polyvec_norm_inf(p.z1));
    p.error_linf = std::max(lattice::mlwe_polyvec_norm_inf(p.e0), lattice::mlwe_polyvec_norm_inf(p.e1));
    const HiddenAmountStatement s = statement();
    p.t_seed = bitness_aggregate_t_seed_v7(s, bits);
    for (std::uint32_t i = 0; i < kAmountBits; ++i) {
      const lattice::PolyVec<5> v = bitness_statement_diff(bits[i], 0, crs).first;
      const lattice::PolyVec<5> x = bitness_statement_diff(bits[i], 1, crs).first;
      p.challenge_splits.push_back({bitness_global_challenge_v7(s, i, bits[i], v, x, p.t_seed, p.t0, p.t1), 0});
    }
    p.digest = bitness_aggregated_digest_v7(s, bits, p);
  }

 private:
  lattice::Seed range_crs_seed_ = range_crs_seed();
};

inline const DegenerateAmount& degenerate_amount() {
  static const DegenerateAmount a;
  return a;
}

inline const Digest32 kTestCbitRoot = [] {
  Digest32 d;
  d.fill(0x77);
  return d;
}();

// Rebuilds the hidden-vector argument of `b` from its stored carriers and coefficient lists over the
// explicit bits, as the prover would.
inline void seal_hidden_vector(FoldedCBitBindingProofV10& b, const HiddenAmountStatement& s, BitCommitments bits,
                               std::uint64_t eta) {
  namespace vc = lattice::vector_commitment;
  const vc::CommitmentStatement commitment = cbit_commitment_statement(s);
  const std::vector<std::vector<std::uint64_t>> forms = {
      vc::derive_vector_commitment_coefficients_v12(kCbitVectorLength, vc::kRootCoefficientLabel, commitment),
      cbit_algebraic_coefficients_v12(eta), cbit_weighted_coefficients_v12(), b.or_zero_coefficients,
      b.or_one_coefficients};
  const std::vector<lattice::PolyVec<5>> claimed = {b.vector_root.root_value, b.algebraic_root_carrier,
                                                    b.weighted_carrier, b.or_zero_carrier, b.or_one_carrier};
  b.hidden_vector_ipa = *vc::build_polyvec_multi_opening_ipa_v13_with_domain(
      cbit_polyvec_values(bits), forms, claimed, b.vector_root.root_digest, commitment.statement_digest, s.context);
}

// A row of a binding rejection table: an alteration, whether the digests that follow from the altered
// field are resealed, and the checks of the full v10 and of the common v11 verification that refuse it.
struct BindingMutation {
  const char* name;
  std::function<void(FoldedCBitBindingProofV10&)> change;
  bool reseal;
  BindingCheck full;
  CommonBindingCheck common;
};

// Recomputes the digests of `b` that follow from its fields (gamma, carrier, cross, super-opening and
// binding digests) under `cbit_root`, so that an altered field is refused only by the check it breaks.
inline void reseal_binding(FoldedCBitBindingProofV10& b, const HiddenAmountStatement& s,
                           const BitnessAggregatedProofV7& bitness, const Digest32& cbit_root = kTestCbitRoot) {
  b.algebraic_root_digest = folded_cbit_carrier_digest_v10(kAlgebraicRootCarrierLabel, b.algebraic_root_carrier);
  b.weighted_digest = folded_cbit_carrier_digest_v10(kWeightedCarrierLabel, b.weighted_carrier);
  b.or_zero_digest = folded_cbit_carrier_digest_v10(kOrZeroCarrierLabel, b.or_zero_carrier);
  b.or_one_digest = folded_cbit_carrier_digest_v10(kOrOneCarrierLabel, b.or_one_carrier);
  b.basis_zero_digest = folded_cbit_carrier_digest_v10(kBasisZeroCarrierLabel, b.basis_zero_carrier);
  b.basis_one_digest = folded_cbit_carrier_digest_v10(kBasisOneCarrierLabel, b.basis_one_carrier);
  b.gamma =
      folded_cbit_gamma_v10(s, bitness.digest, b.weighted_digest, b.or_zero_digest, b.or_one_digest, cbit_root);
  b.cross_digest = folded_cbit_carrier_digest_v10(kCrossCarrierLabel, folded_cbit_cross_carrier_v10(b, b.gamma));
  b.super_opening_digest = folded_cbit_super_opening_digest_v11(b, s.crs, s.context);
  b.binding_digest = folded_cbit_binding_digest_v10(s, bitness, b, cbit_root);
}

// A folded binding of the degenerate amount under kTestCbitRoot that passes every check. The super
// opening is the combination of the bits' own openings: each bit is A*w_i + e_i, so
// z = sum coef_i w_i and e = sum coef_i e_i with coef_i = eta^i + gamma 2^i + gamma^2 s_i c0_i + gamma^3 s_i c1_i.
inline FoldedCBitBindingProofV10 degenerate_binding() {
  namespace vc = lattice::vector_commitment;
  const DegenerateAmount& a = degenerate_amount();
  const HiddenAmountStatement s = a.statement();
  FoldedCBitBindingProofV10 b;
  const std::uint64_t eta = folded_cbit_eta_v11(s, a.bitness.digest, kTestCbitRoot);
  const FoldedCarriers carriers = *folded_cbit_carriers_v10(s, a.bits, a.bitness);
  const BasisCarriers basis = *folded_cbit_basis_aggregate_carriers_v11(s, a.bitness, a.bits);
  b.algebraic_root_carrier = folded_cbit_algebraic_root_carrier_v11(a.bits, eta);
  b.weighted_carrier = carriers.weighted;
  b.or_zero_carrier = carriers.or_zero;
  b.or_one_carrier = carriers.or_one;
  b.basis_zero_carrier = basis.zero;
  b.basis_one_carrier = basis.one;

  const vc::CommitmentStatement commitment = cbit_commitment_statement(s);
  const std::vector<lattice::PolyVec<5>> values = cbit_polyvec_values(a.bits);
  b.vector_root = *vc::commit_polyvec_vector_v12(values, commitment);
  b.or_zero_coefficients = *cbit_or_coefficients_v12(s, a.bits, a.bitness, true);
  b.or_one_coefficients = *cbit_or_coefficients_v12(s, a.bits, a.bitness, false);
  const std::vector<std::uint64_t> algebraic = cbit_algebraic_coefficients_v12(eta);
  const std::vector<std::uint64_t> weighted = cbit_weighted_coefficients_v12();
  b.algebraic_opening = *vc::open_polyvec_linear_v12(values, algebraic, b.vector_root, kAlgebraicOpeningLabel, commitment);
  b.weighted_opening = *vc::open_polyvec_linear_v12(values, weighted, b.vector_root, kWeightedOpeningLabel, commitment);
  b.or_zero_opening =
      *vc::open_polyvec_linear_v12(values, b.or_zero_coefficients, b.vector_root, kOrZeroOpeningLabel, commitment);
  b.or_one_opening =
      *vc::open_polyvec_linear_v12(values, b.or_one_coefficients, b.vector_root, kOrOneOpeningLabel, commitment);
  seal_hidden_vector(b, s, a.bits, eta);

  reseal_binding(b, s, a.bitness);  // gamma first: the super opening depends on it
  const std::uint64_t g = b.gamma;
  const std::uint64_t g2 = lattice::mul_mod(g, g);
  const std::uint64_t g3 = lattice::mul_mod(g2, g);
  for (std::size_t i = 0; i < kAmountBits; ++i) {
    const std::uint64_t coef = lattice::add_mod(
        lattice::add_mod(algebraic[i], lattice::mul_mod(g, weighted[i])),
        lattice::add_mod(lattice::mul_mod(g2, b.or_zero_coefficients[i]), lattice::mul_mod(g3, b.or_one_coefficients[i])));
    lattice::polyvec_add_assign(b.super_opening_witness, lattice::scalar_mul_polyvec(a.bit_openings[i].witness, coef));
    lattice::polyvec_add_assign(b.super_opening_error, lattice::scalar_mul_polyvec(a.bit_openings[i].error, coef));
  }
  b.witness_linf = lattice::mlwe_polyvec_norm_inf(b.super_opening_witness);
  b.error_linf = lattice::mlwe_polyvec_norm_inf(b.super_opening_error);
  reseal_binding(b, s, a.bitness);
  return b;
}

}  // namespace murok::proofs::native::testing
