/*
 * Pins the hash framing and the arithmetic of the amount commitments by computing results a second
 * way: digests from hand-built byte streams, NTT products against schoolbook ones, and openings
 * from the seed derivation rules. The usual path is to commit through a prepared CRS, take the
 * opening and the public record from the result, and check each against the other. The remaining
 * tests alter one input or field at a time and expect a different commitment, a different digest
 * or a refusal. Tests share the CRS, seeds and contexts of the support headers, and derived
 * matrices are also shared through the process-wide list of recent ones, so pointer comparisons on
 * matrices depend on what was derived before them.
 */
#include "murokcore/lattice/amount_commitment.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <vector>

#include "murokcore/lattice/commitment_test_support.h"
#include "murokcore/lattice/ntt.h"
#include "murokcore/lattice/test_support.h"

namespace murok::lattice {
namespace {

using namespace testing;  // seeds, the shared test CRS and byte-stream builders

// A centred binomial coefficient: -2..2 mod q.
bool is_cbd_eta2(std::uint64_t c) { return c <= 2 || c >= kQ - 2; }

TEST(AmountDigests, FramingOfCrsDigest) {
  // Rebuilt byte by byte: prefix, LP(label), LP(LE32 5), LP(seed), LP(context).
  common::Bytes stream(kAmountDigestPrefix.begin(), kAmountDigestPrefix.end());
  append_lp(stream, common::as_bytes(kAmountCrsDigestLabel));
  // The row count is hashed as four little-endian bytes, so 5 becomes 05 00 00 00; another width
  // or byte order would change each CRS digest and, with it, the matrix.
  const std::uint8_t five[4] = {5, 0, 0, 0};
  append_lp(stream, five);
  append_lp(stream, kTestCrsSeed);
  append_lp(stream, kTestContext);
  EXPECT_EQ(mlwe_amount_crs_digest(kTestCrsSeed, kTestContext), primitives::blake3(stream));
  // The digest held by a prepared CRS must be the same value, since commitments copy it into their
  // records and validation recomputes it from the seed and context.
  EXPECT_EQ(test_crs().digest(), primitives::blake3(stream));
}

// With no elements the stream is just the raw label and an eight-byte zero count. The label
// carries no length prefix here, unlike the labelled digests built by digest_bytes.
TEST(AmountDigests, EmptyListDigest) {
  common::Bytes stream;
  const std::string_view label = "Murok-MLWE-AmountCommitment-List-v5";
  stream.assign(label.begin(), label.end());
  append_le64(stream, 0);
  EXPECT_EQ(mlwe_digest_commitment_list_v5({}), primitives::blake3(stream));
}

// Each element is hashed as one fixed-size block without length prefixes, so a wrong offset could
// drop or overwrite a field unnoticed. Flipping one bit in each of the five fields shows that they
// all reach the hash.
TEST(AmountDigests, ListDigestCoversEveryElementField) {
  const CommittedAmount a = mlwe_commit_amount_v5(test_crs(), kRoleInput, 0, 7);
  const CommittedAmount b = mlwe_commit_amount_v5(test_crs(), kRoleInput, 1, 3);
  const std::vector<MlweAmountCommitmentV5> list = {a.commitment, b.commitment};
  const Digest32 base = mlwe_digest_commitment_list_v5(list);
  const std::vector<std::function<void(MlweAmountCommitmentV5&)>> mutations = {
      [](auto& c) { c.role ^= 1; },
      [](auto& c) { c.index ^= 1; },
      [](auto& c) { c.commitment[4].coeffs[255] ^= 1; },
      [](auto& c) { c.commitment_digest[31] ^= 1; },
      [](auto& c) { c.crs_digest[0] ^= 1; },
  };
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    std::vector<MlweAmountCommitmentV5> changed = list;
    // The second element is altered, so a digest that stopped after the first one would be caught.
    // A fresh copy of the list per round keeps the changes from adding up.
    mutations[i](changed[1]);
    EXPECT_NE(mlwe_digest_commitment_list_v5(changed), base) << "mutation " << i;
  }
  // The same two records in the other order: position in the list is part of what the digest
  // binds.
  const std::vector<MlweAmountCommitmentV5> reversed = {b.commitment, a.commitment};
  EXPECT_NE(mlwe_digest_commitment_list_v5(reversed), base);
}

// Known answers from an independent implementation: they pin every label, length prefix and byte
// layout that reaches a commitment digest or the list digest (its element layout included: role,
// index, image, commitment digest, then CRS digest).
TEST(AmountDigests, KnownAnswers) {
  // The index needs more than 16 bits and the bytes of the amount all differ, so a truncated field
  // or a swapped byte order changes the answers. The amount also exceeds q, which exercises its
  // reduction in the opening.
  const std::uint32_t index = 0x00010002;
  const std::uint64_t amount = 0x1122334455667788;
  const CommittedAmount v5 = mlwe_commit_amount_v5(audit_crs(), kRoleOutput, index, amount);
  const CommittedAmount v6 =
      mlwe_commit_amount_v6_with_blinding_seed(audit_crs(), kRoleOutput, index, amount, counting_seed(0x40));
  EXPECT_EQ(v5.commitment.commitment_digest,
            digest_hex("2e2e4dbcb4c459c386366397b30c1d0bcdd8afed77bfc2292eab63a353cd238e"));
  EXPECT_EQ(v6.commitment.commitment_digest,
            digest_hex("25822d6de571c6ba1896d03be784559cb1d220fb27133edb997e2c709602aac3"));
  const std::vector<MlweAmountCommitmentV5> list = {v5.commitment, v6.commitment};
  EXPECT_EQ(mlwe_digest_commitment_list_v5(list),
            digest_hex("1cc18b637a5210c6b06027557f83c7d45d8eb19ea3279aeae5781aca3c7a6a95"));
}

// The matrix code absorbs the common framing once and copies the partly filled hasher for each
// entry and coefficient. Comparing it with the one-shot sampler shows that this shortcut hashes
// the same bytes.
TEST(AmountMatrix, CoefficientsAreTheFramedUniformDraws) {
  const AmountMatrix a = derive_mlwe_amount_matrix_v5(kTestCrsSeed, kTestContext);
  const Digest32 d = mlwe_amount_crs_digest(kTestCrsSeed, kTestContext);
  struct Position {
    std::uint32_t i, j, k;
  };
  // The positions take in the first and last coefficient of the matrix, and entries such as (0, 5)
  // and (4, 0), where exchanging the row and column would give another draw.
  for (const Position p : {Position{0, 0, 0}, Position{0, 5, 255}, Position{4, 0, 1}, Position{2, 3, 128},
                           Position{4, 5, 255}}) {
    std::uint8_t i[4], j[4], k[4];
    common::store_le32(i, p.i);
    common::store_le32(j, p.j);
    common::store_le32(k, p.k);
    EXPECT_EQ(a.at(p.i, p.j).coeffs[p.k], sample_uniform_mod_q_from_blake3_xof(kAmountMatrixCoeffLabel, {d, i, j, k}))
        << p.i << "," << p.j << "," << p.k;
  }
  for (const auto& row : a.rows) EXPECT_TRUE(validate_polyvec_coeff_domain(row));
}

// Multiplication transforms the vector, multiplies slot by slot and transforms back. The
// schoolbook product works on the untransformed matrix instead, so a mistake in a transform or in
// the slot sums would not appear on both sides.
TEST(AmountMatrix, NttProductEqualsSchoolbook) {
  const AmountMatrix a = derive_mlwe_amount_matrix_v5(kTestCrsSeed, kTestContext);
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3; ++round) {
    PolyVec<6> v;
    // The product checks nothing about its operand, so the random members have to be reduced and
    // in domain 0. The generator has a fixed seed, which makes a failure repeatable.
    for (Poly& p : v.polys) p = testing::random_poly(rng);
    EXPECT_EQ(test_crs().mul(v), poly_mat_vec_mul_schoolbook_ct_canonical(a, v)) << round;
  }
}

// CRSs of one seed and context share one derived matrix, the transform of the framed draws; the
// process keeps the last kRecentAmountMatrices of them, so a ninth context makes the first derive
// again (to the same entries).
TEST(AmountCrs, SharesTheMatrixOfRecentSeedsAndContexts) {
  // Transformed in place, because the CRS hands out its entries in the NTT domain and the
  // comparison further down is by content.
  AmountMatrix expected = derive_mlwe_amount_matrix_v5(kTestCrsSeed, kTestContext);
  for (auto& row : expected.rows)
    for (Poly& p : row.polys) ASSERT_EQ(ntt(p), MUROK_OK);
  const auto context_number = [](std::uint8_t n) { return common::Bytes{'s', 'h', 'a', 'r', 'e', n}; };

  // Two separate derivations give two separate states, so a shared matrix can only come from the
  // process-wide list and not from copying a CRS.
  const AmountCrs first = AmountCrs::derive(kTestCrsSeed, context_number(0));
  const AmountCrs again = AmountCrs::derive(kTestCrsSeed, context_number(0));
  // Deriving a CRS computes only its digest; the matrix waits for its first use.
  EXPECT_FALSE(again.matrix_derived());
  // Equal addresses prove sharing, where equal contents would only prove that the derivation is
  // deterministic.
  EXPECT_EQ(&first.matrix_ntt(), &again.matrix_ntt());
  EXPECT_NE(&first.matrix_ntt(), &AmountCrs::derive(kTestCrsSeed, context_number(1)).matrix_ntt());
  EXPECT_EQ(AmountCrs::derive(kTestCrsSeed, kTestContext).matrix_ntt(), expected);

  // With eight matrices kept, n runs from 2 to 9. These eight contexts push out the entries ahead
  // of them, including context 0, which was last looked up before context 1.
  for (std::uint8_t n = 2; n < 2 + kRecentAmountMatrices; ++n) (void)AmountCrs::derive(kTestCrsSeed, context_number(n)).matrix_ntt();
  const AmountCrs evicted = AmountCrs::derive(kTestCrsSeed, context_number(0));
  // The first CRS still holds its own reference, so its matrix stays alive after leaving the list.
  // Its address therefore cannot be reused, and a different address really means a second
  // derivation.
  EXPECT_NE(&evicted.matrix_ntt(), &first.matrix_ntt());
  EXPECT_EQ(evicted.matrix_ntt(), first.matrix_ntt());
}

TEST(AmountCommit, OpeningSatisfiesTheCommitmentEquation) {
  const AmountMatrix a = derive_mlwe_amount_matrix_v5(kTestCrsSeed, kTestContext);
  const Seed blinding = seed_of(0x5c);
  const CommittedAmount v5 = mlwe_commit_amount_v5(test_crs(), kRoleOutput, 2, 1234);
  const CommittedAmount v6 = mlwe_commit_amount_v6_with_blinding_seed(test_crs(), kRoleOutput, 2, 1234, blinding);
  for (const CommittedAmount* c : {&v5, &v6}) {
    // Recomputes A*w + e with the schoolbook product, so the check does not lean on the transform
    // that produced the commitment.
    PolyVec<5> expected = poly_mat_vec_mul_schoolbook_ct_canonical(a, c->opening.witness);
    polyvec_add_assign_ct_canonical(expected, c->opening.error);
    EXPECT_EQ(c->commitment.commitment, expected);
    // The amount sits alone in the constant coefficient: the sampled member 0 is cleared before
    // 1234 is written. The loop below starts at 1 because this member is not a binomial sample.
    EXPECT_EQ(c->opening.witness[0], testing::monomial(0, 1234));
    for (std::size_t m = 1; m < 6; ++m)
      for (std::uint64_t coeff : c->opening.witness[m].coeffs) ASSERT_TRUE(is_cbd_eta2(coeff));
    for (const Poly& p : c->opening.error.polys)
      for (std::uint64_t coeff : p.coeffs) ASSERT_TRUE(is_cbd_eta2(coeff));
    EXPECT_EQ(c->commitment.crs_digest, test_crs().digest());
    EXPECT_EQ(c->commitment.role, kRoleOutput);
    EXPECT_EQ(c->commitment.index, 2u);
    EXPECT_EQ(mlwe_amount_commitment_validate_v5(c->commitment, kTestCrsSeed, kTestContext), MUROK_OK);
  }
  // The statement is identical, but the two forms use different labels and a different first seed,
  // so their blinding and error differ and so do the vectors.
  EXPECT_NE(v5.commitment, v6.commitment);
}

// The opening rebuilt step by step from the seed derivation rules, for both forms.
TEST(AmountCommit, OpeningFollowsTheSeedDerivation) {
  struct Case {
    const char* name;
    std::string_view witness_label, witness_dst, error_label, error_dst;
    std::optional<Seed> blinding;
  };
  const Case cases[] = {
      {"v5", "mlwe.amount.witness.public-basis.cbd-eta2.v7", "mlwe.amount.witness.public-basis",
       "mlwe.amount.error.public-basis.cbd-eta2.v7", "mlwe.amount.error.public-basis", std::nullopt},
      {"v6", "mlwe.amount.witness.blinding.cbd-eta2.v7", "mlwe.amount.witness.blinding", "mlwe.amount.error.cbd-eta2.v7",
       "mlwe.amount.error", seed_of(0x6B)},
  };
  const std::uint8_t role = kRoleOutput;
  const std::uint32_t index = 0x00030002;  // the seed derivation sees 2, the digests all of it
  const std::uint64_t amount = 0x1122334455667788;
  for (const Case& c : cases) {
    // The label is hashed into both digests and passed on to the derivation, so the witness and
    // error seeds of one commitment differ although the other inputs are the same.
    auto seed_for = [&](std::string_view label) {
      std::uint8_t role_b[1] = {role}, index_b[4], amount_b[8], rows[4], cols[4];
      common::store_le32(index_b, index);
      common::store_le64(amount_b, amount);
      common::store_le32(rows, 5);
      common::store_le32(cols, 6);
      const common::ByteSpan l = common::as_bytes(label);
      // The order of these parts is the order in which the code hashes them, and digest_bytes
      // prefixes each with its length just as the builder does.
      const Digest32 transcript = digest_bytes("mlwe.amount.cbd.transcript-hash.v2",
                                               {l, role_b, index_b, amount_b, kTestCrsSeed, kTestContext});
      // A blinding seed is used as it stands. Without one, a digest of the public statement takes
      // its place, with the matrix dimensions appended as two further parts.
      const Digest32 first = c.blinding ? *c.blinding
                                        : digest_bytes("mlwe.amount.cbd.public-fallback-seed.v2",
                                                       {l, role_b, index_b, amount_b, kTestCrsSeed, kTestContext, rows,
                                                        cols});
      // The 16-bit argument keeps only 2 of the index 0x00030002, while the tweak takes the whole
      // index in its upper half: 0x1122334455667788 XOR 0x0003000200000000 gives
      // 0x1121334655667788.
      return derive_context_bound_cbd_seed(first, transcript, l, 2, role, amount ^ (std::uint64_t{index} << 32));
    };
    // Six members are sampled although the first is not used, so that members 1 to 5 keep their
    // nonces. Sampling only five would shift them all.
    const PolyVec<6> w = sample_cbd_eta2_poly_vec_with_dst<6>(seed_for(c.witness_label), common::as_bytes(c.witness_dst));
    const PolyVec<5> e = sample_cbd_eta2_poly_vec_with_dst<5>(seed_for(c.error_label), common::as_bytes(c.error_dst));

    const CommittedAmount got =
        c.blinding ? mlwe_commit_amount_v6_with_blinding_seed(test_crs(), role, index, amount, *c.blinding)
                   : mlwe_commit_amount_v5(test_crs(), role, index, amount);
    EXPECT_EQ(got.opening.witness[0], testing::monomial(0, amount % kQ)) << c.name;
    for (std::size_t m = 1; m < 6; ++m) EXPECT_EQ(got.opening.witness[m], w[m]) << c.name << " member " << m;
    EXPECT_EQ(got.opening.error, e) << c.name;
    // Hashes the full index as 02 00 03 00 in little-endian order, so the record digest separates
    // indexes that share their low 16 bits.
    EXPECT_EQ(got.commitment.commitment_digest,
              digest_bytes("mlwe.amount.commitment.digest",
                           {std::array<std::uint8_t, 1>{role}, std::array<std::uint8_t, 4>{2, 0, 3, 0},
                            to_bytes(got.commitment.commitment), test_crs().digest(), kTestCrsSeed, kTestContext}))
        << c.name;
  }
}

TEST(AmountCommit, SeedAndContextFormsEqualThePreparedCrs) {
  const Seed blinding = seed_of(0x42);
  // Only the public records are compared, because they have an equality operator and the openings
  // do not. They include the CRS digest, so a form that mixed up its seed and context arguments
  // would show here.
  EXPECT_EQ(mlwe_commit_amount_v5(kRoleFee, 0, 9, kTestCrsSeed, kTestContext).commitment,
            mlwe_commit_amount_v5(test_crs(), kRoleFee, 0, 9).commitment);
  EXPECT_EQ(mlwe_commit_amount_public_basis_v5(kRoleFee, 0, 9, kTestCrsSeed, kTestContext).commitment,
            mlwe_commit_amount_v5(test_crs(), kRoleFee, 0, 9).commitment);
  EXPECT_EQ(mlwe_commit_amount_confidential_v17(kRoleFee, 0, 9, kTestCrsSeed, kTestContext, blinding).commitment,
            mlwe_commit_amount_v6_with_blinding_seed(test_crs(), kRoleFee, 0, 9, blinding).commitment);
}

TEST(AmountCommit, VectorAndOpeningAloneAreThoseOfTheWholeCommitment) {
  struct Case {
    std::uint8_t role;
    std::uint32_t index;
    std::uint64_t amount;
  };
  // Covers amounts 0 and 1 as public-basis entries and an ordinary output, because the shorter
  // forms must give the same values for whichever role they are called with.
  for (const Case& c : {Case{kRolePublicBasis, 0, 0}, Case{kRolePublicBasis, 63, 1}, Case{kRoleOutput, 2, 1234}}) {
    const CommittedAmount whole = mlwe_commit_amount_v5(test_crs(), c.role, c.index, c.amount);
    EXPECT_EQ(mlwe_commit_amount_vector_v5(test_crs(), c.role, c.index, c.amount), whole.commitment.commitment)
        << c.index;
    // This form only derives seeds and samples; it never multiplies by the matrix. It must still
    // agree with the opening that the full commitment was computed from.
    const MlweAmountWitnessV5 opening = mlwe_commit_amount_opening_v5(test_crs(), c.role, c.index, c.amount);
    EXPECT_EQ(opening.witness, whole.opening.witness) << c.index;
    EXPECT_EQ(opening.error, whole.opening.error) << c.index;
  }
}

// Repeats one commitment to show that nothing random enters, then changes a single input per row.
// Both the vector and its digest must move, as the digest alone would differ through the role or
// index it hashes.
TEST(AmountCommit, DeterministicAndSensitiveToEveryInput) {
  struct Inputs {
    std::uint8_t role = kRoleInput;
    std::uint32_t index = 0;
    std::uint64_t amount = 500;
    Seed blinding = seed_of(1);
  };
  auto commit = [](const Inputs& in) {
    return mlwe_commit_amount_v6_with_blinding_seed(test_crs(), in.role, in.index, in.amount, in.blinding);
  };
  const Inputs base;
  const CommittedAmount first = commit(base);
  const CommittedAmount again = commit(base);
  EXPECT_EQ(first.commitment, again.commitment);
  EXPECT_EQ(first.opening.witness, again.opening.witness);
  EXPECT_EQ(first.opening.error, again.opening.error);

  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
  };
  // Index 65536 becomes 0 in the 16-bit argument, the same as the base. It still changes the seeds
  // through the transcript digest and through the tweak, where it sets bit 48.
  const Case cases[] = {
      {"role", [](Inputs& in) { in.role = kRoleOutput; }},
      {"index", [](Inputs& in) { in.index = 1; }},
      // The seed derivation sees only the low 16 bits of the index; the digests see all of it.
      {"index 65536", [](Inputs& in) { in.index = 65536; }},
      {"amount", [](Inputs& in) { in.amount = 501; }},
      // Same constant coefficient, but the full amount enters the seeds.
      {"amount + q", [](Inputs& in) { in.amount = 500 + kQ; }},
      {"blinding seed", [](Inputs& in) { in.blinding[31] ^= 1; }},
  };
  for (const Case& c : cases) {
    Inputs changed = base;
    c.change(changed);
    const CommittedAmount other = commit(changed);
    EXPECT_NE(other.commitment.commitment, first.commitment.commitment) << c.name;
    EXPECT_NE(other.commitment.commitment_digest, first.commitment.commitment_digest) << c.name;
  }
  // 500 + q reduces to 500, so the amount polynomials are equal. The difference seen in the loop
  // therefore comes from the blinding and error, whose seeds take the unreduced amount.
  EXPECT_EQ(commit({.amount = 500 + kQ}).opening.witness[0], first.opening.witness[0]);
}

TEST(AmountCommit, CrsSeedAndContextChangeTheCommitment) {
  const CommittedAmount base = mlwe_commit_amount_v5(test_crs(), kRolePublicBasis, 0, 1);
  common::Bytes other_context = kTestContext;
  other_context.back() ^= 1;
  // The form taking a seed and context is used because a prepared CRS fixes both. Either one
  // changes the CRS digest, hence the matrix, and also the seeds of the opening.
  EXPECT_NE(mlwe_commit_amount_v5(kRolePublicBasis, 0, 1, kTestCrsSeed, other_context).commitment.commitment,
            base.commitment.commitment);
  EXPECT_NE(mlwe_commit_amount_v5(kRolePublicBasis, 0, 1, seed_of(0x12), kTestContext).commitment.commitment,
            base.commitment.commitment);
  // An empty context is valid and distinct from a non-empty one.
  const CommittedAmount empty = mlwe_commit_amount_v5(kRolePublicBasis, 0, 1, kTestCrsSeed, {});
  // Validation must be given the same empty context, since it recomputes the CRS digest from its
  // arguments and not from anything stored in the record.
  EXPECT_EQ(mlwe_amount_commitment_validate_v5(empty.commitment, kTestCrsSeed, {}), MUROK_OK);
  EXPECT_NE(empty.commitment.commitment, base.commitment.commitment);
}

TEST(AmountCommit, AmountZeroHasZeroAmountPolynomial) {
  const CommittedAmount zero = mlwe_commit_amount_v5(test_crs(), kRolePublicBasis, 0, 0);
  // Compares with a default polynomial, so the domain must be 0 as well as the coefficients. Only
  // this member vanishes for amount 0; the blinding and error are sampled as for other amounts.
  EXPECT_EQ(zero.opening.witness[0], Poly{});
}

// Each row reseals the commitment digest over the altered record (unless the digest is what it
// alters), so that only the check the row names can refuse it.
TEST(AmountValidate, RefusesEveryAlteration) {
  const CommittedAmount good = mlwe_commit_amount_v5(test_crs(), kRoleInput, 3, 77);
  common::Bytes other_context = kTestContext;
  other_context[0] ^= 1;
  struct Case {
    const char* name;
    std::function<void(MlweAmountCommitmentV5&)> change;
    common::Bytes context;
    bool reseal = true;
  };
  // The resealed rows reach the coefficient, domain and CRS digest checks. The rows marked false
  // leave the old commitment digest in place and must fail on that comparison. The altered
  // coefficient is reduced mod q again, so that it stays canonical and passes the first check.
  const Case cases[] = {
      {"coefficient q", [](auto& c) { c.commitment[2].coeffs[9] = kQ; }, kTestContext},
      {"domain 1", [](auto& c) { c.commitment[0].domain = kNttDomain; }, kTestContext},
      {"crs digest", [](auto& c) { c.crs_digest[5] ^= 1; }, kTestContext},
      {"other context", [](auto&) {}, other_context},
      {"role", [](auto& c) { c.role = kRoleOutput; }, kTestContext, false},
      {"index", [](auto& c) { c.index = 4; }, kTestContext, false},
      {"coefficient", [](auto& c) { c.commitment[1].coeffs[0] = (c.commitment[1].coeffs[0] + 1) % kQ; }, kTestContext,
       false},
      {"commitment digest", [](auto& c) { c.commitment_digest[0] ^= 1; }, kTestContext, false},
  };
  for (const Case& c : cases) {
    MlweAmountCommitmentV5 changed = good.commitment;
    c.change(changed);
    // The seal uses the context of the row. For the other context the commitment digest then
    // matches, and only the CRS digest carried over from the original context is wrong.
    if (c.reseal)
      changed.commitment_digest = mlwe_amount_commitment_digest_v5(changed.role, changed.index, changed.commitment,
                                                                   changed.crs_digest, kTestCrsSeed, c.context);
    EXPECT_EQ(mlwe_amount_commitment_validate_v5(changed, kTestCrsSeed, c.context), MUROK_MP_ERR_INVALID_PROOF) << c.name;
  }
  // The unaltered record must pass, or the refusals above would prove nothing.
  EXPECT_EQ(mlwe_amount_commitment_validate_v5(good.commitment, kTestCrsSeed, kTestContext), MUROK_OK);
}

// The sum starts from zero and the fee is subtracted unconditionally, so two empty lists leave
// exactly -C of the fee.
TEST(AmountDifference, EmptyListsGiveTheNegatedFee) {
  const CommittedAmount fee = mlwe_commit_amount_v5(test_crs(), kRoleFee, 0, 5);
  PolyVec<5> negated;
  for (std::size_t i = 0; i < 5; ++i) negated[i] = ct_poly_neg(fee.commitment.commitment[i]);
  EXPECT_EQ(mlwe_commitment_difference_v5({}, {}, fee.commitment), negated);
}

// Commitments are linear: the difference of the vectors is opened by the difference of the
// openings. The amounts give 10 - 8 - 2 = 0 in the constant coefficient.
TEST(AmountDifference, BalancedAmountsOpenToZeroAmount) {
  const Seed blinding = seed_of(9);
  // The blinding seed is shared, but the role enters the derivation, so the three openings are
  // separate samples. Their blinding and error terms need not cancel, which is why the final check
  // uses the remaining w and e.
  const CommittedAmount in = mlwe_commit_amount_v6_with_blinding_seed(test_crs(), kRoleInput, 0, 10, blinding);
  const CommittedAmount out = mlwe_commit_amount_v6_with_blinding_seed(test_crs(), kRoleOutput, 0, 8, blinding);
  const CommittedAmount fee = mlwe_commit_amount_v6_with_blinding_seed(test_crs(), kRoleFee, 0, 2, blinding);
  PolyVec<6> w = in.opening.witness;
  PolyVec<5> e = in.opening.error;
  polyvec_sub_assign_ct_canonical(w, out.opening.witness);
  polyvec_sub_assign_ct_canonical(w, fee.opening.witness);
  polyvec_sub_assign_ct_canonical(e, out.opening.error);
  polyvec_sub_assign_ct_canonical(e, fee.opening.error);
  EXPECT_EQ(w[0], Poly{});
  EXPECT_EQ(mlwe_commitment_difference_v5(std::span(&in.commitment, 1), std::span(&out.commitment, 1), fee.commitment),
            test_crs().mul_add(w, e));
}

TEST(AmountWitness, ScalingOpensTheScaledCommitment) {
  const CommittedAmount c = mlwe_commit_amount_v5(test_crs(), kRoleOutput, 0, 21);
  const std::uint64_t x = kQ + 3;  // reduced to 3 first
  const MlweAmountWitnessV5 scaled = mlwe_amount_witness_scaled_v5(c.opening, x);
  PolyVec<5> x_c = c.commitment.commitment;
  for (Poly& p : x_c.polys) poly_scalar_mul_assign(p, 3);
  // Scaling w and e by 3 scales A*w + e by 3, so the scaled opening must reproduce the vector that
  // was scaled directly.
  EXPECT_EQ(test_crs().mul_add(scaled.witness, scaled.error), x_c);
  // The amount coefficient follows the reduced factor: 21 * 3 = 63.
  EXPECT_EQ(scaled.witness[0].coeffs[0], 63u);
}

TEST(AmountWitness, ScalingZeroesMalformedPolynomialsOnly) {
  MlweAmountWitnessV5 w;
  w.witness[1] = testing::monomial(3, 2);
  w.witness[1].domain = kNttDomain;  // kept: NTT-domain values scale too
  // The smallest unreduced value. Subtracting it from q - 1 wraps around and sets the top bit,
  // which masks the whole polynomial to zero.
  w.witness[2] = testing::monomial(0, kQ);
  w.error[0] = testing::monomial(1, 5);
  // One domain beyond the two accepted: 1 - 2 wraps and sets the top bit, while domains 0 and 1
  // give 1 and 0.
  w.error[0].domain = 2;
  // The largest canonical value must survive: 2 * (q - 1) = 2q - 2, which reduces to q - 2.
  w.error[1] = testing::monomial(7, kQ - 1);
  // Here q - 1 minus the value wraps all the way round to q, whose top bit is clear. Only the OR
  // with the coefficient itself catches it, so this case guards that half of the test.
  w.error[2] = testing::monomial(7, ~std::uint64_t{0});
  const MlweAmountWitnessV5 scaled = mlwe_amount_witness_scaled_v5(w, 2);
  Poly expected_ntt = testing::monomial(3, 4);
  expected_ntt.domain = kNttDomain;
  EXPECT_EQ(scaled.witness[1], expected_ntt);
  EXPECT_EQ(scaled.witness[2], Poly{});
  EXPECT_EQ(scaled.error[0], Poly{});
  EXPECT_EQ(scaled.error[1], testing::monomial(7, kQ - 2));
  EXPECT_EQ(scaled.error[2], Poly{});
  EXPECT_EQ(w.witness[1].coeffs[3], 2u);  // input unchanged
}

TEST(AmountWitness, PrintsRedactedTextAndWipesOnMove) {
  CommittedAmount c = mlwe_commit_amount_v5(test_crs(), kRoleOutput, 0, 99);
  std::ostringstream printed;
  printed << c.opening;
  EXPECT_EQ(printed.str(), "MlweAmountWitnessV5 { [REDACTED secret witness/error] }");
  EXPECT_EQ(printed.str().size(), 55u);

  // Copied before the move, because moving copies the polynomials and then wipes the source.
  const PolyVec<6> before = c.opening.witness;
  MlweAmountWitnessV5 moved = std::move(c.opening);
  EXPECT_EQ(moved.witness, before);
  // Reading the moved-from opening is deliberate: it must hold zeros, not a leftover copy of the
  // secret.
  EXPECT_EQ(c.opening.witness, PolyVec<6>{});
  EXPECT_EQ(c.opening.error, PolyVec<5>{});
}

TEST(AmountNorms, CentredInfinityNorm) {
  struct Case {
    std::uint64_t coefficient;
    std::uint64_t want;
  };
  // The two middle values (q - 1)/2 and (q + 1)/2 are negatives of each other and share the
  // largest magnitude, 83886080. Unreduced input is reduced first, so q counts as 0 and q + 5 as
  // 5.
  const Case cases[] = {
      {0, 0}, {1, 1}, {kQ - 1, 1}, {(kQ - 1) / 2, 83886080}, {(kQ + 1) / 2, 83886080}, {kQ, 0}, {kQ + 5, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mlwe_poly_norm_inf(testing::monomial(17, c.coefficient)), c.want) << c.coefficient;
    PolyVec<5> v;
    v[3] = testing::monomial(17, c.coefficient);
    // A second member of norm 1 sets a floor, so the vector norm must be the maximum over members
    // and not the value of one of them.
    v[1] = testing::monomial(0, 1);
    EXPECT_EQ(mlwe_polyvec_norm_inf(v), std::max<std::uint64_t>(c.want, 1)) << c.coefficient;
  }
}

TEST(AmountNorms, SquaredL2NormAndItsRefusals) {
  Poly p = testing::monomial(0, kQ - 3);
  p.coeffs[1] = 4;
  // q - 3 stands for -3, so the sum is 9 + 16 = 25.
  EXPECT_EQ(mlwe_poly_norm_l2_sq(p), u128{25});
  Poly ntt_domain = p;
  ntt_domain.domain = kNttDomain;
  // The coefficients are the same as above, so the domain alone causes the refusal.
  EXPECT_EQ(mlwe_poly_norm_l2_sq(ntt_domain), std::nullopt);
  EXPECT_EQ(mlwe_poly_norm_l2_sq(testing::monomial(0, kQ)), std::nullopt);
  Poly largest;
  // Fills all 256 slots with the largest magnitude, giving the greatest sum that a reduced
  // polynomial can have.
  largest.coeffs.fill((kQ - 1) / 2);
  EXPECT_EQ(mlwe_poly_norm_l2_sq(largest), u128{256} * 83886080 * 83886080);
}

TEST(AmountNorms, StrictGate) {
  const std::uint64_t b = 40;
  PolyVec<6> single;
  // The coefficient q - 40 has magnitude 40, so the infinity norm is 40 and the squared l2 norm is
  // 1600.
  single[2] = testing::monomial(4, kQ - b);
  PolyVec<6> unreduced;
  unreduced[0] = testing::monomial(0, kQ);
  PolyVec<6> ntt_member;
  ntt_member[5].domain = kNttDomain;
  struct Case {
    const char* name;
    const PolyVec<6>* v;
    u128 l2;
    std::uint64_t linf;
    bool want;
  };
  const PolyVec<6> zero;
  // Both bounds are inclusive: 1600 and 40 pass, while 1599 or 39 refuses. The last two rows use
  // bounds too wide for either norm to exceed. Their vectors have norm zero once reduced, so only
  // the check on coefficients and domain can refuse them.
  const Case cases[] = {
      {"zero with zero bounds", &zero, 0, 0, true},
      {"non-zero with B = 0", &single, u128{b} * b, 0, false},
      {"at both bounds", &single, u128{b} * b, b, true},
      {"l2 bound one short", &single, u128{b} * b - 1, b, false},
      {"linf bound one short", &single, u128{b} * b, b - 1, false},
      {"unreduced", &unreduced, ~u128{0}, kQ, false},
      {"NTT-domain member", &ntt_member, ~u128{0}, kQ, false},
  };
  for (const Case& c : cases) EXPECT_EQ(mlwe_verify_polyvec_norm_strict(*c.v, c.l2, c.linf), c.want) << c.name;
}

}  // namespace
}  // namespace murok::lattice
