#pragma once
// Test support for the range-proof building blocks: the CRS and context of the known answers,
// synthetic commitments from the shared test data stream, and a hidden amount whose bitness proof
// really verifies.
//
// The accepting proof needs no prover: its 64 bit commitments are the public commitments of bit 0
// (C_i = K0_i), so every zero-branch difference V_i is zero. With c0_i = e_i, c1_i = 0 both
// accumulators vanish, and t0 = A*z0 + e0, t1 = A*z1 + e1 for any short responses satisfy both
// relations.

#include <algorithm>
#include <vector>

#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/test_support.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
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
  BitnessAggregatedProofV7 bitness;

  HiddenAmountStatement statement() const { return {1, 2, amount, range_crs_seed_, range_context()}; }

  DegenerateAmount() {
    const lattice::AmountCrs& crs = range_crs();
    amount = lattice::mlwe_commit_amount_v5(crs, lattice::kRoleOutput, 2, 0).commitment;
    for (std::uint32_t i = 0; i < kAmountBits; ++i)
      bits.push_back(lattice::mlwe_commit_amount_v5(crs, lattice::kRolePublicBasis, i, 0).commitment);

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

}  // namespace murok::proofs::native::testing
