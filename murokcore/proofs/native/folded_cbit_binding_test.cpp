/*
 * Tests the folded c-bit binding from three sides: its digests against stored known answers, its
 * carriers and verifiers against altered data, and its byte encoding against round trips, cuts and
 * bad bytes. One valid binding is shared, and a test that alters it works on a copy. The
 * table-driven test gives the same altered copy to the full and the common verification, which
 * shows the changes that the common one leaves to the full one.
 */
#include "murokcore/proofs/native/folded_cbit_binding.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/proofs/native/folded_cbit_binding_q28.h"
#include "murokcore/proofs/native/range_test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using namespace testing;
using Binding = FoldedCBitBindingProofV10;
using common::testing::error_of;

// Built once, on the first call, and handed out as const. A test that needs a changed binding
// takes a copy; otherwise results would depend on the order in which the tests run.
const Binding& valid_binding() {
  static const Binding b = degenerate_binding();
  return b;
}

std::string hex(common::ByteSpan b) { return common::to_hex(b); }
std::string known(const char* key) {
  return std::string(range_proof_vectors().at("folded").at(key).as_string());
}

// ---- digests ----------------------------------------------------------------------------------

TEST(FoldedBindingDigests, MatchKnownAnswers) {
  // The synthetic values of scripts/gen_range_proof_vectors.py (folded section), seed 5 in its order.
  SplitMix64 rng(5);
  // Every draw advances rng, so the order of the statements below is part of the vectors: a draw
  // added, dropped or moved shifts the later values and breaks the known answers that depend on
  // them. Role 1 and index 2 are fixed, not drawn.
  lattice::MlweAmountCommitmentV5 amount;
  amount.commitment = rng.polyvec<5>();
  amount.commitment_digest = rng.digest();
  amount.crs_digest = rng.digest();
  BitnessAggregatedProofV7 bitness;
  bitness.digest = rng.digest();
  const Digest32 cbit_root = rng.digest();
  const lattice::Seed crs = range_crs_seed();
  const HiddenAmountStatement s{1, 2, amount, crs, range_context()};

  EXPECT_EQ(hex(folded_cbit_carrier_digest_v10(kWeightedCarrierLabel, rng.polyvec<5>())),
            known("carrier_digest_weighted"));
  // Declarators in one declaration are initialised from left to right, so weighted takes the first
  // of these three draws.
  const Digest32 weighted = rng.digest(), or_zero = rng.digest(), or_one = rng.digest();
  EXPECT_EQ(folded_cbit_gamma_v10(s, bitness.digest, weighted, or_zero, or_one, cbit_root),
            range_proof_vectors().at("folded").at("gamma").to_number<std::uint64_t>());
  std::vector<ChallengeSplit> pairs(3);
  // A braced list evaluates its items from left to right, so the first member gets the earlier
  // draw. Ordinary function arguments would leave that order open.
  for (ChallengeSplit& p : pairs) p = {rng.next(), rng.next()};
  EXPECT_EQ(hex(folded_cbit_challenge_splits_digest_v11(pairs)), known("challenge_splits_digest"));

  Binding b;
  b.super_opening_witness = rng.polyvec<6>();
  b.super_opening_error = rng.polyvec<5>();
  b.witness_linf = rng.next();
  b.error_linf = rng.next();
  EXPECT_EQ(hex(folded_cbit_super_opening_digest_v11(b, crs, range_context())), known("super_opening_digest"));

  // The digests filled in from here on are plain draws that match no field. That is enough because
  // this test hashes the record and does not verify it.
  b.gamma = rng.next();
  for (Digest32* d : {&b.algebraic_root_digest, &b.weighted_digest, &b.or_zero_digest, &b.or_one_digest,
                      &b.basis_zero_digest, &b.basis_one_digest, &b.vector_root.root_digest,
                      &b.vector_root.vector_digest, &b.vector_root.root_crs_digest, &b.algebraic_opening.opening_digest,
                      &b.weighted_opening.opening_digest, &b.or_zero_opening.opening_digest,
                      &b.or_one_opening.opening_digest})
    *d = rng.digest();
  b.or_zero_coefficients.resize(64);
  for (auto& c : b.or_zero_coefficients) c = rng.next();
  b.or_one_coefficients.resize(64);
  for (auto& c : b.or_one_coefficients) c = rng.next();
  b.hidden_vector_ipa.proof_digest = rng.digest();
  b.cross_digest = rng.digest();
  b.super_opening_digest = rng.digest();
  // Drawn a second time, so the binding digest covers other norms than the super-opening digest
  // above. Dropping these two lines as repeats would change the expected answer.
  b.witness_linf = rng.next();
  b.error_linf = rng.next();
  bitness.challenge_splits.resize(64);
  for (ChallengeSplit& p : bitness.challenge_splits) p = {rng.next(), rng.next()};
  EXPECT_EQ(hex(folded_cbit_binding_digest_v10(s, bitness, b, cbit_root)), known("binding_digest"));
}

// ---- carriers ---------------------------------------------------------------------------------

TEST(FoldedBindingCarriers, CountsAndPairRanges) {
  const DegenerateAmount& a = degenerate_amount();
  const HiddenAmountStatement s = a.statement();
  // 63 commitments here, and 63 challenge splits below, must each give an empty result, because
  // every one of the 64 bits needs its own commitment and its own split.
  EXPECT_EQ(folded_cbit_carriers_v10(s, std::span(a.bits).first(63), a.bitness), std::nullopt);
  BitnessAggregatedProofV7 short_pairs = a.bitness;
  short_pairs.challenge_splits.pop_back();
  EXPECT_EQ(folded_cbit_basis_aggregate_carriers_v11(s, short_pairs, a.bits), std::nullopt);

  // A pair (q, 0): the carriers refuse it, the basis carriers reduce it, and the v10 check rejects.
  BitnessAggregatedProofV7 q_pair = a.bitness;
  q_pair.challenge_splits[3] = {kQ, 0};
  EXPECT_EQ(folded_cbit_carriers_v10(s, a.bits, q_pair), std::nullopt);
  // q leaves remainder 0, so an aggregate that reduces its pairs must give the same result for (q,
  // 0) as for (0, 0). This copy supplies the second side of that comparison.
  BitnessAggregatedProofV7 zero_pair = a.bitness;
  zero_pair.challenge_splits[3] = {0, 0};
  const auto reduced = folded_cbit_basis_aggregate_carriers_v11(s, q_pair, a.bits);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(reduced->zero, folded_cbit_basis_aggregate_carriers_v11(s, zero_pair, a.bits)->zero);
  // The result is kCarriersUnavailable and not kCarriers: without recomputed carriers there is
  // nothing to compare the binding's own carriers with.
  EXPECT_EQ(check_folded_cbit_binding_v10(s, a.bits, q_pair, valid_binding(), kTestCbitRoot),
            BindingCheck::kCarriersUnavailable);
}

// ---- checks -----------------------------------------------------------------------------------

TEST(FoldedBinding, AcceptsAValidBinding) {
  const DegenerateAmount& a = degenerate_amount();
  EXPECT_EQ(check_folded_cbit_binding_v10(a.statement(), a.bits, a.bitness, valid_binding(), kTestCbitRoot),
            BindingCheck::kAccepted);
  EXPECT_TRUE(folded_cbit_verify_common_v11(a.statement(), a.bitness, valid_binding(), kTestCbitRoot));
}

// Each row alters the valid binding, reseals the digests derived from its fields unless the row is
// about one of them, and names the check of the full v10 verification and of the common v11
// verification that must refuse it.
TEST(FoldedBinding, VerifiersReachEveryCheck) {
  const DegenerateAmount& a = degenerate_amount();
  const HiddenAmountStatement s = a.statement();
  using Row = BindingMutation;
  // Adds 1 mod q, so a coefficient of q - 1 becomes 0 and stays in range. The row then fails for
  // its content and not for an unreduced value.
  auto bump = [](lattice::Poly& p) { p.coeffs[0] = lattice::add_mod(p.coeffs[0], 1); };
  // The first two rows make the same change: unsealed, the common check stops at the stale carrier
  // digest; resealed, it gets as far as the super-opening relation. Rows whose common result is
  // kAccepted hold changes that only the full verification detects after resealing. gamma + q has
  // the same residue as gamma and is still refused, so gamma must match as a plain number.
  // witness_linf + 1 would still bound the witness and is refused too, so that norm must be exact.
  const Row rows[] = {
      {"weighted carrier changed", [&](Binding& b) { bump(b.weighted_carrier[2]); }, false, BindingCheck::kCarriers,
       CommonBindingCheck::kCarrierDigests},
      {"weighted carrier changed, digests resealed", [&](Binding& b) { bump(b.weighted_carrier[2]); }, true,
       BindingCheck::kCarriers, CommonBindingCheck::kSuperOpening},
      {"algebraic carrier in NTT domain", [](Binding& b) { b.algebraic_root_carrier[0].domain = 1; }, true,
       BindingCheck::kCarriers, CommonBindingCheck::kCarrierDomain},
      {"basis-one carrier changed", [&](Binding& b) { bump(b.basis_one_carrier[0]); }, true, BindingCheck::kCarriers,
       CommonBindingCheck::kAccepted},
      {"z unreduced", [](Binding& b) { b.super_opening_witness[1].coeffs[0] = kQ; }, false, BindingCheck::kCommon,
       CommonBindingCheck::kOpeningDomain},
      {"gamma + q", [](Binding& b) { b.gamma += kQ; }, false, BindingCheck::kCommon,
       CommonBindingCheck::kCarrierDigests},
      {"basis-zero digest", [](Binding& b) { b.basis_zero_digest[0] ^= 1; }, false, BindingCheck::kCommon,
       CommonBindingCheck::kCarrierDigests},
      {"root digest", [](Binding& b) { b.vector_root.root_digest[0] ^= 1; }, true, BindingCheck::kVectorRoot,
       CommonBindingCheck::kAccepted},
      {"opening value", [&](Binding& b) { bump(b.weighted_opening.value[0]); }, true, BindingCheck::kOpeningValues,
       CommonBindingCheck::kAccepted},
      {"or-zero list negated", [](Binding& b) {
         // 0 stays 0 because q - 0 would be the unreduced q; any other reduced c becomes q - c, as
         // 5 becomes q - 5. The entries stay below q, so the list is wrong only in its values.
         for (auto& c : b.or_zero_coefficients) c = c == 0 ? 0 : kQ - c;
       }, true, BindingCheck::kOrLists, CommonBindingCheck::kAccepted},
      {"argument digest", [](Binding& b) { b.hidden_vector_ipa.proof_digest[0] ^= 1; }, true,
       BindingCheck::kHiddenVector, CommonBindingCheck::kAccepted},
      {"or-one opening digest", [](Binding& b) { b.or_one_opening.opening_digest[0] ^= 1; }, true,
       BindingCheck::kOpenings, CommonBindingCheck::kAccepted},
      {"cross digest", [](Binding& b) { b.cross_digest[0] ^= 1; }, false, BindingCheck::kCommon,
       CommonBindingCheck::kCrossDigest},
      {"witness_linf + 1", [](Binding& b) { b.witness_linf += 1; }, true, BindingCheck::kCommon,
       CommonBindingCheck::kNorms},
      {"error_linf - 1", [](Binding& b) { b.error_linf -= 1; }, true, BindingCheck::kCommon, CommonBindingCheck::kNorms},
      {"super-opening digest", [](Binding& b) { b.super_opening_digest[0] ^= 1; }, false, BindingCheck::kCommon,
       CommonBindingCheck::kSuperDigest},
      {"binding digest", [](Binding& b) { b.binding_digest[0] ^= 1; }, false, BindingCheck::kCommon,
       CommonBindingCheck::kBindingDigest},
  };
  for (const Row& row : rows) {
    Binding b = valid_binding();
    row.change(b);
    // Must follow the change, since it derives the digests from the fields as they now stand;
    // resealing first would leave digests of the old fields.
    if (row.reseal) reseal_binding(b, s, a.bitness);
    EXPECT_EQ(check_folded_cbit_binding_v10(s, a.bits, a.bitness, b, kTestCbitRoot), row.full) << row.name;
    EXPECT_EQ(check_folded_cbit_common_v11(s, a.bitness, b, kTestCbitRoot), row.common) << row.name;
  }
}

// ---- encoding ---------------------------------------------------------------------------------

TEST(FoldedBindingCodec, RoundTripsInItsSize) {
  const Binding& b = valid_binding();
  common::Bytes bytes;
  ASSERT_EQ(append_folded_cbit_binding_q28_v11_compact(bytes, b), MUROK_OK);
  // The size is spelled out instead of taken from the header's constant, so a layout change that
  // moves the code and the constant together still fails here.
  ASSERT_EQ(bytes.size(), 336316u);
  RangeQ28Cursor cursor(bytes);
  EXPECT_EQ(decode_folded_cbit_binding_q28_v11(cursor), b);
  EXPECT_EQ(cursor.remaining(), 0u);

  // Truncations: every cut through the fixed-size head, the lists and the tail, and a stride through
  // the rest (the argument's own cuts are covered by its codec test).
  constexpr std::size_t kLists = 6 * 4500 + 4604 + 4 * 4600;
  // kLists is 27,000 + 4,604 + 18,400 = 50,004, the offset of the or-zero list. Each list takes 4
  // bytes of count and 64 * 8 bytes of entries, 516 in all, so the argument starts at 50,004 +
  // 1,032 = 51,036.
  constexpr std::size_t kArgument = kLists + 2 * 516;
  std::vector<std::size_t> cuts;
  // Begins at n = 0, so the empty input is among the cuts.
  for (std::size_t n = 0; n < bytes.size(); n += 997) cuts.push_back(n);
  for (std::size_t n = kLists - 8; n < kArgument + 200; ++n) cuts.push_back(n);
  for (std::size_t n = kArgument + 440 + 4 + 3 * 900; n < kArgument + 440 + 4 + 3 * 900 + 8; ++n) cuts.push_back(n);
  // The record ends in three u64 values and nine digests, 24 + 288 = 312 bytes, so these cuts
  // begin 18 bytes before them, inside the last polynomial of e.
  for (std::size_t n = bytes.size() - 330; n < bytes.size(); ++n) cuts.push_back(n);
  for (std::size_t n : cuts) {
    // A prefix of a good record holds nothing malformed, so each cut must be reported as short
    // input and not as a domain error.
    RangeQ28Cursor c(common::ByteSpan(bytes).first(n));
    ASSERT_EQ(error_of(decode_folded_cbit_binding_q28_v11(c)), MUROK_MP_ERR_INVALID_ARG) << n;
  }

  common::Bytes short_list = bytes;
  // Overwrites only the count of the or-zero list. Its 64 entries stay in place, so the refusal
  // comes from the count alone.
  common::store_le32(short_list.data() + kLists, 63);
  RangeQ28Cursor c63(short_list);
  EXPECT_EQ(error_of(decode_folded_cbit_binding_q28_v11(c63)), MUROK_MP_ERR_DOMAIN);
  common::Bytes ntt_carrier = bytes;
  // Offset 9,000 is where the third carrier, or_zero_carrier, begins; its first byte is the domain
  // byte of its first polynomial.
  ntt_carrier[2 * 4500] = lattice::kNttDomain;
  RangeQ28Cursor cntt(ntt_carrier);
  EXPECT_EQ(error_of(decode_folded_cbit_binding_q28_v11(cntt)), MUROK_MP_ERR_DOMAIN);

  Binding bad = b;
  bad.super_opening_error[3].domain = lattice::kNttDomain;
  common::Bytes partial;
  EXPECT_EQ(append_folded_cbit_binding_q28_v11_compact(partial, bad), MUROK_MP_ERR_DOMAIN);
  // 51,036 + 275,068 + 5,400 = 331,504 bytes, which is everything through z with its six
  // polynomials of 900 bytes. The three good polynomials ahead of the bad one in e are not there:
  // a PolyVec is written whole or not at all.
  EXPECT_EQ(partial.size(), kArgument + 275068 + 5400);
}

TEST(FoldedBindingCodec, CoefficientListForm) {
  const std::vector<std::uint64_t> all_q(64, kQ);
  common::Bytes bytes;
  append_u64_vec_q28_v13(bytes, all_q);
  ASSERT_EQ(bytes.size(), 516u);
  EXPECT_EQ(common::load_le64(bytes.data() + 4), 0u);  // entries are written reduced
  common::Bytes raw = bytes;
  common::store_le64(raw.data() + 4 + 8 * 10, kQ);  // and read back reduced
  RangeQ28Cursor cursor(raw);
  EXPECT_EQ(decode_u64_vec_q28_v13(cursor), std::vector<std::uint64_t>(64, 0));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    RangeQ28Cursor c(common::ByteSpan(bytes).first(n));
    ASSERT_EQ(error_of(decode_u64_vec_q28_v13(c)), MUROK_MP_ERR_INVALID_ARG) << n;
  }
  // The writer takes either length, and the reader must refuse both for their count. The list of
  // 63 is also 8 bytes shorter than a full one, so the domain code shows that the count is judged
  // before the entries are read.
  for (std::size_t count : {63u, 65u}) {
    common::Bytes other;
    append_u64_vec_q28_v13(other, std::vector<std::uint64_t>(count, 1));
    RangeQ28Cursor c(other);
    EXPECT_EQ(error_of(decode_u64_vec_q28_v13(c)), MUROK_MP_ERR_DOMAIN) << count;
  }
}

TEST(FoldedBindingCodec, ReleaseFreesOnlyTheListsAndTheArgument) {
  Binding b = valid_binding();
  release_folded_cbit_binding(b);
  // Capacity is tested as well because clear() empties a vector without having to give back its
  // storage, and operator== cannot see the difference. For the same reason clear() is enough to
  // build the expected value below.
  EXPECT_TRUE(b.or_zero_coefficients.empty() && b.or_zero_coefficients.capacity() == 0);
  EXPECT_TRUE(b.or_one_coefficients.empty() && b.or_one_coefficients.capacity() == 0);
  EXPECT_TRUE(b.hidden_vector_ipa.rounds.empty() && b.hidden_vector_ipa.rounds.capacity() == 0);
  EXPECT_TRUE(b.hidden_vector_ipa.coefficient_digests.empty() && b.hidden_vector_ipa.value_digests.empty());
  Binding expected = valid_binding();
  expected.or_zero_coefficients.clear();
  expected.or_one_coefficients.clear();
  expected.hidden_vector_ipa.coefficient_digests.clear();
  expected.hidden_vector_ipa.value_digests.clear();
  expected.hidden_vector_ipa.rounds.clear();
  EXPECT_EQ(b, expected);  // every other field, the argument's scalars and digests included, is kept
}

}  // namespace
}  // namespace murok::proofs::native
