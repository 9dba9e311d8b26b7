#include "murokcore/proofs/native/hidden_range_prover.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/proofs/native/hidden_range_profile.h"
#include "murokcore/proofs/native/hidden_range_q28.h"
#include "murokcore/proofs/native/hidden_range_test_support.h"
#include "murokcore/proofs/native/hidden_range_transcript.h"
#include "murokcore/proofs/native/hidden_range_verifier.h"
#include "murokcore/proofs/native/range_test_support.h"
#include "murokcore/proofs/profiles.h"
#include "murokcore/proofs/transcript_dag.h"
#include "primitives/blake3.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::testing::SplitMix64;
using namespace testing;
using common::testing::error_of;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string known(const char* name) { return std::string(hidden_range_vectors().at(name).as_string()); }

// ---- the prover -----------------------------------------------------------------------------------

TEST(HiddenRangeProver, TypicalTransferVerifies) {
  const HiddenRangeProofBundle& t = typical_transfer();
  const NativeRangeIpaMlweHiddenPublicV5& s = t.statement;
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_v5(s, t.proof, test_context()), MUROK_OK);
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_compact_v13_nonprod(s, t.proof, test_context()), MUROK_OK);

  EXPECT_EQ(s.n_in, 1u);
  EXPECT_EQ(s.n_out, 2u);
  EXPECT_EQ(s.fee, kTypicalFee);
  EXPECT_EQ(t.proof.amount_count, 4u);
  // A 32-byte context is its own digest.
  EXPECT_TRUE(std::ranges::equal(s.context_digest, test_context()));
  EXPECT_EQ(s.crs_digest, lattice::mlwe_amount_crs_digest(test_asset_id(), test_context()));
  EXPECT_EQ(t.proof.soundness_profile_digest, native_range_ipa_mlwe_hidden_soundness_profile_digest_v5());
  const std::pair<std::uint8_t, std::uint32_t> expected[] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}};
  for (std::size_t i = 0; i < s.commitments.size(); ++i) {
    EXPECT_EQ(s.commitments[i].role, expected[i].first);
    EXPECT_EQ(s.commitments[i].index, expected[i].second);
  }
  for (const RangeIpaMlweHiddenAmountProofV5* p :
       {&t.proof.input_proofs[0], &t.proof.output_proofs[0], &t.proof.output_proofs[1], &t.proof.fee_proof}) {
    std::vector<std::uint32_t> widths;
    for (const RangeFoldLayerV5& layer : p->layers) widths.push_back(layer.remaining_len);
    EXPECT_EQ(widths, (std::vector<std::uint32_t>{32, 16, 8, 4, 2, 1}));
  }
}

// Zero and all-ones amounts; the seedless form is the seeded one under the development seed, and
// equal arguments give byte-identical proofs.
TEST(HiddenRangeProver, EdgeAmountsVerifyAndProofsAreDeterministic) {
  const std::vector<std::uint64_t> zero{0};
  Expected<HiddenRangeProofBundle> seedless =
      build_native_range_ipa_mlwe_hidden_proof_v5(zero, zero, 0, test_asset_id(), test_context());
  ASSERT_TRUE(seedless);
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_v5(seedless->statement, seedless->proof, test_context()),
            MUROK_OK);
  const lattice::Seed development = primitives::blake3(common::as_bytes(kDevelopmentSeedLabel));
  Expected<HiddenRangeProofBundle> seeded = build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(
      zero, zero, 0, test_asset_id(), test_context(), development);
  ASSERT_TRUE(seeded);
  common::Bytes a, b;
  ASSERT_EQ(encode_native_range_ipa_mlwe_hidden_proof_q28_v8(a, seedless->proof), MUROK_OK);
  ASSERT_EQ(encode_native_range_ipa_mlwe_hidden_proof_q28_v8(b, seeded->proof), MUROK_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(seedless->statement, seeded->statement);

  // A 31-byte context is hashed into the statement.
  const common::Bytes context31(31, 0x5c);
  const std::vector<std::uint64_t> all_ones{kMax};
  Expected<HiddenRangeProofBundle> max = build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(
      all_ones, all_ones, 0, test_asset_id(), context31, test_blinding_seed());
  ASSERT_TRUE(max);
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_v5(max->statement, max->proof, context31), MUROK_OK);
  EXPECT_EQ(max->statement.context_digest, primitives::blake3(context31));
}

TEST(HiddenRangeProver, RefusesAmountsThatDoNotBalanceBeforeCommitting) {
  const std::vector<std::uint64_t> none;
  EXPECT_EQ(error_of(prove_transfer(none, {1}, 0)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(prove_transfer({1}, none, 1)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(prove_transfer({10}, {3, 6}, 2)), MUROK_MP_ERR_INVALID_PROOF);
  // The 128-bit sums agree, but no amount above 2^64 - 1 may move: the limb witness refuses it.
  EXPECT_EQ(error_of(prove_transfer({1ULL << 63, 1ULL << 63}, {kMax}, 1)), MUROK_MP_ERR_INVALID_PROOF);
  // Sums that would wrap in 64 bits are not taken for equal.
  EXPECT_EQ(error_of(prove_transfer({kMax, 2}, {0}, 1)), MUROK_MP_ERR_INVALID_PROOF);
}

TEST(HiddenRangeProver, BlindingSeedsMatchKnownAnswers) {
  lattice::Seed blinding;
  for (std::size_t i = 0; i < blinding.size(); ++i) blinding[i] = std::uint8_t(100 + i);
  lattice::Seed out;
  derive_amount_blinding_seed(out, blinding, 1, 2, 1000, range_crs_seed(), range_context());
  EXPECT_EQ(common::to_hex(out), known("amount_seed"));
  derive_bit_blinding_seed(out, blinding, 1, 2, 5, 1, range_crs_seed(), range_context());
  EXPECT_EQ(common::to_hex(out), known("bit_seed"));
  EXPECT_EQ(common::to_hex(primitives::blake3(common::as_bytes(kDevelopmentSeedLabel))), known("development_seed"));
}

// ---- transcript and profile digests -----------------------------------------------------------------

TEST(HiddenRangeDigests, TranscriptMatchesKnownAnswerAndFollowsEveryNodeField) {
  // The generator's transfer records, seed 22: four amount summaries, the balance opening, then the
  // statement's and the proof's own fields.
  SplitMix64 rng(22);
  NativeRangeIpaMlweHiddenProofV5 proof;
  proof.input_proofs.push_back(drawn_amount_summary(rng, 0, 0));
  proof.output_proofs.push_back(drawn_amount_summary(rng, 1, 0));
  proof.output_proofs.push_back(drawn_amount_summary(rng, 1, 1));
  proof.fee_proof = drawn_amount_summary(rng, 2, 0);
  MlweZeroOpeningV5& balance = proof.balance_opening;
  balance.mask_commitment = rng.polyvec<5>();
  balance.witness_response = rng.polyvec<6>();
  balance.error_response = rng.polyvec<5>();
  balance.opening_digest = rng.digest();
  balance.challenge_tag = rng.next();
  balance.witness_linf = rng.next();
  balance.error_linf = rng.next();
  NativeRangeIpaMlweHiddenPublicV5 statement;
  statement.fee = rng.next();
  statement.asset_id = rng.digest();
  statement.crs_digest = rng.digest();
  statement.context_digest = rng.digest();
  proof.balance_digest = rng.digest();
  proof.ipa_root_digest = rng.digest();
  proof.soundness_profile_digest = rng.digest();
  statement.n_in = 1;
  statement.n_out = 2;
  for (const auto* p : {&proof.input_proofs[0], &proof.output_proofs[0], &proof.output_proofs[1], &proof.fee_proof})
    statement.commitments.push_back(p->commitment);
  proof.amount_count = 4;
  common::Bytes context(40);
  for (std::size_t i = 0; i < context.size(); ++i) context[i] = std::uint8_t(i);

  const Digest32 digest = native_range_ipa_mlwe_hidden_transcript_digest_v5(statement, proof, context);
  EXPECT_EQ(common::to_hex(digest), known("transcript_digest"));
  EXPECT_EQ(native_range_ipa_mlwe_hidden_canonical_transcript_dag_digest_v16(statement, proof, context), digest);

  // The proof's own transcript digest is not hashed; the order of the outputs is.
  NativeRangeIpaMlweHiddenProofV5 changed = proof;
  changed.transcript_digest[0] ^= 1;
  EXPECT_EQ(native_range_ipa_mlwe_hidden_transcript_digest_v5(statement, changed, context), digest);
  NativeRangeIpaMlweHiddenPublicV5 reordered = statement;
  std::swap(reordered.commitments[1], reordered.commitments[2]);
  EXPECT_NE(native_range_ipa_mlwe_hidden_transcript_digest_v5(reordered, proof, context), digest);
  changed = proof;
  changed.output_proofs[1].layers[4].accumulator_digest[0] ^= 1;
  EXPECT_NE(native_range_ipa_mlwe_hidden_transcript_digest_v5(statement, changed, context), digest);
}

TEST(HiddenRangeDigests, SoundnessProfileIsFrozen) {
  EXPECT_EQ(common::to_hex(primitives::blake3(common::as_bytes(kRangeSoundnessProfileText))),
            known("profile_text_blake3"));
  primitives::Blake3 h;
  h.update(common::as_bytes(kRangeSoundnessProfileText))
      .update(murok_mlwe_sis_parameter_profile_digest_v16())
      .update(murok_proof_budget_digest_v17())
      .update(murok_transcript_dag_policy_digest_v17())
      .update(murok_security_evidence_obligations_digest_v17());
  const Digest32 digest = native_range_ipa_mlwe_hidden_soundness_profile_digest_v5();
  EXPECT_EQ(digest, h.finalize());
  EXPECT_EQ(native_range_ipa_mlwe_hidden_soundness_profile_digest_explicit_v12(), digest);
  // Every range proof hashes this value: a change to the profile text or to a digest it binds makes
  // every stored proof unverifiable.
  EXPECT_EQ(common::to_hex(digest), "6c355233bda97b8d1aa2167e225c3bd8716890cf3aa915a5413e5833ef8ddcea");
}

// ---- the whole-transfer verifier ----------------------------------------------------------------------

// Output 0 of the typical transfer proven for 30 instead of 3, under the same asset id, context and
// blinding seed; built once per test process. It is a valid proof for that slot, so a transfer that
// takes it with its commitment pays out 27 more than its input holds.
const RangeIpaMlweHiddenAmountProofV5& output_0_of_30() {
  static const RangeIpaMlweHiddenAmountProofV5 proof = [] {
    Expected<HiddenAmountProofWithOpening> built = build_mlwe_hidden_amount_proof_with_blinding_seed(
        lattice::kRoleOutput, 0, 30, test_asset_id(), test_context(), test_blinding_seed());
    if (!built) std::abort();
    return std::move(built->proof);
  }();
  return proof;
}

// An amount verifier that counts its calls and accepts every amount but the one of `refused`, for
// which it returns kAmountRefusal, so that a row shows whether and how far the verification reached
// the amounts.
constexpr MurokErrorCode kAmountRefusal = MUROK_MP_ERR_LIMIT_EXCEEDED;  // no step of the transfer returns it
struct CountingAmounts {
  std::optional<std::pair<std::uint8_t, std::uint32_t>> refused;
  int calls = 0;
  AmountVerifier verifier() {
    return [this](const RangeIpaMlweHiddenAmountProofV5&, std::uint8_t role, std::uint32_t index,
                  const MlweAmountCommitmentV5&, lattice::SeedView, common::ByteSpan) {
      ++calls;
      return refused == std::pair{role, index} ? kAmountRefusal : MUROK_OK;
    };
  }
};

// Each row alters the typical transfer, reseals what the alteration would break unless the row is
// about that digest, and names the code and the number of amounts checked before the refusal (0:
// refused before any amount, 4: after all of them).
TEST(HiddenRangeVerifier, ReachesEveryStep) {
  using Statement = NativeRangeIpaMlweHiddenPublicV5;
  using Proof = NativeRangeIpaMlweHiddenProofV5;
  using Amount = std::pair<std::uint8_t, std::uint32_t>;
  // Output 0 exchanged for the proof of 30 and its commitment, everything resealed: only the balance
  // opening can refuse it.
  const auto creating_money = [](Statement& s, Proof& p, const common::Bytes& context) {
    p.output_proofs[0] = output_0_of_30();
    s.commitments[1] = output_0_of_30().commitment;
    reseal_transfer(s, p, context);
  };
  struct Row {
    const char* name;
    std::function<void(Statement&, Proof&, common::Bytes&)> change;
    MurokErrorCode code;
    int amounts_checked;
  };
  const auto transcript_resealed = [](std::function<void(Proof&)> change) {
    return [change](Statement& s, Proof& p, common::Bytes& context) {
      change(p);
      p.transcript_digest = native_range_ipa_mlwe_hidden_transcript_digest_v5(s, p, context);
    };
  };
  const Row rows[] = {
      {"valid", [](Statement&, Proof&, common::Bytes&) {}, MUROK_OK, 4},
      {"no input in the statement", [](Statement& s, Proof&, common::Bytes&) { s.n_in = 0; },
       MUROK_MP_ERR_INVALID_ARG, 0},
      {"one output proof more", [](Statement&, Proof& p, common::Bytes&) { p.output_proofs.push_back(p.fee_proof); },
       MUROK_MP_ERR_INVALID_PROOF, 0},
      {"amount count", [](Statement&, Proof& p, common::Bytes&) { p.amount_count = 5; }, MUROK_MP_ERR_INVALID_PROOF,
       0},
      {"one commitment less", [](Statement& s, Proof&, common::Bytes&) { s.commitments.pop_back(); },
       MUROK_MP_ERR_INVALID_PROOF, 0},
      {"context digest of another context", [](Statement& s, Proof&, common::Bytes&) { s.context_digest[0] ^= 1; },
       MUROK_MP_ERR_INVALID_PROOF, 0},
      {"another asset id",
       [](Statement& s, Proof&, common::Bytes&) { s.asset_id[0] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF, 0},
      {"output 0 of 30 instead of 3, 27 created", creating_money, MUROK_MP_ERR_INVALID_PROOF, 4},
      {"balance opening", [](Statement&, Proof& p, common::Bytes&) { p.balance_opening.challenge_tag ^= 1; },
       MUROK_MP_ERR_INVALID_PROOF, 4},
      {"balance digest", transcript_resealed([](Proof& p) { p.balance_digest[0] ^= 1; }), MUROK_MP_ERR_INVALID_PROOF,
       4},
      {"IPA root digest", transcript_resealed([](Proof& p) { p.ipa_root_digest[0] ^= 1; }),
       MUROK_MP_ERR_INVALID_PROOF, 4},
      {"soundness profile digest", transcript_resealed([](Proof& p) { p.soundness_profile_digest[0] ^= 1; }),
       MUROK_MP_ERR_INVALID_PROOF, 4},
      {"flipped transcript byte", [](Statement&, Proof& p, common::Bytes&) { p.transcript_digest[17] ^= 1; },
       MUROK_MP_ERR_INVALID_PROOF, 4},
      {"statement fee (bound by the transcript only)", [](Statement& s, Proof&, common::Bytes&) { s.fee += 1; },
       MUROK_MP_ERR_INVALID_PROOF, 4},
  };
  for (const Row& row : rows) {
    Statement s = typical_transfer().statement;
    Proof p = typical_transfer().proof;
    common::Bytes context = test_context();
    row.change(s, p, context);
    CountingAmounts counter;
    EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_with_amount_verifier_v12(s, p, context, counter.verifier()),
              row.code)
        << row.name;
    EXPECT_EQ(counter.calls, row.amounts_checked) << row.name;
  }

  // An amount the verifier refuses: its code comes back unchanged, and no amount after it is checked.
  const Statement& s = typical_transfer().statement;
  for (const auto& [refused, checked] : {std::pair{Amount{lattice::kRoleInput, 0}, 1},
                                         std::pair{Amount{lattice::kRoleOutput, 1}, 3},
                                         std::pair{Amount{lattice::kRoleFee, 0}, 4}}) {
    CountingAmounts counter{refused};
    EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_with_amount_verifier_v12(s, typical_transfer().proof,
                                                                                 test_context(), counter.verifier()),
              kAmountRefusal)
        << int{refused.first} << "/" << refused.second;
    EXPECT_EQ(counter.calls, checked) << int{refused.first} << "/" << refused.second;
  }

  // The amounts themselves: an output proof verified as the other output is refused by the standard
  // and the compact amount checks, and the first failing amount's code is returned unchanged.
  Proof swapped = typical_transfer().proof;
  std::swap(swapped.output_proofs[0], swapped.output_proofs[1]);
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_v5(s, swapped, test_context()), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_compact_v13_nonprod(s, swapped, test_context()),
            MUROK_MP_ERR_INVALID_PROOF);

  // The money-creating transfer passes every amount check of the standard verifier: only the balance
  // opening refuses it.
  Statement unbalanced = s;
  Proof creating = typical_transfer().proof;
  creating_money(unbalanced, creating, test_context());
  const PublicBitBasis basis(test_asset_id(), test_context());
  EXPECT_EQ(check_mlwe_hidden_amount_proof(creating.output_proofs[0], lattice::kRoleOutput, 0,
                                           unbalanced.commitments[1], basis)
                .check,
            AmountCheck::kAccepted);
  EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_v5(unbalanced, creating, test_context()),
            MUROK_MP_ERR_INVALID_PROOF);

  // An amount whose bitness proof is altered, wherever it stands, is refused by the standard verifier:
  // one challenge pair of the input, an output or the fee has its two halves swapped, and everything
  // outside that sub-proof is resealed, so that only the amount check can refuse it.
  const struct {
    const char* name;
    RangeIpaMlweHiddenAmountProofV5& (*amount)(Proof&);
    std::size_t commitment;
  } altered_amounts[] = {
      {"input 0", [](Proof& p) -> auto& { return p.input_proofs[0]; }, 0},
      {"output 1", [](Proof& p) -> auto& { return p.output_proofs[1]; }, 2},
      {"fee", [](Proof& p) -> auto& { return p.fee_proof; }, 3},
  };
  for (const auto& row : altered_amounts) {
    Proof p = typical_transfer().proof;
    RangeIpaMlweHiddenAmountProofV5& amount = row.amount(p);
    const MlweAmountCommitmentV5& commitment = s.commitments[row.commitment];
    const HiddenAmountStatement statement = amount_statement(basis, amount.role, amount.index, commitment);
    ChallengeSplit& split = amount.bitness.challenge_splits[9];
    ASSERT_NE(split.c0, split.c1) << row.name;
    std::swap(split.c0, split.c1);
    amount.bitness.digest = bitness_aggregated_digest_v7(statement, amount.bit_commitments, amount.bitness);
    amount.bitness_digest = amount.bitness.digest;
    reseal_amount(amount);
    reseal_transfer(s, p, test_context());
    EXPECT_EQ(check_mlwe_hidden_amount_proof(amount, amount.role, amount.index, commitment, basis).check,
              AmountCheck::kBitness)
        << row.name;
    EXPECT_EQ(verify_native_range_ipa_mlwe_hidden_proof_v5(s, p, test_context()), MUROK_MP_ERR_INVALID_PROOF)
        << row.name;
  }
}

TEST(HiddenRangeVerifier, CompactAmountCheckTakesCoefficientsUpToSign) {
  const HiddenRangeProofBundle& t = typical_transfer();
  const RangeIpaMlweHiddenAmountProofV5& valid = t.proof.output_proofs[0];
  const auto verify = [&](const RangeIpaMlweHiddenAmountProofV5& p) {
    return verify_mlwe_hidden_amount_proof_compact_v11(p, lattice::kRoleOutput, 0, t.statement.commitments[1],
                                                      test_asset_id(), test_context());
  };
  EXPECT_EQ(verify(valid), MUROK_OK);
  RangeIpaMlweHiddenAmountProofV5 p = valid;
  p.folded_binding.or_zero_coefficients[4] = lattice::add_mod(p.bitness.challenge_splits[4].c0, 1);
  EXPECT_EQ(verify(p), MUROK_MP_ERR_INVALID_PROOF);

  // The basis carriers from the coefficients alone equal those of the explicit bits.
  const PublicBitBasis basis(test_asset_id(), test_context());
  const std::optional<BasisCarriers> carriers = folded_cbit_basis_aggregate_from_coefficients_v13(
      valid.folded_binding.or_zero_coefficients, valid.folded_binding.or_one_coefficients, basis);
  ASSERT_TRUE(carriers);
  EXPECT_EQ(carriers->zero, valid.folded_binding.basis_zero_carrier);
  EXPECT_EQ(carriers->one, valid.folded_binding.basis_one_carrier);
  const std::vector<std::uint64_t> short_list(63);
  EXPECT_FALSE(folded_cbit_basis_aggregate_from_coefficients_v13(short_list, valid.folded_binding.or_one_coefficients,
                                                                 basis));
}

}  // namespace
}  // namespace murok::proofs::native
