#pragma once
// Test support for the hidden-amount range proof: the asset id and 32-byte context of the tests, one
// transfer proof (inputs 10; outputs 3 and 5; fee 2) built once per test process, which the rejection
// tables alter copy by copy, the reseals that let an altered proof reach the check under test, the
// synthetic records of scripts/gen_hidden_range_vectors.py, the prover under a fixed development
// seed and the verifier with the compact amount check.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/lattice/test_support.h"
#include "murokcore/proofs/native/hidden_amount_proof.h"
#include "murokcore/proofs/native/hidden_range_prover.h"
#include "murokcore/proofs/native/hidden_range_transcript.h"
#include "murokcore/proofs/native/hidden_range_verifier.h"
#include "primitives/blake3.h"
#include "primitives/test_vectors.h"

namespace murok::proofs::native::testing {

inline lattice::Seed test_asset_id() {
  lattice::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(0xa0 + i);
  return s;
}
inline const common::Bytes& test_context() {
  static const common::Bytes context(32, 0x5c);
  return context;
}
inline lattice::Seed test_blinding_seed() {
  lattice::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::uint8_t(7 * i + 1);
  return s;
}

inline const std::vector<std::uint64_t> kTypicalInputs{10};
inline const std::vector<std::uint64_t> kTypicalOutputs{3, 5};
inline constexpr std::uint64_t kTypicalFee = 2;

// The development seed: the plain BLAKE3 hash of this label. Known to everyone, so never for real
// transfers.
inline constexpr std::string_view kDevelopmentSeedLabel = "Murok-Native-RangeIPA-Hidden-MLWE-Development-v5";
static_assert(kDevelopmentSeedLabel.size() == 48);

// The seeded prover under the development seed.
inline Expected<HiddenRangeProofBundle> build_native_range_ipa_mlwe_hidden_proof_v5(
    std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs, std::uint64_t fee,
    lattice::SeedView asset_id, common::ByteSpan context) {
  const lattice::Seed seed = primitives::blake3(common::as_bytes(kDevelopmentSeedLabel));
  return build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(inputs, outputs, fee, asset_id, context, seed);
}

// The whole-transfer verifier with verify_mlwe_hidden_amount_proof_compact_v11 as its amount check.
[[nodiscard]] inline MurokErrorCode verify_native_range_ipa_mlwe_hidden_proof_compact_v13_nonprod(
    const NativeRangeIpaMlweHiddenPublicV5& statement, const NativeRangeIpaMlweHiddenProofV5& proof,
    common::ByteSpan context) {
  return verify_native_range_ipa_mlwe_hidden_proof_with_amount_verifier_v12(
      statement, proof, context, verify_mlwe_hidden_amount_proof_compact_v11);
}

inline Expected<HiddenRangeProofBundle> prove_transfer(const std::vector<std::uint64_t>& inputs,
                                                      const std::vector<std::uint64_t>& outputs, std::uint64_t fee) {
  return build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(inputs, outputs, fee, test_asset_id(),
                                                                       test_context(), test_blinding_seed());
}

// The typical transfer's statement and proof; aborts the test process if the prover fails.
inline const HiddenRangeProofBundle& typical_transfer() {
  static const HiddenRangeProofBundle bundle = [] {
    Expected<HiddenRangeProofBundle> b = prove_transfer(kTypicalInputs, kTypicalOutputs, kTypicalFee);
    if (!b) std::abort();
    return std::move(*b);
  }();
  return bundle;
}

// Recomputes an amount proof's two closing digests, so that an altered field is refused by the check
// it breaks rather than by them.
inline void reseal_amount(RangeIpaMlweHiddenAmountProofV5& p) {
  p.opening_commitment_digest = hidden_amount_opening_commitment_digest(p);
  p.range_digest = hidden_amount_range_digest(p);
}

// Recomputes the digests a transfer proof takes over its amount proofs (balance and IPA root) and then
// its transcript digest, so that only the check under test sees an altered amount or statement.
inline void reseal_transfer(const NativeRangeIpaMlweHiddenPublicV5& statement, NativeRangeIpaMlweHiddenProofV5& p,
                            common::ByteSpan context) {
  p.balance_digest = balance_mlwe_digest_v5(p.input_proofs, p.output_proofs, p.fee_proof, p.balance_opening, context);
  p.ipa_root_digest = ipa_root_digest_mlwe_v5(p.input_proofs, p.output_proofs, p.fee_proof);
  p.transcript_digest = native_range_ipa_mlwe_hidden_transcript_digest_v5(statement, p, context);
}

// Known answers computed by scripts/gen_hidden_range_vectors.py.
inline const boost::json::value& hidden_range_vectors() {
  static const boost::json::value doc = primitives::testing::load_vectors("hidden_range_proof.json");
  return doc;
}

// A commitment drawn as the generator draws it: vector, commitment digest, CRS digest.
inline MlweAmountCommitmentV5 drawn_commitment(lattice::testing::SplitMix64& rng, std::uint8_t role,
                                               std::uint32_t index) {
  MlweAmountCommitmentV5 c;
  c.commitment = rng.polyvec<5>();
  c.commitment_digest = rng.digest();
  c.crs_digest = rng.digest();
  c.role = role;
  c.index = index;
  return c;
}

// The public summary of an amount proof (every field its transcript node reads), drawn in the
// generator's order; the bit commitments and the large records stay empty.
inline RangeIpaMlweHiddenAmountProofV5 drawn_amount_summary(lattice::testing::SplitMix64& rng, std::uint8_t role,
                                                           std::uint32_t index) {
  RangeIpaMlweHiddenAmountProofV5 p;
  p.role = role;
  p.index = index;
  p.commitment = drawn_commitment(rng, role, index);
  for (Digest32* d : {&p.cbit_root, &p.bitness_digest, &p.bitness.digest, &p.folded_binding.binding_digest,
                      &p.folded_binding.cross_digest, &p.folded_binding.super_opening_digest,
                      &p.limb_reconstruction_digest, &p.reconstruction_opening.opening_digest})
    *d = rng.digest();
  p.reconstruction_opening.challenge_tag = rng.next();
  p.reconstruction_opening.witness_linf = rng.next();
  p.reconstruction_opening.error_linf = rng.next();
  for (RangeFoldLayerV5& layer : p.layers) {
    layer.layer_digest = rng.digest();
    layer.challenge_seed = rng.digest();
    layer.accumulator_digest = rng.digest();
    layer.remaining_len = static_cast<std::uint32_t>(rng.next());
  }
  p.final_commitment_digest = rng.digest();
  p.opening_commitment_digest = rng.digest();
  p.value_norm_bound = rng.next();
  p.blinding_norm_bound = rng.next();
  p.range_digest = rng.digest();
  return p;
}

}  // namespace murok::proofs::native::testing
