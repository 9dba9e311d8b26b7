#pragma once
// Test and benchmark support: rings of 64 with a known spend secret at a chosen position, and the
// claim and secrets the construction takes. The known-answer fixture is the one that
// scripts/gen_log_membership_vectors.py rebuilds independently.

#include <cstddef>
#include <random>
#include <vector>

#include "murokcore/proofs/native/log_membership_prover.h"
#include "murokcore/proofs/native/membership_leaf.h"
#include "murokcore/proofs/native/polyvec_digest.h"

namespace murok::proofs::native::testing {

struct MembershipFixture {
  std::vector<PolyVec<2>> ring;  // 64 leaves
  PolyVec<2> secret;
  std::size_t real_index = 0;
  lattice::Seed masking_seed{};
  LogMembershipClaimV3 claim;

  Ring ring_view() const { return Ring(ring.data(), kRingSize); }
  LogMembershipSecretsV3 secrets() const { return {ring[real_index], secret, masking_seed}; }
  Expected<LogMembershipV3> prove(const MembershipBoundParams& params = kMembershipBoundParams) const {
    return build_log_membership_proof_v3(ring_view(), claim, secrets(), params);
  }

  // Puts A·s at the real index and fills in the ring root and the linking tag.
  void seal() {
    ring[real_index] = *derive_native_membership_selected_commitment(secret, claim.same_witness_seed);
    claim.ring_root = *digest_polyvec_list(kRingLeavesLabel, ring);
    claim.linking_tag = *module_lwe_linear_zero_error(linking_base_h(), secret);
  }
};

inline lattice::Seed byte_pattern(std::uint8_t first, std::uint8_t step) {
  lattice::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + step * i);
  return s;
}

inline std::uint64_t signed_mod_q(std::int64_t v) {
  return static_cast<std::uint64_t>(v < 0 ? v + static_cast<std::int64_t>(lattice::kQ) : v);
}

// The generator's fixture: secret coefficient i of poly p is ((7i + 3p) mod 5) - 2; decoy j has
// coefficient (1000003 j + 7919 p + 104729 i) mod q; the secret's leaf sits at position 37.
inline MembershipFixture known_answer_fixture() {
  MembershipFixture f;
  f.ring.resize(kRingSize);
  for (std::size_t j = 0; j < kRingSize; ++j)
    for (std::size_t p = 0; p < 2; ++p)
      for (std::size_t i = 0; i < lattice::kN; ++i)
        f.ring[j][p].coeffs[i] = (1000003 * j + 7919 * p + 104729 * i) % lattice::kQ;
  for (std::size_t p = 0; p < 2; ++p)
    for (std::size_t i = 0; i < lattice::kN; ++i)
      f.secret[p].coeffs[i] = signed_mod_q(static_cast<std::int64_t>((7 * i + 3 * p) % 5) - 2);
  f.real_index = 37;
  f.masking_seed = byte_pattern(3, 1);
  f.claim.same_witness_seed = byte_pattern(0, 1);
  f.claim.binding = {byte_pattern(0xA0, 1), byte_pattern(0x40, 3), byte_pattern(0, 0x11)};
  f.seal();
  return f;
}

// Uniform decoys, a secret with coefficients in [-2, 2], a random real index and random seeds.
inline MembershipFixture random_fixture(std::mt19937_64& rng) {
  MembershipFixture f;
  f.ring.resize(kRingSize);
  std::uniform_int_distribution<std::uint64_t> coeff(0, lattice::kQMinus1);
  std::uniform_int_distribution<int> small(-2, 2);
  std::uniform_int_distribution<int> byte(0, 255);
  for (PolyVec<2>& leaf : f.ring)
    for (lattice::Poly& p : leaf.polys)
      for (std::uint64_t& c : p.coeffs) c = coeff(rng);
  for (lattice::Poly& p : f.secret.polys)
    for (std::uint64_t& c : p.coeffs) c = signed_mod_q(small(rng));
  f.real_index = std::uniform_int_distribution<std::size_t>(0, kRingSize - 1)(rng);
  for (auto* bytes : {&f.masking_seed, &f.claim.same_witness_seed, &f.claim.binding.action_commitment,
                      &f.claim.binding.nullifier, &f.claim.binding.notes_digest})
    for (std::uint8_t& b : *bytes) b = static_cast<std::uint8_t>(byte(rng));
  f.seal();
  return f;
}

}  // namespace murok::proofs::native::testing
