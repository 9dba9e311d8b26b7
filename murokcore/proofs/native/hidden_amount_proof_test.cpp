/*
 * Tests hidden-amount proofs in three ways: digests against recorded answers, the verifier against
 * altered proofs, and the two byte encodings against wrong counts and cut input. The digest tests
 * rebuild their records from a seeded generator, so the order of the draws is part of the expected
 * result. The verifier and codec tests start from one proof of a shared transfer and change copies
 * of it. Where an alteration would also upset a digest that covers it, that digest is recomputed,
 * so that the refusal comes from the check under test.
 */
#include "murokcore/proofs/native/hidden_amount_proof.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/proofs/native/hidden_amount_proof_q28.h"
#include "murokcore/proofs/native/hidden_range_prover.h"
#include "murokcore/proofs/native/hidden_range_test_support.h"
#include "murokcore/proofs/native/range_test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::testing::SplitMix64;
using namespace testing;
using common::testing::error_of;

std::string known(const char* name) { return std::string(hidden_range_vectors().at(name).as_string()); }

const PublicBitBasis& test_basis() {
  static const PublicBitBasis basis(test_asset_id(), test_context());
  return basis;
}

// Output 0 of the typical transfer (amount 3) and its public commitment.
const RangeIpaMlweHiddenAmountProofV5& valid_amount() { return typical_transfer().proof.output_proofs[0]; }
const MlweAmountCommitmentV5& valid_commitment() { return typical_transfer().statement.commitments[1]; }

// ---- known answers ------------------------------------------------------------------------------

TEST(HiddenAmountDigests, MatchKnownAnswers) {
  // The records of scripts/gen_hidden_range_vectors.py (single amount), seed 21 in its order.
  SplitMix64 rng(21);
  // The draws must keep this order: the commitment, the 64 digests, then layer 0. An extra or
  // moved draw shifts the generator and changes the values after it.
  const MlweAmountCommitmentV5 c = drawn_commitment(rng, 1, 2);
  std::vector<MlweAmountCommitmentV5> bits(kAmountBits);
  for (auto& bit : bits) bit.commitment_digest = rng.digest();
  const Digest32 layer0 = rng.digest();
  const lattice::Seed crs = range_crs_seed();
  const HiddenAmountStatement s{1, 2, c, crs, range_context()};

  // Round 0 of the fold by hand: the round number and the layer digest enter the transcript before
  // the challenge is drawn, the same order that reseal_fold_challenges uses.
  MurokMerlinTranscript t = mlwe_hidden_amount_transcript(s);
  t.append_u32(kFoldLayerMessage, 0);
  t.append_message(kFoldLayerDigestMessage, layer0);
  Digest32 challenge;
  t.challenge_bytes(kFoldChallengeLabel, challenge);
  EXPECT_EQ(common::to_hex(challenge), known("fold_challenge_round0"));
  EXPECT_EQ(common::to_hex(limb_reconstruction_digest_from_bits(s, bits)), known("limb_digest"));

  RangeIpaMlweHiddenAmountProofV5 p;
  p.role = 1;
  p.index = 2;
  p.commitment = c;
  // The list order is the draw order: the first digest goes to cbit_root and the last to
  // opening_digest, so reordering the list breaks the known answers.
  for (Digest32* d : {&p.cbit_root, &p.final_commitment_digest, &p.bitness_digest, &p.folded_binding.binding_digest,
                      &p.reconstruction_opening.opening_digest})
    *d = rng.digest();
  p.value_norm_bound = kValueNormBoundLimit;
  p.blinding_norm_bound = kBlindingNormBoundLimit;
  // The order matters from here: the limb digest is stored before the opening commitment digest is
  // taken from the record, and that one is stored before the range digest is taken.
  p.limb_reconstruction_digest = limb_reconstruction_digest_from_bits(s, bits);
  p.opening_commitment_digest = hidden_amount_opening_commitment_digest(p);
  EXPECT_EQ(common::to_hex(p.opening_commitment_digest), known("norm_digest"));
  EXPECT_EQ(common::to_hex(hidden_amount_range_digest(p)), known("range_digest"));

  // The prover's own derivations: a bit leaf, a simulated challenge, a layer digest and a node of the
  // next layer.
  const MlweAmountCommitmentV5 bit = drawn_commitment(rng, 3, 9);
  EXPECT_EQ(common::to_hex(hidden_amount_bit_leaf(s, 9, bit)), known("bit_leaf_9"));
  EXPECT_EQ(hidden_amount_simulated_challenge(s, 9, 0, bit),
            hidden_range_vectors().at("simulated_challenge_9").to_number<std::uint64_t>());
  const std::array<Digest32, 4> nodes{rng.digest(), rng.digest(), rng.digest(), rng.digest()};
  const Digest32 layer_challenge = rng.digest();
  EXPECT_EQ(common::to_hex(hidden_amount_fold_layer_digest(3, nodes)), known("fold_layer_3"));
  // Node 1 of the next layer comes from the pair at 2 * 1 and 2 * 1 + 1, hence nodes[2] and
  // nodes[3].
  EXPECT_EQ(common::to_hex(hidden_amount_fold_node(s, 3, 1, nodes[2], nodes[3], layer_challenge)),
            known("fold_node_3_1"));
}

TEST(HiddenAmountDigests, BalanceAndRootMatchKnownAnswers) {
  // The transfer records of the generator, seed 22: four amount summaries, then the balance opening.
  SplitMix64 rng(22);
  std::vector<RangeIpaMlweHiddenAmountProofV5> inputs, outputs;
  inputs.push_back(drawn_amount_summary(rng, 0, 0));
  outputs.push_back(drawn_amount_summary(rng, 1, 0));
  outputs.push_back(drawn_amount_summary(rng, 1, 1));
  const RangeIpaMlweHiddenAmountProofV5 fee = drawn_amount_summary(rng, 2, 0);
  MlweZeroOpeningV5 balance;
  balance.mask_commitment = rng.polyvec<5>();
  balance.witness_response = rng.polyvec<6>();
  balance.error_response = rng.polyvec<5>();
  balance.opening_digest = rng.digest();
  balance.challenge_tag = rng.next();
  common::Bytes context(40);
  for (std::size_t i = 0; i < context.size(); ++i) context[i] = std::uint8_t(i);
  EXPECT_EQ(common::to_hex(balance_mlwe_digest_v5(inputs, outputs, fee, balance, context)), known("balance_digest"));
  EXPECT_EQ(common::to_hex(ipa_root_digest_mlwe_v5(inputs, outputs, fee)), known("ipa_root_digest"));
}

// ---- verification -------------------------------------------------------------------------------

TEST(HiddenAmountVerifier, AcceptsTheProverAmountsAndOnlyAsTheirOwnRoleAndIndex) {
  const RangeIpaMlweHiddenAmountProofV5& p = valid_amount();
  EXPECT_EQ(p.value_norm_bound, 1u);
  EXPECT_EQ(p.blinding_norm_bound, 1048576u);
  EXPECT_EQ(verify_mlwe_hidden_amount_proof(p, lattice::kRoleOutput, 0, valid_commitment(), test_asset_id(),
                                            test_context()),
            MUROK_OK);
  // The first pair keeps the output role and changes the index from 0 to 1; the second keeps index
  // 0 and changes the role.
  for (const auto& [role, index] : {std::pair{std::uint8_t{1}, 1u}, std::pair{std::uint8_t{0}, 0u}}) {
    const AmountVerdict v = check_mlwe_hidden_amount_proof(p, role, index, valid_commitment(), test_basis());
    EXPECT_EQ(v.check, AmountCheck::kStatement);
    EXPECT_EQ(v.code, MUROK_MP_ERR_INVALID_PROOF);
  }
}

// Gives bit commitment `bit` another role and index with the digest that matches them, so that only
// the check of the role and index can refuse it.
void rebind_bit(RangeIpaMlweHiddenAmountProofV5& p, std::uint32_t bit, std::uint8_t role, std::uint32_t index) {
  // The committed vector stays as it was; only its labels and the digest over them change.
  MlweAmountCommitmentV5& c = p.bit_commitments[bit];
  c.role = role;
  c.index = index;
  c.commitment_digest = lattice::mlwe_amount_commitment_digest_v5(role, index, c.commitment, c.crs_digest,
                                                                   test_basis().crs().seed(), test_context());
}

// Draws every round's challenge again after the proof's own layer digests, as the prover does, so that
// an altered layer digest is refused only by the link between the record and the bits.
void reseal_fold_challenges(const HiddenAmountStatement& s, RangeIpaMlweHiddenAmountProofV5& p) {
  // One transcript runs through all the rounds, so a changed digest in round 0 alters the
  // challenges of rounds 0 to 5. That is why the loop redraws each of them and not just the
  // altered round's.
  MurokMerlinTranscript t = mlwe_hidden_amount_transcript(s);
  for (std::uint32_t round = 0; round < kFoldRounds; ++round) {
    t.append_u32(kFoldLayerMessage, round);
    t.append_message(kFoldLayerDigestMessage, p.layers[round].layer_digest);
    t.challenge_bytes(kFoldChallengeLabel, p.layers[round].challenge_seed);
  }
}

// Each row alters the valid amount proof, reseals what the alteration would break unless the row is
// about that digest, and names the step of the verifier that must refuse it.
TEST(HiddenAmountVerifier, ReachesEveryStep) {
  using Proof = RangeIpaMlweHiddenAmountProofV5;
  // change receives the public commitment as well as the proof because one row alters both; reseal
  // tells the loop whether to call reseal_amount afterwards, and check is the step expected to
  // refuse.
  struct Row {
    const char* name;
    std::function<void(Proof&, MlweAmountCommitmentV5&)> change;
    bool reseal;
    AmountCheck check;
  };
  const auto bump = [](lattice::Poly& p) { p.coeffs[0] = lattice::add_mod(p.coeffs[0], 1); };
  const HiddenAmountStatement statement =
      amount_statement(test_basis(), lattice::kRoleOutput, 0, valid_commitment());
  // Some rows separate conditions that share a step: bits 3 and 4 swapped are each intact but
  // stand at the wrong position, while bit 7 has the right position and a digest that no longer
  // fits. The rows for bit 63 reach the last element, which a loop ending one too early would
  // miss.
  const Row rows[] = {
      {"value norm bound 2", [](Proof& p, auto&) { p.value_norm_bound = 2; }, true, AmountCheck::kStatement},
      {"blinding norm bound 2^20 + 1", [](Proof& p, auto&) { p.blinding_norm_bound = 1048577; }, true,
       AmountCheck::kStatement},
      {"commitment copy of another vector", [&](Proof& p, auto&) { bump(p.commitment.commitment[1]); }, true,
       AmountCheck::kStatement},
      {"public commitment with a wrong digest",
       [](Proof& p, MlweAmountCommitmentV5& c) {
         // Both copies get the same wrong digest, so comparing them finds no difference and the
         // refusal has to come from checking the digest itself.
         c.commitment_digest[0] ^= 1;
         p.commitment.commitment_digest = c.commitment_digest;
       },
       true, AmountCheck::kCommitment},
      {"63 bit commitments", [](Proof& p, auto&) { p.bit_commitments.pop_back(); }, true, AmountCheck::kBitCount},
      {"bit 5 with index 6", [](Proof& p, auto&) { rebind_bit(p, 5, lattice::kRolePublicBasis, 6); }, true,
       AmountCheck::kBitCommitments},
      {"bit 0 with an output's role", [](Proof& p, auto&) { rebind_bit(p, 0, lattice::kRoleOutput, 0); }, true,
       AmountCheck::kBitCommitments},
      {"bits 3 and 4 swapped", [](Proof& p, auto&) { std::swap(p.bit_commitments[3], p.bit_commitments[4]); }, true,
       AmountCheck::kBitCommitments},
      {"bit 7 with a wrong digest", [](Proof& p, auto&) { p.bit_commitments[7].commitment_digest[3] ^= 1; }, true,
       AmountCheck::kBitCommitments},
      {"bit 63 with index 64", [](Proof& p, auto&) { rebind_bit(p, 63, lattice::kRolePublicBasis, 64); }, true,
       AmountCheck::kBitCommitments},
      {"bit 63 with a wrong digest", [](Proof& p, auto&) { p.bit_commitments[63].commitment_digest[0] ^= 1; }, true,
       AmountCheck::kBitCommitments},
      {"reconstruction challenge tag", [](Proof& p, auto&) { p.reconstruction_opening.challenge_tag ^= 1; }, true,
       AmountCheck::kReconstruction},
      {"bitness digest copy", [](Proof& p, auto&) { p.bitness_digest[0] ^= 1; }, true, AmountCheck::kBitness},
      {"limb digest", [](Proof& p, auto&) { p.limb_reconstruction_digest[0] ^= 1; }, true, AmountCheck::kLimbDigest},
      {"round 0 width 16", [](Proof& p, auto&) { p.layers[0].remaining_len = 16; }, true, AmountCheck::kFoldRecord},
      {"round 2 accumulator all zero", [](Proof& p, auto&) { p.layers[2].accumulator_digest = {}; }, true,
       AmountCheck::kFoldRecord},
      {"round 3 challenge", [](Proof& p, auto&) { p.layers[3].challenge_seed[9] ^= 1; }, true,
       AmountCheck::kFoldRecord},
      {"round 4 layer digest", [](Proof& p, auto&) { p.layers[4].layer_digest[9] ^= 1; }, true,
       AmountCheck::kFoldRecord},
      {"round 5 challenge", [](Proof& p, auto&) { p.layers[5].challenge_seed[0] ^= 1; }, true,
       AmountCheck::kFoldRecord},
      {"c-bit root not round 0's layer digest, challenges redrawn",
       [&](Proof& p, auto&) {
         // The flip separates round 0's layer digest from cbit_root and also spoils the drawn
         // challenges. Redrawing them removes the second mismatch, so the row tests the link to
         // the root alone.
         p.layers[0].layer_digest[0] ^= 1;
         reseal_fold_challenges(statement, p);
       },
       true, AmountCheck::kFoldRecord},
      {"fold root not the last accumulator", [](Proof& p, auto&) { p.final_commitment_digest[0] ^= 1; }, true,
       AmountCheck::kFoldRecord},
      {"opening commitment digest", [](Proof& p, auto&) { p.opening_commitment_digest[0] ^= 1; }, false,
       AmountCheck::kOpeningDigest},
      {"range digest", [](Proof& p, auto&) { p.range_digest[31] ^= 1; }, false, AmountCheck::kRangeDigest},
  };
  for (const Row& row : rows) {
    Proof p = valid_amount();
    MlweAmountCommitmentV5 c = valid_commitment();
    row.change(p, c);
    // The last two rows skip this because it would restore the very digest they alter. For the
    // others it brings the outer digests in line with the change.
    if (row.reseal) reseal_amount(p);
    // The altered c is passed here and not valid_commitment(), or the row that changes the public
    // commitment would lose half of its alteration.
    const AmountVerdict v = check_mlwe_hidden_amount_proof(p, lattice::kRoleOutput, 0, c, test_basis());
    EXPECT_EQ(v.check, row.check) << row.name;
    EXPECT_EQ(v.code, MUROK_MP_ERR_INVALID_PROOF) << row.name;
  }
}

// The alterations of the bitness proof and the folded binding that need a real amount (both branches
// with non-zero challenges, a bit vector that is not the public basis): each reaches the check it
// names inside the sub-proof, and the amount verifier refuses it at that sub-proof's step.
TEST(HiddenAmountVerifier, SubProofAlterationsReachTheirChecks) {
  const HiddenAmountStatement s = amount_statement(test_basis(), lattice::kRoleOutput, 0, valid_commitment());
  const auto amount_check = [&](const RangeIpaMlweHiddenAmountProofV5& p) {
    return check_mlwe_hidden_amount_proof(p, lattice::kRoleOutput, 0, valid_commitment(), test_basis()).check;
  };

  {  // One pair's c0 and c1 swapped: the challenge sum holds, the response equations do not.
    RangeIpaMlweHiddenAmountProofV5 p = valid_amount();
    ChallengeSplit& split = p.bitness.challenge_splits[9];
    // If the two were equal, the swap would change nothing and the proof would stay valid.
    ASSERT_NE(split.c0, split.c1);
    std::swap(split.c0, split.c1);
    // The inner digest is taken after the swap and then copied to the outer field, so that neither
    // digest is stale when the response equations are checked.
    p.bitness.digest = bitness_aggregated_digest_v7(s, p.bit_commitments, p.bitness);
    p.bitness_digest = p.bitness.digest;
    EXPECT_EQ(check_bitness_aggregated_proof_v7(s, p.bit_commitments, p.bitness, test_basis()),
              BitnessCheck::kZeroBranchRelation);
    EXPECT_EQ(amount_check(p), AmountCheck::kBitness);
  }

  using Binding = FoldedCBitBindingProofV10;
  // Each row names two results: one for the full check, which also sees the bit commitments, and
  // one for the common check, which does not. The first two rows make the same change; resealing
  // moves the common check's refusal from the carrier digests to the super-opening, while the full
  // check stops at kCarriers both times. The or-zero row passes the common check, so its refusal
  // depends on the full one. gamma + q has the same residue as gamma and must still be refused.
  const BindingMutation rows[] = {
      {"stored weighted carrier changed", [](Binding& b) { b.weighted_carrier[2].coeffs[7] ^= 1; }, false,
       BindingCheck::kCarriers, CommonBindingCheck::kCarrierDigests},
      {"stored weighted carrier changed, digests and gamma resealed",
       [](Binding& b) { b.weighted_carrier[2].coeffs[7] ^= 1; }, true, BindingCheck::kCarriers,
       CommonBindingCheck::kSuperOpening},
      {"gamma stored as gamma + q", [](Binding& b) { b.gamma += kQ; }, false, BindingCheck::kCommon,
       CommonBindingCheck::kCarrierDigests},
      {"or-zero coefficients holding -s_i c0_i",
       [](Binding& b) {
         // Negates c modulo q; the outer remainder turns a zero into 0 instead of q, so the list
         // stays in range.
         for (auto& c : b.or_zero_coefficients) c = (kQ - c) % kQ;
       },
       false, BindingCheck::kOrLists, CommonBindingCheck::kAccepted},
      {"super-opening witness norm off by one", [](Binding& b) { b.witness_linf += 1; }, false, BindingCheck::kCommon,
       CommonBindingCheck::kNorms},
  };
  for (const BindingMutation& row : rows) {
    RangeIpaMlweHiddenAmountProofV5 p = valid_amount();
    Binding& b = p.folded_binding;
    row.change(b);
    // Resealing goes from the inside out: the binding's derived values, then the binding digest,
    // then the digests of the amount proof. Another order would leave an outer digest computed
    // over values that change afterwards.
    if (row.reseal) reseal_binding(b, s, p.bitness, p.cbit_root);
    // The binding digest follows every stored field, so that only the named check can refuse.
    b.binding_digest = folded_cbit_binding_digest_v10(s, p.bitness, b, p.cbit_root);
    reseal_amount(p);
    EXPECT_EQ(check_folded_cbit_binding_v10(s, p.bit_commitments, p.bitness, b, p.cbit_root, test_basis()), row.full)
        << row.name;
    EXPECT_EQ(check_folded_cbit_common_v11(s, p.bitness, b, p.cbit_root, test_basis().crs()), row.common) << row.name;
    EXPECT_EQ(amount_check(p), AmountCheck::kBinding) << row.name;
  }
}

// ---- encodings ----------------------------------------------------------------------------------

// The offset of the round count in the v8 form of a proof with `bits` bit commitments.
constexpr std::size_t round_count_offset(std::size_t bits) {
  // Adds up the fields before the round count in wire order. With 64 bits of 4569 bytes each, the
  // result lies 292,416 bytes further on than with 0; in both forms 716 bytes remain from there.
  return 1 + 4 + kAmountCommitmentQ28Size + 4 + bits * kAmountCommitmentQ28Size + 32 + kBitnessQ28Size +
         kFoldedBindingQ28Size + 32 + kZeroOpeningQ28Size + 32;
}
// The bit count comes before the bit commitments, so this offset is the same in both forms: 1 + 4
// + 4569 = 4574.
constexpr std::size_t kBitCountOffset = 1 + 4 + kAmountCommitmentQ28Size;

// Each u32 count written over a valid encoding is refused with -4, even with every byte that follows.
template <typename Decode>
void expect_counts_refused(const common::Bytes& bytes, Decode decode,
                           std::initializer_list<std::pair<std::size_t, std::uint32_t>> counts) {
  // Each pair patches its own copy, so just one count is wrong. The length is unchanged, which is
  // why the code must be -4 and not the -1 of short input.
  for (const auto& [offset, value] : counts) {
    common::Bytes bad = bytes;
    common::store_le32(bad.data() + offset, value);
    RangeQ28Cursor cursor(bad);
    EXPECT_EQ(error_of(decode(cursor)), MUROK_MP_ERR_DOMAIN) << offset << " " << value;
  }
}

TEST(HiddenAmountCodec, V8RoundTripsInItsSizeAndRefusesWrongCountsAndShortInput) {
  const RangeIpaMlweHiddenAmountProofV5& p = valid_amount();
  common::Bytes bytes;
  ASSERT_EQ(append_amount_proof_q28_v8(bytes, p), MUROK_OK);
  ASSERT_EQ(bytes.size(), 678486u);
  RangeQ28Cursor cursor(bytes);
  Expected<RangeIpaMlweHiddenAmountProofV5> decoded = decode_amount_proof_q28_v8(cursor);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, p);
  EXPECT_EQ(cursor.remaining(), 0u);

  // Cuts inside the role, the bit commitments, a polynomial of the bitness proof, the binding, the
  // rounds and the last digest.
  for (std::size_t cut : {std::size_t{1}, kBitCountOffset + 2, kBitCountOffset + 4 + 5 * 4569 + 17,
                          std::size_t{300000}, std::size_t{550000}, round_count_offset(64) + 250, bytes.size() - 1}) {
    // The cut at the round count plus 250 leaves 246 bytes of rounds: rounds 0 and 1 take 200, and
    // the other 46 end 14 bytes into round 2's challenge seed.
    RangeQ28Cursor short_cursor(common::ByteSpan(bytes).first(cut));
    EXPECT_EQ(error_of(decode_amount_proof_q28_v8(short_cursor)), MUROK_MP_ERR_INVALID_ARG) << cut;
  }
  // 63 and 65 lie on either side of the one accepted bit count. With 63 there are more than enough
  // bytes for the list, so the count alone must cause the refusal.
  expect_counts_refused(bytes, decode_amount_proof_q28_v8,
                        {{kBitCountOffset, 63}, {kBitCountOffset, 65}, {round_count_offset(64), 5}});

  RangeIpaMlweHiddenAmountProofV5 short_of_bits = p;
  short_of_bits.bit_commitments.pop_back();
  common::Bytes refused;
  EXPECT_EQ(append_amount_proof_q28_v8(refused, short_of_bits), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_TRUE(refused.empty());
}

TEST(HiddenAmountCodec, FoldedFormCarriesNoBits) {
  const RangeIpaMlweHiddenAmountProofV5& p = valid_amount();
  common::Bytes bytes;
  ASSERT_EQ(append_amount_proof_q28_folded_v11(bytes, p), MUROK_OK);
  ASSERT_EQ(bytes.size(), 386070u);
  RangeQ28Cursor cursor(bytes);
  Expected<RangeIpaMlweHiddenAmountProofV5> decoded = decode_amount_proof_q28_folded_v11(cursor);
  ASSERT_TRUE(decoded);
  // The folded form drops the bits, so the decoded value is compared with a copy whose list is
  // empty and whose other fields are unchanged.
  RangeIpaMlweHiddenAmountProofV5 without_bits = p;
  without_bits.bit_commitments.clear();
  EXPECT_EQ(*decoded, without_bits);

  // 64 is the count that the v8 form carries, so the folded decoder must refuse that form; 5 and 7
  // lie on either side of the six rounds.
  expect_counts_refused(bytes, decode_amount_proof_q28_folded_v11,
                        {{kBitCountOffset, 64}, {round_count_offset(0), 5}, {round_count_offset(0), 7}});
  // One byte less cuts the range digest, the last field read.
  RangeQ28Cursor short_cursor(common::ByteSpan(bytes).first(bytes.size() - 1));
  EXPECT_EQ(error_of(decode_amount_proof_q28_folded_v11(short_cursor)), MUROK_MP_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace murok::proofs::native
