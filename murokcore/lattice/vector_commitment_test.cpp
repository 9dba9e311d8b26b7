/*
 * Tests the vector commitment root, the explicit linear openings and the multi-opening
 * inner-product argument, against stored known answers and against altered inputs. Entries come
 * from seeded generators, so the tests regenerate them instead of reading them from the vector
 * file. The statement fixture feeds the root tests and is also part of the argument fixture. That
 * argument and its proof are built once, on first use, and shared as const, so a test that alters
 * the proof works on a copy. Refusal tests compare the exact error code or the named check, which
 * also fixes the order in which inputs are examined.
 */
#include "murokcore/lattice/vector_commitment.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/lattice/test_support.h"
#include "murokcore/lattice/vector_commitment_ipa.h"
#include "primitives/blake3.h"
#include "primitives/test_vectors.h"

namespace murok::lattice::vector_commitment {
namespace {

using lattice::testing::SplitMix64;
using primitives::testing::hex_field;
using common::testing::error_of;

// Known answers computed by scripts/gen_vector_commitment_vectors.py.
const boost::json::value& vectors() {
  // Loaded on the first call and kept until the program ends, so references that tests take into
  // the document stay valid.
  static const boost::json::value doc = primitives::testing::load_vectors("vector_commitment.json");
  return doc;
}

std::string hex(common::ByteSpan b) { return common::to_hex(b); }
std::string text(const boost::json::value& v) { return std::string(v.as_string()); }
// Whole entries are compared through the hash of their byte image, so a failure says that some
// byte differs but not which one.
std::string image_blake3(const Entry& v) { return hex(primitives::blake3(to_bytes(v))); }

std::vector<std::uint64_t> u64_list(const boost::json::value& v) {
  std::vector<std::uint64_t> out;
  for (const auto& x : v.as_array()) out.push_back(x.to_number<std::uint64_t>());
  return out;
}

Digest32 digest_field(const boost::json::value& object, const char* key) {
  const common::Bytes b = hex_field(object, key);
  Digest32 d{};
  // The length is capped at the digest size, so a longer field is cut and a shorter one leaves
  // trailing zeros instead of running past either buffer.
  std::copy_n(b.begin(), std::min(b.size(), d.size()), d.begin());
  return d;
}

// The statement of the known answers: sd = 00..1f, CRS digest = 20..3f, context "vc-context".
struct KnownStatement {
  common::Bytes context;
  CommitmentStatement statement;
  KnownStatement() : context(hex_field(vectors().at("statement"), "context")) {
    statement.statement_digest = digest_field(vectors().at("statement"), "sd");
    statement.crs_digest = digest_field(vectors().at("statement"), "crs");
    statement.context = context;
  }
};

// The same seed gives the same entries, and a smaller count gives a prefix of a larger one:
// entries_from(1, 1)[0] is also the first of entries_from(1, 4). The digest test relies on this
// for its "entry0" answer.
std::vector<Entry> entries_from(std::uint64_t seed, std::size_t count) {
  SplitMix64 rng(seed);
  std::vector<Entry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(rng.polyvec<5>());
  return out;
}

// The 64-entry, 5-form argument of the known answers: entries, then the forms, from seed 2.
struct KnownArgument {
  KnownStatement s;
  std::vector<Entry> entries;
  std::vector<std::vector<std::uint64_t>> forms;
  std::vector<Entry> claimed;
  // Read from the vectors, not computed from a root over these entries: the argument's functions
  // take the root digest as an input of their own, beside the entries.
  Digest32 root_digest = digest_field(vectors().at("ipa_64x5"), "root_digest");
  common::Bytes context;

  KnownArgument() {
    // One generator supplies both entries and forms, so the order of the draws is part of the
    // known answer. Drawing a form coefficient before the last entry would change the values that
    // follow and with them the stored challenges and digests.
    SplitMix64 rng(2);
    for (int i = 0; i < 64; ++i) entries.push_back(rng.polyvec<5>());
    forms.assign(5, std::vector<std::uint64_t>(64));
    for (auto& form : forms)
      for (auto& c : form) c = rng.next() % kQ;
    // The claims are computed from the same entries and forms, one per form, so the builder has
    // true statements to work on.
    for (const auto& form : forms) claimed.push_back(*linear_eval_v12(entries, form));
    context = ipa_context_with_domain_label_v13(kHiddenVectorIpaUseSite, s.context);
  }
  // The builder is given the bare context, while check() passes the labelled one made in the
  // constructor. Swapping the two would make the sides work on different contexts, which the
  // verifier reports as a wrong round challenge.
  Expected<LatticeVectorMultiOpeningIpaProofV13> build() const {
    return build_polyvec_multi_opening_ipa_v13_with_domain(entries, forms, claimed, root_digest,
                                                           s.statement.statement_digest, s.context);
  }
  IpaCheck check(const LatticeVectorMultiOpeningIpaProofV13& proof) const {
    return check_polyvec_multi_opening_ipa_v13(proof, forms, claimed, root_digest, s.statement.statement_digest,
                                               context);
  }
};

const KnownArgument& known_argument() {
  static const KnownArgument a;
  return a;
}
// Depends on known_argument(), which is built first by the call in the initialiser. The proof is
// handed out as const because several tests read it; copy it before changing a field.
const LatticeVectorMultiOpeningIpaProofV13& known_proof() {
  static const LatticeVectorMultiOpeningIpaProofV13 p = *known_argument().build();
  return p;
}

// ---- digests ----------------------------------------------------------------------------------

TEST(VectorCommitmentDigests, MatchKnownAnswers) {
  const auto& v = vectors();
  const auto& d = v.at("digest_bytes");
  std::vector<common::Bytes> parts;
  for (const auto& p : d.at("parts").as_array()) parts.push_back(*common::from_hex(std::string(p.as_string())));
  EXPECT_EQ(hex(digest_bytes("root-crs", {parts[0], parts[1], parts[2]})), text(d.at("digest")));

  const auto& c = v.at("coefficients_digest");
  EXPECT_EQ(hex(vector_coefficients_digest_v12(u64_list(c.at("coefficients")))), text(c.at("digest")));
  EXPECT_EQ(hex(canonical_digest(common::as_bytes("left"), common::as_bytes("right side"))),
            text(v.at("canonical_digest")));
  // The three numbers describe the known argument: 64 values, 6 rounds and 5 claims, where 64
  // halved 6 times is 1.
  EXPECT_EQ(hex(ipa_shape_digest_v13(64, 6, 5)), text(v.at("shape_digest_64_6_5")));
  EXPECT_EQ(hex(ipa_bounds_digest_v13(64, 6, 5)), text(v.at("bounds_digest_64_6_5")));
  EXPECT_EQ(hex(ipa_params_digest_v13()), text(v.at("params_digest")));
  EXPECT_EQ(hex(ipa_context_with_domain_label_v13(kHiddenVectorIpaUseSite, KnownStatement().context)),
            text(v.at("ipa_context")));
  EXPECT_EQ(hex(polyvec_digest_v13(entries_from(1, 1)[0])), text(v.at("polyvec_digest_entry0")));
}

TEST(VectorCommitmentDigests, ContextsAndRecordsHaveTheirLayout) {
  EXPECT_EQ(kIpaContextDomain.size(), 30u);
  const common::Bytes domain = {1, 2, 3};
  // Just the total is checked here, 88 bytes, of which 30 are the domain constant measured above
  // and 3 are the bytes of `domain`. The content is pinned by the "ipa_context" answer in the
  // previous test.
  EXPECT_EQ(ipa_context_with_domain_label_v13(kHiddenVectorIpaUseSite, domain).size(), 30 + 8 + 39 + 8 + 3);
  // The lane number follows the separator as four bytes, low byte first, so 0x01020304 appears as
  // 04 03 02 01.
  EXPECT_EQ(hex(lane_context_v14(domain, 0x01020304)), "010203" + hex(common::as_bytes("|ipa-v14-lane|")) + "04030201");
  // The shape record's first entry: u32 13 "proof_version", u32 4, u32 13.
  const common::Bytes shape = ipa_shape_digest_canonical_payload_v13(64, 6, 5);
  // The 25 bytes are 4 for the name length, 13 for the name, 4 for the value length and 4 for the
  // value.
  EXPECT_EQ(hex(common::ByteSpan(shape).first(25)), "0d000000" + hex(common::as_bytes("proof_version")) + "040000000d000000");
  // Ties the payload to the digest function: hashing the record by hand under its label must give
  // what ipa_shape_digest_v13 returns, so the two cannot drift apart.
  EXPECT_EQ(canonical_digest(common::as_bytes(kIpaShapeRecordLabel), shape), ipa_shape_digest_v13(64, 6, 5));
}

// ---- arithmetic -------------------------------------------------------------------------------

TEST(VectorCommitmentArithmetic, ModularInverse) {
  // Zero has no inverse, and q counts as zero because the argument is taken modulo q.
  EXPECT_EQ(mod_inv_q(0), std::nullopt);
  EXPECT_EQ(mod_inv_q(kQ), std::nullopt);
  EXPECT_EQ(mod_inv_q(1), 1u);
  // 2 · 83886081 = 167772162, which is q + 1 and so 1 modulo q. The next line expects the same
  // inverse for q + 2.
  EXPECT_EQ(mod_inv_q(2), 83886081u);
  EXPECT_EQ(mod_inv_q(kQ + 2), 83886081u);
  // These inverses are checked by multiplying back instead of by stored values. The last one, q -
  // 1, is the largest reduced value.
  for (std::uint64_t a : {std::uint64_t{3}, std::uint64_t{12345}, kQMinus1}) EXPECT_EQ(mul_mod(a, *mod_inv_q(a)), 1u) << a;

  // A challenge has to be invertible, since folding uses both x and its inverse. The smallest and
  // largest nonzero residues pass, while 0 and its unreduced form q do not.
  EXPECT_TRUE(is_safe_ipa_challenge_scalar_v17(1));
  EXPECT_TRUE(is_safe_ipa_challenge_scalar_v17(kQMinus1));
  EXPECT_FALSE(is_safe_ipa_challenge_scalar_v17(0));
  EXPECT_FALSE(is_safe_ipa_challenge_scalar_v17(kQ));
  EXPECT_TRUE(is_poly_zero_divisor_for_constant_scalar_v17(kQ));
  EXPECT_FALSE(is_poly_zero_divisor_for_constant_scalar_v17(1));
}

TEST(VectorCommitmentArithmetic, ScalarMultiplication) {
  Entry v = entries_from(3, 1)[0];
  // One polynomial gets the other domain tag, so the comparisons below also show that scaling
  // keeps each polynomial's tag, even when the scalar is zero.
  v[1].domain = kNttDomain;
  Entry zeros_kept = v;
  // The expected result of a zero scalar has its coefficients cleared but its tags left alone,
  // which makes it different from a default Entry.
  for (Poly& p : zeros_kept.polys) p.coeffs.fill(0);
  EXPECT_EQ(scalar_mul_polyvec(v, kQ), zeros_kept);
  EXPECT_EQ(scalar_mul_polyvec(v, 0), zeros_kept);
  EXPECT_EQ(scalar_mul_polyvec(v, 1), v);
  EXPECT_EQ(scalar_mul_polyvec(v, kQ + 1), v);

  // Two polynomials are made malformed in different ways, one by a coefficient equal to q and one
  // by an unknown domain tag. Each comes back as a default Poly, while the well-formed neighbours
  // are still scaled, so scaling reports no error of its own.
  Entry bad = v;
  bad[2].coeffs[9] = kQ;
  bad[3].domain = 2;
  const Entry scaled = scalar_mul_polyvec(bad, 7);
  EXPECT_EQ(scaled[2], Poly{});
  EXPECT_EQ(scaled[3], Poly{});
  EXPECT_EQ(scaled[1].domain, kNttDomain);
  EXPECT_EQ(scaled[0].coeffs[5], mul_mod(v[0].coeffs[5], 7));
}

TEST(VectorCommitmentArithmetic, LinearEvaluationAndFolds) {
  const std::vector<Entry> e = entries_from(4, 4);
  // q + 3 must act as 3 and the last coefficient drops its entry, so the expected sum is e[0] +
  // 2·e[1] + 3·e[2].
  const std::vector<std::uint64_t> c = {1, 2, kQ + 3, 0};
  Entry want = e[0];
  polyvec_add_assign(want, scalar_mul_polyvec(e[1], 2));
  polyvec_add_assign(want, scalar_mul_polyvec(e[2], 3));
  EXPECT_EQ(linear_eval_v12(e, c), want);
  // Three coefficients for four entries are refused; the shorter list is not padded with zeros.
  EXPECT_EQ(error_of(linear_eval_v12(e, std::vector<std::uint64_t>{1, 2, 3})), MUROK_MP_ERR_DOMAIN);
  std::vector<Entry> bad = e;
  // The entry with the wrong domain is the one whose coefficient is 0. It must be refused all the
  // same, so validation cannot skip entries that add nothing to the sum.
  bad[3][4].domain = kNttDomain;
  EXPECT_EQ(error_of(linear_eval_v12(bad, c)), MUROK_MP_ERR_DOMAIN);

  // <fold(g), fold(w)> = <g, w> + x^2 <g_L, w_R> + x^-2 <g_R, w_L>.
  const std::uint64_t x = 987654;
  const std::uint64_t xi = *mod_inv_q(x);
  std::vector<Entry> w2(2);
  // Four values fold into two, so the output span needs half the input length.
  fold_values_v13(e, 4, x, xi, w2);
  const std::vector<std::uint64_t> g2 = fold_coefficients_v13(c, 4, x, xi);
  // With c = (1, 2, 3, 0) the left half is weighted by x and the right half by its inverse, giving
  // (x + 3·x^-1, 2·x). The values need the opposite weights, so that in the product x · x^-1 = 1
  // restores the original sum and just the two cross terms remain.
  EXPECT_EQ(g2, (std::vector<std::uint64_t>{add_mod(x, mul_mod(3, xi)), mul_mod(2, x)}));
  Entry rhs = *linear_eval_v12(e, c);
  // Left coefficients against right values, weighted by x squared. The term after it takes the
  // opposite halves and the squared inverse.
  polyvec_add_assign(rhs, scalar_mul_polyvec(*linear_eval_v12(std::span(e).subspan(2), std::span(c).first(2)),
                                             mul_mod(x, x)));
  polyvec_add_assign(rhs, scalar_mul_polyvec(*linear_eval_v12(std::span(e).first(2), std::span(c).subspan(2)),
                                             mul_mod(xi, xi)));
  EXPECT_EQ(linear_eval_v12(w2, g2), rhs);
  // Folded in place, into the first half of the values themselves: the same values.
  std::vector<Entry> in_place = e;
  fold_values_v13(in_place, 4, x, xi, in_place);
  // After folding in place just the first two elements are compared; the second half of the buffer
  // is not part of the result.
  EXPECT_EQ(std::vector<Entry>(in_place.begin(), in_place.begin() + 2), w2);
}

// ---- the v12 root and openings ----------------------------------------------------------------

TEST(VectorCommitmentRoot, MatchesKnownAnswers) {
  const KnownStatement s;
  const std::vector<Entry> entries = entries_from(1, 4);
  const auto& r = vectors().at("root_over_4");
  // The coefficients depend on the length, the label and the statement but not on the entries.
  // Checking them first separates an error in their derivation from one in the sum over the
  // entries.
  EXPECT_EQ(derive_vector_commitment_coefficients_v12(4, kRootCoefficientLabel, s.statement),
            u64_list(r.at("coefficients")));
  const Expected<VectorCommitmentRootV12> root = commit_polyvec_vector_v12(entries, s.statement);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(image_blake3(root->root_value), text(r.at("value_image_blake3")));
  EXPECT_EQ(hex(root->vector_digest), text(r.at("vector_digest")));
  EXPECT_EQ(hex(root->root_crs_digest), text(r.at("root_crs_digest")));
  EXPECT_EQ(hex(root->root_digest), text(r.at("root_digest")));
  EXPECT_EQ(root->version, 12u);
  EXPECT_EQ(root->length, 4u);
  EXPECT_EQ(verify_polyvec_vector_root_explicit_v12(entries, *root, s.statement), MUROK_OK);

  const auto& o = vectors().at("opening_over_4");
  const std::vector<std::uint64_t> form = u64_list(o.at("form"));
  const std::string label = text(o.at("label"));
  // The form is supplied by the caller, unlike the root's own derived coefficients, and the label
  // goes into both opening and verifying, so both calls must use the same one.
  const Expected<VectorLinearOpeningV12> opening = open_polyvec_linear_v12(entries, form, *root, label, s.statement);
  ASSERT_TRUE(opening.has_value());
  EXPECT_EQ(image_blake3(opening->value), text(o.at("value_image_blake3")));
  EXPECT_EQ(hex(opening->coefficients_digest), text(o.at("coefficients_digest")));
  EXPECT_EQ(hex(opening->value_digest), text(o.at("value_digest")));
  EXPECT_EQ(hex(opening->opening_digest), text(o.at("opening_digest")));
  EXPECT_EQ(opening->length, 4u);
  EXPECT_EQ(verify_polyvec_linear_opening_explicit_v12(entries, form, *root, *opening, label, s.statement), MUROK_OK);
}

TEST(VectorCommitmentRoot, EmptyVectorAndStatementBinding) {
  KnownStatement s;
  // An empty vector is a valid input: its root value is the zero entry, and the root still
  // verifies under the statement.
  const Expected<VectorCommitmentRootV12> empty = commit_polyvec_vector_v12({}, s.statement);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->root_value, Entry{});
  EXPECT_EQ(empty->length, 0u);
  EXPECT_EQ(verify_polyvec_vector_root_explicit_v12({}, *empty, s.statement), MUROK_OK);

  const std::vector<Entry> entries = entries_from(1, 4);
  const VectorCommitmentRootV12 root = *commit_polyvec_vector_v12(entries, s.statement);
  const std::vector<std::uint64_t> coefficients =
      derive_vector_commitment_coefficients_v12(4, kRootCoefficientLabel, s.statement);
  const common::Bytes other_context = {'x'};
  // Each change touches one field of the statement, and the two digest changes flip a single bit,
  // at the last byte of one and the first byte of the other.
  const std::function<void(CommitmentStatement&)> changes[] = {
      [&](CommitmentStatement& t) { t.context = other_context; },
      [](CommitmentStatement& t) { t.statement_digest[31] ^= 1; },
      [](CommitmentStatement& t) { t.crs_digest[0] ^= 1; },
  };
  for (const auto& change : changes) {
    // Starts from the unmodified statement on each pass, so the changes do not add up.
    CommitmentStatement t = s.statement;
    change(t);
    const std::vector<std::uint64_t> other = derive_vector_commitment_coefficients_v12(4, kRootCoefficientLabel, t);
    // Each coefficient has to move, not just one of them. Inputs are fixed, so the outcome is the
    // same on each run.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(other[i], coefficients[i]);
    const VectorCommitmentRootV12 moved = *commit_polyvec_vector_v12(entries, t);
    EXPECT_NE(moved.root_value, root.root_value);
    EXPECT_NE(moved.root_crs_digest, root.root_crs_digest);
    EXPECT_NE(moved.root_digest, root.root_digest);
    EXPECT_EQ(moved.vector_digest, root.vector_digest);  // the entries alone
    // The old root was honestly made for these entries but under another statement, so it must not
    // verify here.
    EXPECT_EQ(verify_polyvec_vector_root_explicit_v12(entries, root, t), MUROK_MP_ERR_INVALID_PROOF);
  }
}

TEST(VectorCommitmentRoot, ExplicitVerifiersRefuseEveryAlteration) {
  const KnownStatement s;
  const std::vector<Entry> entries = entries_from(1, 4);
  const VectorCommitmentRootV12 root = *commit_polyvec_vector_v12(entries, s.statement);
  const std::vector<std::uint64_t> form = {3, kQMinus1, 0, 7};
  const std::string_view label = "folded-cbit.weighted.v12";
  const VectorLinearOpeningV12 opening = *open_polyvec_linear_v12(entries, form, root, label, s.statement);

  // Each change hits one field of a valid root. The opening verifier is given the same altered
  // root and must refuse too, although the opening itself is untouched.
  const std::function<void(VectorCommitmentRootV12&)> root_changes[] = {
      [](auto& r) { r.version = 13; },          [](auto& r) { r.length = 3; },
      [](auto& r) { r.vector_digest[0] ^= 1; }, [](auto& r) { r.root_crs_digest[0] ^= 1; },
      [](auto& r) { r.root_digest[0] ^= 1; },   [](auto& r) { r.root_value[4].coeffs[0] ^= 1; },
      [](auto& r) { r.root_value[4].domain = 1; },
  };
  for (const auto& change : root_changes) {
    VectorCommitmentRootV12 r = root;
    change(r);
    EXPECT_EQ(verify_polyvec_vector_root_explicit_v12(entries, r, s.statement), MUROK_MP_ERR_INVALID_PROOF);
    EXPECT_EQ(verify_polyvec_linear_opening_explicit_v12(entries, form, r, opening, label, s.statement),
              MUROK_MP_ERR_INVALID_PROOF);
  }
  std::vector<Entry> bad = entries;
  // A coefficient equal to q makes the entry itself malformed, which is reported as a domain error
  // by both verifying and committing. A well-formed entry list that does not match its root gives
  // an invalid proof instead.
  bad[1][0].coeffs[0] = kQ;
  EXPECT_EQ(verify_polyvec_vector_root_explicit_v12(bad, root, s.statement), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(commit_polyvec_vector_v12(bad, s.statement)), MUROK_MP_ERR_DOMAIN);

  // The value is changed with add_mod, which wraps q - 1 to 0, so the altered coefficient stays
  // reduced and the refusal comes from the value being wrong. Version is not among the fields
  // altered here.
  const std::function<void(VectorLinearOpeningV12&)> opening_changes[] = {
      [](auto& o) { o.length = 3; },
      [](auto& o) { o.coefficients_digest[0] ^= 1; },
      [](auto& o) { o.value_digest[0] ^= 1; },
      [](auto& o) { o.opening_digest[0] ^= 1; },
      [](auto& o) { o.value[0].coeffs[0] = add_mod(o.value[0].coeffs[0], 1); },
  };
  for (const auto& change : opening_changes) {
    VectorLinearOpeningV12 o = opening;
    change(o);
    EXPECT_EQ(verify_polyvec_linear_opening_explicit_v12(entries, form, root, o, label, s.statement),
              MUROK_MP_ERR_INVALID_PROOF);
  }
  // The opening is valid for this form and root but was made under another label, so the label has
  // to be bound into it.
  EXPECT_EQ(verify_polyvec_linear_opening_explicit_v12(entries, form, root, opening, "folded-cbit.or-one.v12",
                                                       s.statement),
            MUROK_MP_ERR_INVALID_PROOF);
  // Differs from the opened form in the last coefficient alone, 8 instead of 7.
  const std::vector<std::uint64_t> other_form = {3, kQMinus1, 0, 8};
  EXPECT_EQ(verify_polyvec_linear_opening_explicit_v12(entries, other_form, root, opening, label, s.statement),
            MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(error_of(open_polyvec_linear_v12(entries, std::vector<std::uint64_t>{1, 2, 3}, root, label, s.statement)),
            MUROK_MP_ERR_DOMAIN);
}

// ---- the v13 argument -------------------------------------------------------------------------

TEST(VectorIpa, BuildsTheKnownArgumentAndVerifies) {
  const LatticeVectorMultiOpeningIpaProofV13& proof = known_proof();
  const auto& k = vectors().at("ipa_64x5");
  // 64 values shrink to 32, 16, 8, 4, 2 and 1, which takes six rounds. Each round carries one left
  // and one right value for each of the five claims.
  ASSERT_EQ(proof.rounds.size(), 6u);
  std::vector<std::uint64_t> challenges;
  for (const auto& round : proof.rounds) {
    EXPECT_EQ(round.left.size(), 5u);
    EXPECT_EQ(round.right.size(), 5u);
    challenges.push_back(round.challenge);
  }
  // Comparing the challenges before the final digest helps locate a mismatch: the first wrong one
  // shows the round where the transcript left the known answer.
  EXPECT_EQ(challenges, u64_list(k.at("challenges")));
  EXPECT_EQ(image_blake3(proof.final_value), text(k.at("final_value_image_blake3")));
  EXPECT_EQ(hex(proof.proof_digest), text(k.at("proof_digest")));
  EXPECT_EQ(proof.version, 13u);
  EXPECT_EQ(proof.length, 64u);
  EXPECT_EQ(proof.claim_count, 5u);
  EXPECT_EQ(known_argument().check(proof), IpaCheck::kAccepted);
}

// Length 1 is already fully folded, so there is nothing to halve and the final value is the entry
// itself. The claim is 5 times that entry, matching the one-coefficient form.
TEST(VectorIpa, SingleEntryHasNoRounds) {
  const KnownArgument& a = known_argument();
  const std::vector<Entry> one = entries_from(1, 1);
  const std::vector<std::vector<std::uint64_t>> forms = {{5}};
  const std::vector<Entry> claimed = {scalar_mul_polyvec(one[0], 5)};
  const auto proof = build_polyvec_multi_opening_ipa_v13_with_domain(one, forms, claimed, a.root_digest,
                                                                     a.s.statement.statement_digest, a.s.context);
  ASSERT_TRUE(proof.has_value());
  EXPECT_TRUE(proof->rounds.empty());
  EXPECT_EQ(proof->final_value, one[0]);
  EXPECT_EQ(hex(proof->proof_digest), text(vectors().at("ipa_single_entry").at("proof_digest")));
}

TEST(VectorIpa, BuilderRefusesBadShapesAndClaims) {
  const KnownArgument& a = known_argument();
  const Digest32& sd = a.s.statement.statement_digest;
  auto build = [&](std::span<const Entry> entries, std::span<const std::vector<std::uint64_t>> forms,
                   std::span<const Entry> claimed) {
    const auto r = build_polyvec_multi_opening_ipa_v13_with_domain(entries, forms, claimed, a.root_digest, sd,
                                                                   a.s.context);
    // Reduces the result to a code, so success and each kind of refusal can be compared in one
    // line.
    return r ? MUROK_OK : r.error();
  };
  // Shape faults are reported before any entry is examined: the entries here are not canonical.
  std::vector<Entry> bad_entries = a.entries;
  bad_entries[0][0].domain = kNttDomain;
  // 48 is not a power of two, so halving it would reach 3 and stop being even. The forms also have
  // 48 coefficients, which leaves the length itself as the fault in their shape.
  std::vector<std::vector<std::uint64_t>> forms48(a.forms.size(), std::vector<std::uint64_t>(48, 1));
  EXPECT_EQ(build(std::span(bad_entries).first(48), forms48, a.claimed), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(build({}, {}, {}), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(build(bad_entries, a.forms, std::span(a.claimed).first(4)), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(build(bad_entries, {}, {}), MUROK_MP_ERR_INVALID_PROOF);
  // The same malformed entries with a correct shape now give the domain error, which shows that
  // the earlier codes came from the shape.
  EXPECT_EQ(build(bad_entries, a.forms, a.claimed), MUROK_MP_ERR_DOMAIN);

  std::vector<Entry> off_by_one = a.claimed;
  // One coefficient of one claim is off by one and still reduced. The builder must notice that the
  // claim is false instead of producing a proof that fails later.
  off_by_one[3][2].coeffs[77] = add_mod(off_by_one[3][2].coeffs[77], 1);
  EXPECT_EQ(build(a.entries, a.forms, off_by_one), MUROK_MP_ERR_INVALID_PROOF);
  std::vector<Entry> unreduced = a.claimed;
  unreduced[0][0].coeffs[0] = kQ;
  EXPECT_EQ(build(a.entries, a.forms, unreduced), MUROK_MP_ERR_INVALID_PROOF);
  std::vector<std::vector<std::uint64_t>> short_form = a.forms;
  // One form now has 63 coefficients for 64 entries, while the other four keep the right length.
  short_form[2].pop_back();
  EXPECT_EQ(build(a.entries, short_form, a.claimed), MUROK_MP_ERR_INVALID_PROOF);
}

// Each row alters a valid argument (or the verifier's inputs) and names the check that must refuse
// it; the checks run in order, so reporting that check proves every earlier one passed.
TEST(VectorIpa, VerifierReachesEveryCheck) {
  const KnownArgument& a = known_argument();
  using Proof = LatticeVectorMultiOpeningIpaProofV13;
  struct Row {
    const char* name;
    std::function<void(Proof&)> change;
    IpaCheck refused_by;
  };
  // The rows follow the verifier's order of checks. Some pairs show where neighbouring checks
  // divide: five intact rounds pass each round's own checks and fail on the count, while a seventh
  // fails on its shape because the values are already folded down to one. The altered shape digest
  // is a real digest, but for five rounds.
  const Row rows[] = {
      {"version 12", [](Proof& p) { p.version = 12; }, IpaCheck::kHeader},
      {"claim count 4", [](Proof& p) { p.claim_count = 4; }, IpaCheck::kHeader},
      {"length 32", [](Proof& p) { p.length = 32; }, IpaCheck::kHeader},
      {"length 48", [](Proof& p) { p.length = 48; }, IpaCheck::kHeader},
      {"four value digests", [](Proof& p) { p.value_digests.pop_back(); }, IpaCheck::kHeader},
      {"coefficient digest", [](Proof& p) { p.coefficient_digests[4][0] ^= 1; }, IpaCheck::kCoefficientDigests},
      {"params digest", [](Proof& p) { p.params_digest[0] ^= 1; }, IpaCheck::kRecordDigests},
      {"shape digest", [](Proof& p) { p.shape_digest = ipa_shape_digest_v13(64, 5, 5); }, IpaCheck::kRecordDigests},
      {"bounds digest", [](Proof& p) { p.bounds_digest[31] ^= 1; }, IpaCheck::kRecordDigests},
      {"value digest", [](Proof& p) { p.value_digests[2][0] ^= 1; }, IpaCheck::kClaimedValues},
      {"no rounds", [](Proof& p) { p.rounds.clear(); }, IpaCheck::kRoundShape},
      {"four left values", [](Proof& p) { p.rounds[2].left.pop_back(); }, IpaCheck::kRoundShape},
      {"right value in NTT domain", [](Proof& p) { p.rounds[0].right[1][3].domain = kNttDomain; },
       IpaCheck::kRoundShape},
      {"seventh round", [](Proof& p) { p.rounds.push_back(p.rounds.back()); }, IpaCheck::kRoundShape},
      {"challenge + 1", [](Proof& p) { p.rounds[3].challenge += 1; }, IpaCheck::kRoundChallenge},
      {"left value changed", [](Proof& p) { p.rounds[0].left[0][0].coeffs[0] = add_mod(p.rounds[0].left[0][0].coeffs[0], 1); }, IpaCheck::kRoundChallenge},
      {"five rounds", [](Proof& p) { p.rounds.pop_back(); }, IpaCheck::kRoundCount},
      {"final value changed", [](Proof& p) { p.final_value[1].coeffs[1] = add_mod(p.final_value[1].coeffs[1], 1); },
       IpaCheck::kFinalValue},
      {"final value unreduced", [](Proof& p) { p.final_value[1].coeffs[1] = kQ; }, IpaCheck::kFinalValue},
      {"proof digest", [](Proof& p) { p.proof_digest[0] ^= 1; }, IpaCheck::kProofDigest},
  };
  for (const Row& row : rows) {
    Proof p = known_proof();
    row.change(p);
    // The digest row must skip this step, because resealing would undo its change and the proof
    // would be accepted.
    if (row.refused_by != IpaCheck::kProofDigest)  // reseal, so that only the named check can refuse
      p.proof_digest = ipa_proof_digest_v13(p, a.root_digest, a.s.statement.statement_digest, a.context);
    EXPECT_EQ(a.check(p), row.refused_by) << row.name;
  }

  // The verifier's own inputs: another root digest, statement digest, context, form or claim.
  const Proof& p = known_proof();
  const Digest32& sd = a.s.statement.statement_digest;
  Digest32 other = a.root_digest;
  // The same altered digest serves as the wrong root digest first and as the wrong statement
  // digest after it.
  other[0] ^= 1;
  // The first place where a wrong root digest, statement digest or context shows up is the first
  // recomputed challenge, since the earlier checks do not depend on them.
  EXPECT_EQ(check_polyvec_multi_opening_ipa_v13(p, a.forms, a.claimed, other, sd, a.context),
            IpaCheck::kRoundChallenge);
  EXPECT_EQ(check_polyvec_multi_opening_ipa_v13(p, a.forms, a.claimed, a.root_digest, other, a.context),
            IpaCheck::kRoundChallenge);
  const common::Bytes other_context = ipa_context_with_domain_label_v13("another.use-site", a.s.context);
  EXPECT_EQ(check_polyvec_multi_opening_ipa_v13(p, a.forms, a.claimed, a.root_digest, sd, other_context),
            IpaCheck::kRoundChallenge);
  auto forms = a.forms;
  // One coefficient changes, so the digest of that form no longer matches the one stored in the
  // proof.
  forms[1][5] ^= 1;
  EXPECT_EQ(check_polyvec_multi_opening_ipa_v13(p, forms, a.claimed, a.root_digest, sd, a.context),
            IpaCheck::kCoefficientDigests);
  forms = a.forms;
  // Forms and claims are shortened together, so they agree with each other and the mismatch is
  // with the proof's own claim count of 5.
  forms.pop_back();
  EXPECT_EQ(check_polyvec_multi_opening_ipa_v13(p, forms, std::span(a.claimed).first(4), a.root_digest, sd, a.context),
            IpaCheck::kHeader);
  auto claimed = a.claimed;
  // An unreduced claim is refused with the claimed values, before any round is looked at.
  claimed[0][0].coeffs[0] = kQ;
  EXPECT_EQ(check_polyvec_multi_opening_ipa_v13(p, a.forms, claimed, a.root_digest, sd, a.context),
            IpaCheck::kClaimedValues);
}

}  // namespace
}  // namespace murok::lattice::vector_commitment
