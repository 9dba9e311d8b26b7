/*
 * Tests the zero and balance openings end to end: the sparse challenge, the deterministic builder,
 * both verifiers, the reconstruction of W and the bound arithmetic. Commitments from the shared
 * test CRS go into a builder, and the resulting opening is verified, altered and verified again.
 * Framing and mask derivation are pinned by rebuilding the hashed bytes by hand, and the audit CRS
 * adds fixed answers. Altered records are usually resealed, challenge tag first and opening digest
 * second because the digest covers the tag, so that a refusal comes from the check under test and
 * not from a stale hash. A few tests also watch whether a fresh CRS has derived its matrix, which
 * fixes the order of cheap and costly checks.
 */
#include "murokcore/lattice/openings.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "common/expected_test_support.h"
#include "murokcore/lattice/commitment_test_support.h"
#include "primitives/blake3.h"

namespace murok::lattice {
namespace {

using namespace testing;  // seeds, the shared test CRS and byte-stream builders
using common::testing::error_of;

// ---- the challenge ----------------------------------------------------------------------------

TEST(SigmaChallenge, FollowsItsFramingByteForByte) {
  // The two commitments are only sample polynomials standing in the places of W and D. The
  // challenge hashes whatever it is given and does not need them to form a provable statement.
  const CommittedAmount w = mlwe_commit_amount_v5(test_crs(), kRoleInput, 0, 1);
  const CommittedAmount d = mlwe_commit_amount_v5(test_crs(), kRoleOutput, 0, 2);
  const std::string_view label = "mlwe.zero.sigma.challenge.v12";
  const Seed asset = seed_of(0x77);
  const SigmaChallenge got =
      sigma_challenge_poly_v6(label, w.commitment.commitment, d.commitment.commitment, test_crs().digest(), asset, kTestContext);

  // The transcript, rebuilt from raw bytes.
  const std::string_view opening = "MUROK_TRANSCRIPT_V15_SECURE";
  // The opening string goes in raw, without a length prefix, unlike the labels and values that
  // follow it. Reordering an append below changes tau, and with it the challenge and its tag.
  common::Bytes t(opening.begin(), opening.end());
  append_lp(t, "mlwe.amount.sigma.challenge.v16.sparse-poly");
  append_lp(t, kTestContext);
  append_lp(t, "challenge.label"), append_lp(t, label);
  append_lp(t, "challenge.kind"), append_lp(t, "sparse-negacyclic-poly-fiat-shamir");
  // The weight is framed by hand: an 8-byte little-endian length of 8, then 39 as an 8-byte
  // little-endian value.
  append_lp(t, "challenge.weight"), append_le64(t, 8), append_le64(t, 39);
  append_lp(t, "mask.commitment"), append_lp(t, to_bytes(w.commitment.commitment));
  append_lp(t, "diff.commitment"), append_lp(t, to_bytes(d.commitment.commitment));
  append_lp(t, "crs.digest"), append_lp(t, test_crs().digest());
  append_lp(t, "asset.id"), append_lp(t, asset);
  const Digest32 tau = primitives::blake3(t);

  // The expander input is the raw prefix, the raw 32-byte tau and then the label with its length,
  // so the label enters twice: once through tau and once here.
  const std::string_view prefix = "Murok-MLWE-Sigma-SparseChallenge-v16";
  common::Bytes e;
  e.reserve(prefix.size() + tau.size() + 8 + label.size());
  e.insert(e.end(), prefix.begin(), prefix.end());
  e.insert(e.end(), tau.begin(), tau.end());
  append_lp(e, label);
  std::vector<std::uint8_t> stream(4096);
  primitives::Blake3().update(e).finalize(stream);
  Poly want;
  std::size_t set = 0;
  // Each draw takes two stream bytes, a position in 0..255 and a sign byte whose low bit selects q
  // - 1 (odd) or 1 (even). The pair (17, 3) sets coefficient 17 to q - 1; a later (17, 4) is
  // skipped, and its sign byte is consumed with it. Counting only fresh positions is what makes
  // the weight exactly 39.
  for (std::size_t pos = 0; set < 39; pos += 2) {
    if (want.coeffs[stream[pos]] != 0) continue;
    want.coeffs[stream[pos]] = (stream[pos + 1] % 2) ? kQ - 1 : 1;
    ++set;
  }
  EXPECT_EQ(got.challenge, want);

  // The tag binds the finished polynomial as well as tau, and repeats the label, CRS digest, asset
  // id and context. It is the first 8 bytes of the digest read as little-endian.
  const std::string_view tag_label = "mlwe.amount.sigma.sparse.challenge.tag.v16";
  const Digest32 tag = digest_bytes(tag_label, {common::as_bytes(label), tau, to_bytes(want), test_crs().digest(),
                                                asset, kTestContext});
  EXPECT_EQ(got.tag, common::load_le64(tag.data()));
}

// Each variant changes one argument of the base call and leaves the other five alone, so an equal
// tag would point to the argument that is not bound. Only the tags are compared between variants;
// the shape of the polynomial is checked on the base challenge.
TEST(SigmaChallenge, HasWeight39AndDependsOnEveryInput) {
  const CommittedAmount a = mlwe_commit_amount_v5(test_crs(), kRoleInput, 0, 1);
  const PolyVec<5>& w = a.commitment.commitment;
  const PolyVec<5> d;
  const Seed asset = seed_of(3);
  const SigmaChallenge base = sigma_challenge_poly_v6("label", w, d, test_crs().digest(), asset, kTestContext);
  std::size_t non_zero = 0;
  for (std::uint64_t c : base.challenge.coeffs) {
    EXPECT_TRUE(c == 0 || c == 1 || c == kQ - 1);
    non_zero += c != 0;
  }
  EXPECT_EQ(non_zero, 39u);
  EXPECT_EQ(base.challenge.domain, kCoeffDomain);

  // The coefficient is raised modulo q, so w2 is still a reduced vector and differs from w in one
  // place only.
  PolyVec<5> w2 = w;
  w2[0].coeffs[0] = (w2[0].coeffs[0] + 1) % kQ;
  Digest32 other_digest = test_crs().digest();
  other_digest[0] ^= 1;
  const common::Bytes other_context = {'x'};
  const std::vector<SigmaChallenge> variants = {
      sigma_challenge_poly_v6("label2", w, d, test_crs().digest(), asset, kTestContext),
      sigma_challenge_poly_v6("label", w2, d, test_crs().digest(), asset, kTestContext),
      sigma_challenge_poly_v6("label", w, w, test_crs().digest(), asset, kTestContext),
      sigma_challenge_poly_v6("label", w, d, other_digest, asset, kTestContext),
      sigma_challenge_poly_v6("label", w, d, test_crs().digest(), seed_of(4), kTestContext),
      sigma_challenge_poly_v6("label", w, d, test_crs().digest(), asset, other_context),
  };
  for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_NE(variants[i].tag, base.tag) << i;
}

// ---- zero openings ----------------------------------------------------------------------------

struct ZeroCase {
  CommittedAmount committed;
  MlweZeroOpeningV5 opening;
};

// Commits to amount 0 and proves it with the builder that picks its own bounds. Nothing here is
// random, so two calls give equal commitments and openings; the tests below rely on that.
ZeroCase zero_case() {
  ZeroCase z{mlwe_commit_amount_v5(test_crs(), kRolePublicBasis, 0, 0), {}};
  auto opening = mlwe_build_zero_opening_v5(test_crs(), z.committed.commitment.commitment, z.committed.opening.witness,
                                            z.committed.opening.error);
  EXPECT_TRUE(opening.has_value());
  z.opening = *opening;
  return z;
}

// Checks acceptance under the widest bounds and under the tight ones the builder used, through
// both the CRS form and the (seed, context) form. The two forms have to agree exactly, since the
// CRS is a function of seed and context.
TEST(ZeroOpening, BuildsDeterministicallyAndVerifies) {
  const ZeroCase z = zero_case();
  const PolyVec<5>& c = z.committed.commitment.commitment;
  EXPECT_EQ(mlwe_verify_zero_opening_v5(test_crs(), c, z.opening, kHalfModulusBound, kHalfModulusBound), MUROK_OK);
  // The builder's own bounds: 39 * |s| + 64 and 39 * |e| + 32.
  const std::uint64_t bw = 39 * mlwe_polyvec_norm_inf(z.committed.opening.witness) + 64;
  const std::uint64_t be = 39 * mlwe_polyvec_norm_inf(z.committed.opening.error) + 32;
  EXPECT_EQ(mlwe_verify_zero_opening_v5(test_crs(), c, z.opening, bw, be), MUROK_OK);
  EXPECT_EQ(mlwe_verify_zero_opening_v5(c, z.opening, kTestCrsSeed, kTestContext, bw, be), MUROK_OK);

  // The second call repeats the commitment and the proof from the start, so this compares two
  // independent runs, not two copies of one result.
  EXPECT_EQ(zero_case().opening, z.opening);
  const auto fresh = mlwe_build_zero_opening_v5(c, z.committed.opening.witness, z.committed.opening.error, kTestCrsSeed,
                                                kTestContext);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, z.opening);
  // Member 0 is exactly zero because both its mask and s[0] are zero, so y + c*s adds nothing
  // there. The verifier relies on this to tell a zero amount from another one.
  EXPECT_EQ(z.opening.witness_response[0], Poly{});
  // The challenge has 39 coefficients of +-1, so a coefficient of c*s is a signed sum of 39
  // coefficients of s and is at most 39*|s| in size. Adding a mask of at most 64 gives the witness
  // bound; the error bound follows the same way with 32.
  EXPECT_LE(z.opening.witness_linf, bw);
  EXPECT_LE(z.opening.error_linf, be);
}

// The context feeds the CRS, the mask seed and the challenge, so one changed bit has to move every
// response as well as the tag and digest. The commitment was made under the test context, yet the
// build under the other context must still return an opening.
TEST(ZeroOpening, ContextByteChangesTagDigestAndResponses) {
  const ZeroCase z = zero_case();
  common::Bytes other_context = kTestContext;
  // Flipping a bit in place keeps the length the same, so the difference comes from the content of
  // the context and not from its length prefix.
  other_context[1] ^= 1;
  const auto other = mlwe_build_zero_opening_v5(z.committed.commitment.commitment, z.committed.opening.witness,
                                                z.committed.opening.error, kTestCrsSeed, other_context);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->challenge_tag, z.opening.challenge_tag);
  EXPECT_NE(other->opening_digest, z.opening.opening_digest);
  EXPECT_NE(other->witness_response, z.opening.witness_response);
  EXPECT_NE(other->error_response, z.opening.error_response);
}

// The commitment and its witness belong together; the amount 5 in member 0 is the one thing wrong.
// The builder has to refuse it rather than return an opening that fails later.
TEST(ZeroOpening, NonZeroAmountIsRefused) {
  const CommittedAmount five = mlwe_commit_amount_v5(test_crs(), kRolePublicBasis, 1, 5);
  EXPECT_EQ(error_of(mlwe_build_zero_opening_v5(test_crs(), five.commitment.commitment, five.opening.witness,
                                                five.opening.error)),
            MUROK_MP_ERR_INVALID_PROOF);
}

// The tag and digest the verifier expects for an altered zero opening of C: with both resealed,
// only the check that a row is aimed at can refuse it.
MlweZeroOpeningV5 sealed_zero(MlweZeroOpeningV5 o, const PolyVec<5>& c) {
  // The tag is renewed before the digest, because the digest hashes the tag field. In the other
  // order the digest would cover the old tag and the verifier would refuse the record for that
  // reason.
  o.challenge_tag = sigma_challenge_poly_v6(kZeroChallengeLabel, o.mask_commitment, c, test_crs().digest(), kTestCrsSeed,
                                            kTestContext)
                        .tag;
  o.opening_digest = mlwe_zero_opening_digest_v5(o, c, test_crs().digest(), kTestCrsSeed, kTestContext);
  return o;
}

// The forged opening with mask 0: W = 0 and z = c*s, z_e = c*e. It satisfies every equation of the
// verifier for any (s, e) that opens D, whatever amount s[0] carries; only the zero check on the
// response's member 0 tells it from a proof.
MlweZeroOpeningV5 zero_mask_forgery(std::string_view challenge_label, const PolyVec<5>& d, const PolyVec<6>& s,
                                    const PolyVec<5>& e) {
  // A default opening has an all-zero mask commitment, which is the right W for zero masks: A*0 +
  // 0 = 0. The challenge is then taken over that W, as the verifier will do.
  MlweZeroOpeningV5 o;
  const Poly c = sigma_challenge_poly_v6(challenge_label, o.mask_commitment, d, test_crs().digest(), kTestCrsSeed,
                                         kTestContext)
                     .challenge;
  // With zero masks the responses are c*s and c*e. The verifier's equation becomes A*c*s + c*e -
  // c*D = c*(A*s + e - D), which is 0 = W whenever (s, e) opens D.
  o.witness_response = sigma_response(c, PolyVec<6>{}, s);
  o.error_response = sigma_response(c, PolyVec<5>{}, e);
  // The recorded norms must equal the measured ones to pass the verifier. The tag and digest stay
  // unset here, so a caller has to seal the result before verifying it.
  o.witness_linf = mlwe_polyvec_norm_inf(o.witness_response);
  o.error_linf = mlwe_polyvec_norm_inf(o.error_response);
  return o;
}

// Each case copies the valid opening, applies one change, reseals as far as the case asks and
// expects -2. The closing checks leave the opening alone and change the context, the seed or the
// commitment instead.
TEST(ZeroOpening, VerifierRefusesEveryAlteration) {
  const ZeroCase z = zero_case();
  const PolyVec<5>& c = z.committed.commitment.commitment;
  const std::uint64_t half = kHalfModulusBound;
  // Wrapping at q keeps the value reduced, so the check for unreduced coefficients is not what
  // refuses a bumped polynomial.
  auto bump = [](std::uint64_t& x) { x = (x + 1) % kQ; };
  const CommittedAmount one = mlwe_commit_amount_v5(test_crs(), kRolePublicBasis, 0, 1);
  const MlweZeroOpeningV5 forged =
      zero_mask_forgery(kZeroChallengeLabel, one.commitment.commitment, one.opening.witness, one.opening.error);

  // The level says which hashes are renewed after the change. An altered tag needs kDigest:
  // renewing the tag would undo the change, and leaving the digest stale would let the digest
  // check refuse it too. kNothing serves an altered digest and the rows that only narrow a bound.
  enum class Reseal { kTagAndDigest, kDigest, kNothing };
  struct Case {
    const char* name;
    std::function<void(MlweZeroOpeningV5&)> change;
    Reseal reseal;
    // The widest bounds are the default, so the size of a response refuses nothing unless a row
    // narrows them.
    std::uint64_t witness_bound = kHalfModulusBound, error_bound = kHalfModulusBound;
    const PolyVec<5>* commitment = nullptr;  // C when null
  };
  const Case cases[] = {
      {"unreduced mask", [](auto& o) { o.mask_commitment[2].coeffs[1] = kQ; }, Reseal::kTagAndDigest},
      {"NTT-domain response", [](auto& o) { o.error_response[4].domain = kNttDomain; }, Reseal::kTagAndDigest},
      {"witness member 0", [&](auto& o) { bump(o.witness_response[0].coeffs[0]); }, Reseal::kTagAndDigest},
      // Amount 1 opened with mask 0: nothing but the member-0 check refuses it.
      {"amount-1 opening", [&](auto& o) { o = forged; }, Reseal::kTagAndDigest, half, half,
       &one.commitment.commitment},
      {"recorded witness norm + 1", [](auto& o) { o.witness_linf += 1; }, Reseal::kTagAndDigest},
      {"recorded error norm + 1", [](auto& o) { o.error_linf += 1; }, Reseal::kTagAndDigest},
      {"witness bound one short", [](auto&) {}, Reseal::kNothing, z.opening.witness_linf - 1, half},
      {"error bound one short", [](auto&) {}, Reseal::kNothing, half, z.opening.error_linf - 1},
      {"challenge tag", [](auto& o) { o.challenge_tag ^= 1; }, Reseal::kDigest},
      {"opening digest", [](auto& o) { o.opening_digest[9] ^= 1; }, Reseal::kNothing},
      {"witness response",
       [&](auto& o) {
         // The response changes and its recorded norm is measured again, so the norm check still
         // passes. What gives the change away is that the reconstructed W' no longer matches the
         // mask commitment.
         bump(o.witness_response[3].coeffs[7]);
         o.witness_linf = mlwe_polyvec_norm_inf(o.witness_response);
       },
       Reseal::kTagAndDigest},
      {"error response",
       [&](auto& o) {
         bump(o.error_response[0].coeffs[0]);
         o.error_linf = mlwe_polyvec_norm_inf(o.error_response);
       },
       Reseal::kTagAndDigest},
      {"mask commitment", [&](auto& o) { bump(o.mask_commitment[2].coeffs[1]); }, Reseal::kTagAndDigest},
  };
  for (const Case& k : cases) {
    const PolyVec<5>& commitment = k.commitment ? *k.commitment : c;
    MlweZeroOpeningV5 changed = z.opening;
    k.change(changed);
    // Sealing runs after the change and against the row's own commitment. It also completes the
    // forged opening, which arrives without a tag or digest.
    if (k.reseal == Reseal::kTagAndDigest) changed = sealed_zero(changed, commitment);
    if (k.reseal == Reseal::kDigest)
      changed.opening_digest = mlwe_zero_opening_digest_v5(changed, commitment, test_crs().digest(), kTestCrsSeed,
                                                           kTestContext);
    EXPECT_EQ(mlwe_verify_zero_opening_v5(test_crs(), commitment, changed, k.witness_bound, k.error_bound),
              MUROK_MP_ERR_INVALID_PROOF)
        << k.name;
  }
  // The forgery's own equations hold: refused for member 0 alone.
  EXPECT_NE(forged.witness_response[0], Poly{});
  // The equality confirms that the forgery is a real test of the member-0 check: its reconstructed
  // W' is the zero mask commitment it carries. Were this to fail, the row above could pass for the
  // wrong reason.
  EXPECT_EQ(sigma_reconstruct_mask_commitment_v5(test_crs(), forged.witness_response, forged.error_response,
                                                 one.commitment.commitment,
                                                 sigma_challenge_poly_v6(kZeroChallengeLabel, forged.mask_commitment,
                                                                         one.commitment.commitment, test_crs().digest(),
                                                                         kTestCrsSeed, kTestContext)
                                                     .challenge),
            forged.mask_commitment);

  // Seed and context are hashed into the opening digest, so an untouched opening must fail when
  // the verifier is given a different one of either.
  common::Bytes other_context = kTestContext;
  other_context[0] ^= 1;
  EXPECT_EQ(mlwe_verify_zero_opening_v5(c, z.opening, kTestCrsSeed, other_context, half, half), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(mlwe_verify_zero_opening_v5(c, z.opening, seed_of(0x22), kTestContext, half, half), MUROK_MP_ERR_INVALID_PROOF);
  // The same holds for C: the digest and the challenge both cover it, so an opening cannot be
  // carried over to another commitment, even one that differs by 1 in a single coefficient.
  PolyVec<5> other_commitment = c;
  other_commitment[0].coeffs[0] = (other_commitment[0].coeffs[0] + 1) % kQ;
  EXPECT_EQ(mlwe_verify_zero_opening_v5(test_crs(), other_commitment, z.opening, half, half),
            MUROK_MP_ERR_INVALID_PROOF);
}

// The first attempt rebuilt from the derivation rules: sigma over the statement and witness,
// masks (v mod 129) - 64 and (v mod 65) - 32 from their labelled digests with y_w member 0 zero,
// W = A*y_w + y_e, and the responses y + c*s. Verifiers accept any masks, so only this pins them.
TEST(SigmaBuilder, FirstAttemptFollowsTheMaskDerivation) {
  // Attempt 0 is the one to rebuild because the builder's own bounds cannot reject it for a short
  // witness. The responses stay within 39*|s| + 64 and 39*|e| + 32 by construction, and the l2
  // factors 6*256 and 5*256 are the coefficient counts, so a vector within the infinity bound also
  // meets the l2 bound.
  const ZeroCase z = zero_case();
  const PolyVec<5>& d = z.committed.commitment.commitment;
  const PolyVec<6>& s = z.committed.opening.witness;
  const PolyVec<5>& e = z.committed.opening.error;
  // Sigma hashes the witness as well as the statement, so different witnesses get different masks.
  // Reusing a mask under two challenges would let the witness be solved for from the two
  // responses.
  const Digest32 sigma =
      digest_bytes("mlwe.zero.sigma.seed.v12", {to_bytes(d), to_bytes(s), to_bytes(e), kTestCrsSeed, kTestContext});
  auto le32 = [](std::uint32_t v) {
    std::array<std::uint8_t, 4> b;
    common::store_le32(b.data(), v);
    return b;
  };
  // One digest is made per coefficient, over sigma, attempt 0, the member and the coefficient
  // index, each counter as 4 little-endian bytes. The first 8 bytes are reduced modulo 2*bound +
  // 1.
  auto mask = [&](std::string_view label, std::uint32_t member, std::uint32_t k, std::uint64_t bound) {
    const Digest32 h = digest_bytes(label, {sigma, le32(0), le32(member), le32(k)});
    const std::uint64_t centred = common::load_le64(h.data()) % (2 * bound + 1);
    // Adding q before subtracting keeps the unsigned value from wrapping. With bound 64, a
    // remainder of 0 becomes q - 64 (that is -64), 64 becomes 0 and 128 becomes 64.
    return (centred + kQ - bound) % kQ;
  };
  PolyVec<6> y_w;
  PolyVec<5> y_e;
  for (std::uint32_t k = 0; k < kN; ++k) {
    // Witness members start at 1 and are hashed under their real index, so member 0 keeps its zero
    // mask. Error masks cover all five members, starting at 0.
    for (std::uint32_t m = 1; m < 6; ++m) y_w[m].coeffs[k] = mask("mlwe.sigma.opening.mask.witness.v12", m, k, 64);
    for (std::uint32_t m = 0; m < 5; ++m) y_e[m].coeffs[k] = mask("mlwe.sigma.opening.mask.error.v12", m, k, 32);
  }
  // The matrix is derived directly from seed and context instead of being taken from the shared
  // CRS, which also ties the CRS form to the plain derivation.
  const AmountMatrix a = derive_mlwe_amount_matrix_v5(kTestCrsSeed, kTestContext);
  PolyVec<5> w = poly_mat_vec_mul_schoolbook_ct_canonical(a, y_w);
  polyvec_add_assign_ct_canonical(w, y_e);
  EXPECT_EQ(z.opening.mask_commitment, w);

  const SigmaChallenge ch =
      sigma_challenge_poly_v6(kZeroChallengeLabel, w, d, test_crs().digest(), kTestCrsSeed, kTestContext);
  EXPECT_EQ(z.opening.challenge_tag, ch.tag);
  for (std::size_t m = 0; m < 6; ++m) {
    Poly want = y_w[m];
    // The product is computed by the schoolbook method, so this also checks the transform-based
    // product in sigma_response against an independent one.
    poly_add_assign(want, schoolbook_mul(s[m], ch.challenge));
    EXPECT_EQ(z.opening.witness_response[m], want) << m;
  }
  for (std::size_t m = 0; m < 5; ++m) {
    Poly want = y_e[m];
    poly_add_assign(want, schoolbook_mul(e[m], ch.challenge));
    EXPECT_EQ(z.opening.error_response[m], want) << m;
  }
}

// Both opening digests rebuilt part by part: the zero opening binds its commitment first (ten
// parts), the balance opening has none (nine parts); the digest field itself is never hashed.
TEST(OpeningDigests, FollowTheirFraming) {
  const ZeroCase z = zero_case();
  const MlweZeroOpeningV5& o = z.opening;
  const PolyVec<5>& c = z.committed.commitment.commitment;
  auto le64 = [](std::uint64_t v) {
    std::array<std::uint8_t, 8> b;
    common::store_le64(b.data(), v);
    return b;
  };
  const Digest32& d = test_crs().digest();
  // The expected lists give the exact order of the hashed parts. The balance digest carries no
  // commitment; such an opening is tied to its commitments through the challenge, which covers D.
  EXPECT_EQ(mlwe_zero_opening_digest_v5(o, c, d, kTestCrsSeed, kTestContext),
            digest_bytes("mlwe.amount.zero.sigma.opening.digest.v12",
                         {to_bytes(c), to_bytes(o.mask_commitment), le64(o.challenge_tag), to_bytes(o.witness_response),
                          to_bytes(o.error_response), le64(o.witness_linf), le64(o.error_linf), d, kTestCrsSeed,
                          kTestContext}));
  EXPECT_EQ(mlwe_balance_opening_digest_v5(o, d, kTestCrsSeed, kTestContext),
            digest_bytes("mlwe.amount.balance.sigma.opening.digest.v12",
                         {to_bytes(o.mask_commitment), le64(o.challenge_tag), to_bytes(o.witness_response),
                          to_bytes(o.error_response), le64(o.witness_linf), le64(o.error_linf), d, kTestCrsSeed,
                          kTestContext}));
  // Changing the digest field must leave the computed digest the same. Comparing with the stored
  // value also shows that the builder filled the field with this very digest.
  MlweZeroOpeningV5 other_digest = o;
  other_digest.opening_digest[0] ^= 1;
  EXPECT_EQ(mlwe_zero_opening_digest_v5(other_digest, c, d, kTestCrsSeed, kTestContext), o.opening_digest);
}

// Calls the sigma builder directly, because the zero-opening builder works out its own bounds from
// the witness and could not be given the bounds of 1 used here.
TEST(SigmaBuilder, RefusesMalformedWitnessesAndExhaustsAttempts) {
  const ZeroCase z = zero_case();
  const PolyVec<5>& d = z.committed.commitment.commitment;
  const PolyVec<6>& s = z.committed.opening.witness;
  const PolyVec<5>& e = z.committed.opening.error;
  PolyVec<6> s_amount = s;
  s_amount[0].coeffs[200] = 1;  // any non-zero coefficient of member 0, not only the constant
  // The value q is the smallest unreduced one and is congruent to 0, so a check working modulo q
  // would miss it. The altered D uses q + 1 in the same way.
  PolyVec<6> s_unreduced = s;
  s_unreduced[2].coeffs[0] = kQ;
  PolyVec<5> e_ntt = e;
  e_ntt[1].domain = kNttDomain;
  PolyVec<5> d_unreduced = d;
  d_unreduced[4].coeffs[4] = kQ + 1;
  struct Case {
    const char* name;
    const PolyVec<5>* d;
    const PolyVec<6>* s;
    const PolyVec<5>* e;
    std::uint64_t bw, be;
    MurokErrorCode want;
  };
  // The malformed rows get the widest bounds, so that a rejection by size, which would answer -5,
  // cannot hide the -2 they expect.
  const std::uint64_t big = kHalfModulusBound;
  const Case cases[] = {
      {"amount in member 0", &d, &s_amount, &e, big, big, MUROK_MP_ERR_INVALID_PROOF},
      {"unreduced s", &d, &s_unreduced, &e, big, big, MUROK_MP_ERR_INVALID_PROOF},
      {"NTT-domain e", &d, &s, &e_ntt, big, big, MUROK_MP_ERR_INVALID_PROOF},
      {"unreduced D", &d_unreduced, &s, &e, big, big, MUROK_MP_ERR_INVALID_PROOF},
      // Masks alone reach beyond 1, so every one of the 256 attempts is rejected.
      {"witness bound 1", &d, &s, &e, 1, big, MUROK_MP_ERR_LIMIT_EXCEEDED},
      {"error bound 1", &d, &s, &e, big, 1, MUROK_MP_ERR_LIMIT_EXCEEDED},
  };
  for (const Case& k : cases) {
    const auto r = build_zero_opening_sigma_from_witness_v5(test_crs(), *k.d, *k.s, *k.e, k.bw, k.be, kZeroSeedLabel,
                                                            kZeroChallengeLabel);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error(), k.want) << k.name;
  }
}

// Tries the two faults one at a time. A challenge of weight 1 is enough, since the reconstruction
// is asked only about domain and range here.
TEST(SigmaReconstruct, RefusesMalformedChallenge) {
  const ZeroCase z = zero_case();
  Poly challenge;
  challenge.coeffs[0] = 1;
  challenge.domain = kNttDomain;
  const auto r = sigma_reconstruct_mask_commitment_v5(test_crs(), z.opening.witness_response, z.opening.error_response,
                                                      z.committed.commitment.commitment, challenge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MUROK_MP_ERR_INVALID_PROOF);
  // The domain is put right again before the coefficient is spoiled, so the second refusal can
  // only come from the unreduced value q.
  challenge.domain = kCoeffDomain;
  challenge.coeffs[0] = kQ;
  EXPECT_FALSE(sigma_reconstruct_mask_commitment_v5(test_crs(), z.opening.witness_response, z.opening.error_response,
                                                    z.committed.commitment.commitment, challenge)
                   .has_value());
}

// ---- balance openings -------------------------------------------------------------------------

// Commitments and openings of a transfer: inputs, outputs and a fee, in their slots.
struct Transfer {
  std::vector<MlweAmountCommitmentV5> inputs, outputs;
  MlweAmountCommitmentV5 fee;
  // Position i here belongs to position i of the commitments. The builder takes these openings,
  // the verifier takes the commitments, and neither needs the other's half.
  std::vector<MlweAmountWitnessV5> input_openings, output_openings;
  MlweAmountWitnessV5 fee_opening;
};

// Commits each amount in the slot the balance verifier expects: inputs and outputs numbered from 0
// in list order, and the fee at index 0. The amounts need not balance; several tests depend on
// that.
Transfer make_transfer(std::vector<std::uint64_t> ins, std::vector<std::uint64_t> outs, std::uint64_t fee) {
  Transfer t;
  auto commit = [](std::uint8_t role, std::uint32_t index, std::uint64_t amount) {
    // The blinding seed depends on role and index, not on the amount. Slots therefore get
    // different seeds while the index fits in a byte, and two transfers that differ in one amount
    // share the commitments of their other slots.
    Seed blinding = seed_of(std::uint8_t(0x40 + role));
    blinding[0] = std::uint8_t(index);
    return mlwe_commit_amount_v6_with_blinding_seed(test_crs(), role, index, amount, blinding);
  };
  for (std::uint32_t i = 0; i < ins.size(); ++i) {
    CommittedAmount c = commit(kRoleInput, i, ins[i]);
    t.inputs.push_back(c.commitment);
    t.input_openings.push_back(std::move(c.opening));
  }
  for (std::uint32_t j = 0; j < outs.size(); ++j) {
    CommittedAmount c = commit(kRoleOutput, j, outs[j]);
    t.outputs.push_back(c.commitment);
    t.output_openings.push_back(std::move(c.opening));
  }
  CommittedAmount f = commit(kRoleFee, 0, fee);
  t.fee = f.commitment;
  t.fee_opening = std::move(f.opening);
  return t;
}

Expected<MlweZeroOpeningV5> build_balance(const Transfer& t) {
  return mlwe_build_balance_opening_v5(test_crs(), t.input_openings, t.output_openings, t.fee_opening);
}

// Each row states the amounts and the expected error, or none for success. A successful opening
// must verify through both forms of the verifier, and the (seed, context) builder must reproduce
// it exactly.
TEST(BalanceOpening, BuilderOutcomesByAmounts) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ins, outs;
    std::uint64_t fee;
    std::optional<MurokErrorCode> error;
  };
  // With two inputs and one output the limit is 2*(2 + 1) + 2 = 8. An output of 10 leaves 10 - 10
  // - 1 = -1, which is within it, so the later test for a zero amount answers -2. An output of
  // 1000 leaves -991 and is stopped by the limit with -5.
  const Case cases[] = {
      {"7 + 3 = 9 + 1", {7, 3}, {9}, 1, std::nullopt},
      {"one to two", {100}, {60, 39}, 1, std::nullopt},
      // Difference -1 mod q is within the limit, but the amount polynomial is not zero.
      {"output 10", {7, 3}, {10}, 1, MUROK_MP_ERR_INVALID_PROOF},
      {"output 1000", {7, 3}, {1000}, 1, MUROK_MP_ERR_LIMIT_EXCEEDED},
  };
  for (const Case& k : cases) {
    const Transfer t = make_transfer(k.ins, k.outs, k.fee);
    const auto opening = build_balance(t);
    if (k.error) {
      ASSERT_FALSE(opening.has_value()) << k.name;
      EXPECT_EQ(opening.error(), *k.error) << k.name;
      continue;
    }
    ASSERT_TRUE(opening.has_value()) << k.name;
    EXPECT_EQ(mlwe_verify_balance_opening_v5(test_crs(), t.inputs, t.outputs, t.fee, *opening), MUROK_OK) << k.name;
    EXPECT_EQ(mlwe_verify_balance_opening_v5(t.inputs, t.outputs, t.fee, *opening, kTestCrsSeed, kTestContext), MUROK_OK)
        << k.name;
    const auto again =
        mlwe_build_balance_opening_v5(t.input_openings, t.output_openings, t.fee_opening, kTestCrsSeed, kTestContext);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *opening) << k.name;
  }
}

// The builder's gates on the witness sums, for 2 inputs and 1 output: L = 2*(2 + 1) + 2 = 8.
// One coefficient of the summed blinding or error is set to v (the other openings hold 0 there).
// Centred values up to L pass; beyond L is -5. A coefficient off by a large multiple of q keeps its
// centred value, so it passes the -5 gate, and the unreduced sum is refused with -2, as the sigma
// builder would, before it reaches the matrix product (whose transforms require reduced operands).
TEST(BalanceOpening, WitnessSumGates) {
  enum class Summed { kBlinding, kError };
  struct Case {
    const char* name;
    Summed summed;
    std::uint64_t v;
    std::optional<MurokErrorCode> error;
  };
  // This is a multiple of q, so far + 1 has the centred value 1 although it is far from reduced.
  const std::uint64_t far = (std::uint64_t{1} << 20) * kQ;
  const Case cases[] = {
      {"blinding L", Summed::kBlinding, 8, std::nullopt},
      {"blinding -L", Summed::kBlinding, kQ - 8, std::nullopt},
      {"blinding L + 1", Summed::kBlinding, 9, MUROK_MP_ERR_LIMIT_EXCEEDED},
      {"error -(L + 1)", Summed::kError, kQ - 9, MUROK_MP_ERR_LIMIT_EXCEEDED},
      {"unreduced blinding", Summed::kBlinding, far + 1, MUROK_MP_ERR_INVALID_PROOF},
      {"unreduced error", Summed::kError, far + 1, MUROK_MP_ERR_INVALID_PROOF},
  };
  for (const Case& k : cases) {
    Transfer t = make_transfer({7, 3}, {9}, 1);
    // Returns a reference to one fixed coefficient of the chosen vector. It lies in member 3 of
    // the witness, away from member 0, so the amounts still balance.
    auto coefficient = [&k](MlweAmountWitnessV5& w) -> std::uint64_t& {
      return k.summed == Summed::kBlinding ? w.witness[3].coeffs[5] : w.error[1].coeffs[5];
    };
    // The coefficient is cleared in all four openings, then set in the first input. Inputs enter
    // the sum with a plus sign, so the summed coefficient is exactly v; kQ - 8 stands for -8.
    for (auto& w : t.input_openings) coefficient(w) = 0;
    for (auto& w : t.output_openings) coefficient(w) = 0;
    coefficient(t.fee_opening) = 0;
    coefficient(t.input_openings[0]) = k.v;
    // The altered openings no longer match the commitments in t. That does not matter here, as the
    // builder is given only the openings and its outcome is all that is checked.
    const auto opening = build_balance(t);
    if (!k.error) {
      EXPECT_TRUE(opening.has_value()) << k.name;
      continue;
    }
    ASSERT_FALSE(opening.has_value()) << k.name;
    EXPECT_EQ(opening.error(), *k.error) << k.name;
  }
}

// The tag and digest the balance verifier expects for an altered opening over t's commitments.
MlweZeroOpeningV5 sealed_balance(MlweZeroOpeningV5 o, const Transfer& t) {
  // D is recomputed from t's commitments, because the balance digest does not include them: the
  // tag is the field that has to change with the statement.
  const PolyVec<5> d = mlwe_commitment_difference_v5(t.inputs, t.outputs, t.fee);
  o.challenge_tag = sigma_challenge_poly_v6(kBalanceChallengeLabel, o.mask_commitment, d, test_crs().digest(),
                                            kTestCrsSeed, kTestContext)
                        .tag;
  o.opening_digest = mlwe_balance_opening_digest_v5(o, test_crs().digest(), kTestCrsSeed, kTestContext);
  return o;
}

// Goes through what can be wrong around a valid opening, in turn: slots and commitments, an empty
// list, amounts that do not balance, the fields of the opening itself and, last, the context.
TEST(BalanceOpening, VerifierRefusesWrongSlotsAndStatements) {
  const Transfer t = make_transfer({7, 3}, {9}, 1);
  const auto built = build_balance(t);
  ASSERT_TRUE(built.has_value());
  const MlweZeroOpeningV5& opening = *built;
  // A commitment to a wrong output amount, validly made for the same slot.
  const Transfer wrong_output = make_transfer({7, 3}, {10}, 1);

  struct Case {
    const char* name;
    std::function<void(Transfer&)> change;
  };
  // Swapping the inputs or changing a role or index leaves the sum D as it was, so the equations
  // still hold and the slot check has to refuse these. The last two rows change D itself, which
  // the opening was not made for.
  const Case cases[] = {
      {"inputs reordered", [](Transfer& x) { std::swap(x.inputs[0], x.inputs[1]); }},
      {"output with input role", [](Transfer& x) { x.outputs[0].role = kRoleInput; }},
      {"fee index 1", [](Transfer& x) { x.fee.index = 1; }},
      {"wrong output amount", [&](Transfer& x) { x.outputs[0] = wrong_output.outputs[0]; }},
      {"altered commitment", [](Transfer& x) { x.inputs[1].commitment[0].coeffs[0] ^= 1; }},
  };
  for (const Case& k : cases) {
    // The openings are left empty because only the verifier runs on this copy, and it reads
    // commitments alone.
    Transfer changed{t.inputs, t.outputs, t.fee, {}, {}, {}};
    k.change(changed);
    EXPECT_EQ(mlwe_verify_balance_opening_v5(test_crs(), changed.inputs, changed.outputs, changed.fee, opening),
              MUROK_MP_ERR_INVALID_PROOF)
        << k.name;
  }

  // Empty lists: openings the builder makes for them (amounts that balance with nothing on one
  // side), so that only the refusal of an empty list stands between them and acceptance.
  const Transfer no_inputs = make_transfer({}, {0}, 0);
  const Transfer no_outputs = make_transfer({1}, {}, 1);
  // The builder accepts an empty side when the amounts balance, as in 0 = 0 + 0 and 1 = 0 + 1. The
  // rule that both lists must be non-empty is kept by the verifier.
  for (const Transfer* x : {&no_inputs, &no_outputs}) {
    const auto empty_side = build_balance(*x);
    ASSERT_TRUE(empty_side.has_value());
    EXPECT_EQ(mlwe_verify_balance_opening_v5(test_crs(), x->inputs, x->outputs, x->fee, *empty_side),
              MUROK_MP_ERR_INVALID_PROOF)
        << (x == &no_inputs ? "no inputs" : "no outputs");
  }

  // Inputs 7 and 3 against an output of 8 and a fee of 1 leave amount 1: the mask-0 forgery over
  // the summed witness satisfies every equation, and only the member-0 check refuses it.
  const Transfer unbalanced = make_transfer({7, 3}, {8}, 1);
  // Starts from zero and gathers inputs minus output minus fee, the same combination that forms D.
  // The sum therefore opens D, with 7 + 3 - 8 - 1 = 1 left in member 0.
  MlweAmountWitnessV5 sum;
  for (const auto& w : unbalanced.input_openings) {
    polyvec_add_assign_ct_canonical(sum.witness, w.witness);
    polyvec_add_assign_ct_canonical(sum.error, w.error);
  }
  for (const MlweAmountWitnessV5* w : {&unbalanced.output_openings[0], &unbalanced.fee_opening}) {
    polyvec_sub_assign_ct_canonical(sum.witness, w->witness);
    polyvec_sub_assign_ct_canonical(sum.error, w->error);
  }
  // The forgery and the seal use the same difference, so its tag and digest are the ones the
  // verifier will compute.
  const MlweZeroOpeningV5 forged =
      sealed_balance(zero_mask_forgery(kBalanceChallengeLabel,
                                       mlwe_commitment_difference_v5(unbalanced.inputs, unbalanced.outputs, unbalanced.fee),
                                       sum.witness, sum.error),
                     unbalanced);
  EXPECT_EQ(mlwe_verify_balance_opening_v5(test_crs(), unbalanced.inputs, unbalanced.outputs, unbalanced.fee, forged),
            MUROK_MP_ERR_INVALID_PROOF);

  enum class Reseal { kTagAndDigest, kDigest, kNothing };
  struct OpeningCase {
    const char* name;
    std::function<void(MlweZeroOpeningV5&)> change;
    Reseal reseal;
  };
  // The recorded norms are lowered by 1 here and raised by 1 in the zero-opening test. Together
  // the rows require the exact norm: neither an overstated nor an understated value is accepted.
  const OpeningCase opening_cases[] = {
      {"witness member 0", [](auto& o) { o.witness_response[0].coeffs[5] = 1; }, Reseal::kTagAndDigest},
      {"recorded witness norm - 1", [](auto& o) { o.witness_linf -= 1; }, Reseal::kTagAndDigest},
      {"recorded error norm - 1", [](auto& o) { o.error_linf -= 1; }, Reseal::kTagAndDigest},
      {"tag", [](auto& o) { o.challenge_tag += 1; }, Reseal::kDigest},
      {"digest", [](auto& o) { o.opening_digest[0] ^= 1; }, Reseal::kNothing},
      {"error response",
       [](auto& o) {
         o.error_response[1].coeffs[3] = (o.error_response[1].coeffs[3] + 1) % kQ;
         o.error_linf = mlwe_polyvec_norm_inf(o.error_response);
       },
       Reseal::kTagAndDigest},
  };
  for (const OpeningCase& k : opening_cases) {
    MlweZeroOpeningV5 changed = opening;
    k.change(changed);
    if (k.reseal == Reseal::kTagAndDigest) changed = sealed_balance(changed, t);
    if (k.reseal == Reseal::kDigest)
      changed.opening_digest = mlwe_balance_opening_digest_v5(changed, test_crs().digest(), kTestCrsSeed, kTestContext);
    EXPECT_EQ(mlwe_verify_balance_opening_v5(test_crs(), t.inputs, t.outputs, t.fee, changed),
              MUROK_MP_ERR_INVALID_PROOF)
        << k.name;
  }
  // A single zero byte is appended, so a framing that ignored the context's length or padded it
  // with zeros would be caught.
  common::Bytes other_context = kTestContext;
  other_context.push_back(0);
  EXPECT_EQ(mlwe_verify_balance_opening_v5(t.inputs, t.outputs, t.fee, opening, kTestCrsSeed, other_context),
            MUROK_MP_ERR_INVALID_PROOF);
}

// Records as a hostile peer could send them. Hostile ones carry any coefficient, domain byte and
// number; well-formed ones are reduced with consistent norms, and the deepest also carry the
// right challenge tag and digest, so that only the final reconstruction can refuse them.
enum class Forgery { kHostile, kWellFormed, kTagAndDigest };

// Fills a whole opening from the generator. The order of the draws decides the records, so adding
// or moving a draw changes what a fixed seed tests.
MlweZeroOpeningV5 forged_zero_opening(std::mt19937_64& rng, Forgery level, const PolyVec<5>& c) {
  const bool hostile = level == Forgery::kHostile;
  auto fill = [&](auto& v) {
    for (Poly& p : v.polys) {
      // In a hostile record about one coefficient in four is an arbitrary 64-bit value and about
      // one polynomial in eight has a random domain byte. At the other levels everything is
      // reduced and in domain 0.
      for (auto& x : p.coeffs) x = hostile && rng() % 4 == 0 ? rng() : rng() % kQ;
      p.domain = hostile && rng() % 8 == 0 ? std::uint8_t(rng()) : 0;
    }
  };
  MlweZeroOpeningV5 o;
  fill(o.witness_response);
  fill(o.error_response);
  fill(o.mask_commitment);
  // Member 0 is cleared before the norms are measured. A random member 0 would be refused early,
  // and the deeper checks would never see the record.
  if (!hostile) o.witness_response[0] = Poly{};
  o.witness_linf = hostile ? rng() : mlwe_polyvec_norm_inf(o.witness_response);
  o.error_linf = hostile ? rng() : mlwe_polyvec_norm_inf(o.error_response);
  o.challenge_tag = rng();
  for (auto& byte : o.opening_digest) byte = std::uint8_t(rng());
  // The hashes come last, once every field they cover is final, and the tag is set before the
  // digest that includes it.
  if (level == Forgery::kTagAndDigest) {
    o.challenge_tag = sigma_challenge_poly_v6(kZeroChallengeLabel, o.mask_commitment, c, test_crs().digest(),
                                              kTestCrsSeed, kTestContext)
                          .tag;
    o.opening_digest = mlwe_zero_opening_digest_v5(o, c, test_crs().digest(), kTestCrsSeed, kTestContext);
  }
  return o;
}

// The fixed seed makes a failure repeatable. Each of the three levels supplies ten records, and
// each record meets the zero verifier under two sets of bounds and the balance verifier once.
TEST(Verifiers, RefuseForgedRecords) {
  std::mt19937_64 rng(2024);
  const Transfer t = make_transfer({7, 3}, {9}, 1);
  const PolyVec<5>& c = t.inputs[0].commitment;
  // Bounds of 2^64 - 1 lie far above (q - 1) / 2 and admit every size. They must not turn a
  // refusal into an acceptance, nor upset the squared bound, which saturates.
  const std::uint64_t any = ~std::uint64_t{0};
  for (Forgery level : {Forgery::kHostile, Forgery::kWellFormed, Forgery::kTagAndDigest}) {
    for (int i = 0; i < 10; ++i) {
      const MlweZeroOpeningV5 o = forged_zero_opening(rng, level, c);
      EXPECT_EQ(mlwe_verify_zero_opening_v5(test_crs(), c, o, kHalfModulusBound, kHalfModulusBound),
                MUROK_MP_ERR_INVALID_PROOF);
      EXPECT_EQ(mlwe_verify_zero_opening_v5(test_crs(), c, o, any, any), MUROK_MP_ERR_INVALID_PROOF);
      // The deepest level is sealed under the zero label for one input's commitment. For the
      // balance verifier its tag and digest are therefore wrong, as they are at the other two
      // levels.
      EXPECT_EQ(mlwe_verify_balance_opening_v5(test_crs(), t.inputs, t.outputs, t.fee, o),
                MUROK_MP_ERR_INVALID_PROOF);
    }
  }
}

// Known answers from an independent implementation: they pin every label, domain string and
// layout of both openings (seed, mask, challenge and digest framing) and their bounds.
TEST(Openings, KnownAnswers) {
  // The values below depend on the audit CRS, the zero amount and this slot. A mismatch means the
  // bytes of the protocol have changed, and openings made before would no longer verify.
  const CommittedAmount zero = mlwe_commit_amount_v5(audit_crs(), kRolePublicBasis, 0, 0);
  const auto z = mlwe_build_zero_opening_v5(audit_crs(), zero.commitment.commitment, zero.opening.witness,
                                            zero.opening.error);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->challenge_tag, 18444688984814436034u);
  EXPECT_EQ(z->opening_digest, digest_hex("10e0a3958322246642ab5acc8d7c293983dafbba7e7705935cea05b9a6917b1f"));
  EXPECT_EQ(z->witness_linf, 74u);
  EXPECT_EQ(z->error_linf, 46u);

  // v6 witnesses whose blinding seeds are 40..5f with the first byte set to 01, 02, 03, 04 in slot
  // order: inputs (0, 0, 7) and (0, 1, 3), output (1, 0, 9), fee (2, 0, 1) as (role, index, amount).
  auto commit = [](std::uint8_t role, std::uint32_t index, std::uint64_t amount, std::uint8_t first) {
    Seed blinding = counting_seed(0x40);
    blinding[0] = first;
    return mlwe_commit_amount_v6_with_blinding_seed(audit_crs(), role, index, amount, blinding);
  };
  CommittedAmount in0 = commit(kRoleInput, 0, 7, 1), in1 = commit(kRoleInput, 1, 3, 2);
  CommittedAmount out = commit(kRoleOutput, 0, 9, 3), fee = commit(kRoleFee, 0, 1, 4);
  std::vector<MlweAmountWitnessV5> inputs;
  inputs.push_back(std::move(in0.opening));
  inputs.push_back(std::move(in1.opening));
  // The span shows the single output opening as a list of one without copying it. Only the
  // openings of the two inputs were moved away, so their commitments can still be used for the
  // verification below.
  const auto b = mlwe_build_balance_opening_v5(audit_crs(), inputs, std::span(&out.opening, 1), fee.opening);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->challenge_tag, 15743135731657497797u);
  EXPECT_EQ(b->opening_digest, digest_hex("2ece869b5f60c8be6937bbe55f970b88cd252cf099d8b4c4738ec1b8280fb210"));
  const std::vector<MlweAmountCommitmentV5> input_commitments = {in0.commitment, in1.commitment};
  EXPECT_EQ(mlwe_verify_balance_opening_v5(audit_crs(), input_commitments, std::span(&out.commitment, 1),
                                           fee.commitment, *b),
            MUROK_OK);
}

// The (seed, context) forms make a fresh CRS, whose matrix costs 7680 draws on first use. Cheap
// refusals (shape, norms, tag, digest; the builders' witness checks) must come first, so that a
// malformed opening costs no derivation.
TEST(Verifiers, RefuseMalformedOpeningsBeforeDerivingTheMatrix) {
  // The fields are changed without resealing, since each case has to fail at a check that runs
  // before the reconstruction.
  const ZeroCase z = zero_case();
  const PolyVec<5>& c = z.committed.commitment.commitment;
  const std::uint64_t half = kHalfModulusBound;
  const struct {
    const char* name;
    std::function<void(MlweZeroOpeningV5&)> change;
  } cases[] = {
      {"unreduced mask", [](auto& o) { o.mask_commitment[0].coeffs[0] = kQ; }},
      {"witness member 0", [](auto& o) { o.witness_response[0].coeffs[0] = 1; }},
      {"recorded norm", [](auto& o) { o.error_linf += 1; }},
      {"challenge tag", [](auto& o) { o.challenge_tag ^= 1; }},
      {"opening digest", [](auto& o) { o.opening_digest[0] ^= 1; }},
  };
  for (const auto& k : cases) {
    MlweZeroOpeningV5 changed = z.opening;
    k.change(changed);
    // A new CRS is made for each case because the flag reports whether that object has derived its
    // matrix. The shared test CRS may have done so in an earlier test and would prove nothing.
    const AmountCrs fresh = AmountCrs::derive(kTestCrsSeed, kTestContext);
    EXPECT_EQ(mlwe_verify_zero_opening_v5(fresh, c, changed, half, half), MUROK_MP_ERR_INVALID_PROOF) << k.name;
    EXPECT_FALSE(fresh.matrix_derived()) << k.name;
  }
  const Transfer t = make_transfer({7, 3}, {9}, 1);
  // The balance verifier gets the same test with a spoiled digest: it has to compute D and the
  // hashes first and refuse before it needs the matrix.
  MlweZeroOpeningV5 forged = *build_balance(t);
  forged.opening_digest[0] ^= 1;
  const AmountCrs for_balance = AmountCrs::derive(kTestCrsSeed, kTestContext);
  EXPECT_EQ(mlwe_verify_balance_opening_v5(for_balance, t.inputs, t.outputs, t.fee, forged), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_FALSE(for_balance.matrix_derived());

  // The builder needs the matrix only for W = A*y_w + y_e. A witness with a non-zero member 0 must
  // be turned away before that.
  PolyVec<6> amount_in_member0 = z.committed.opening.witness;
  amount_in_member0[0].coeffs[0] = 1;
  const AmountCrs for_builder = AmountCrs::derive(kTestCrsSeed, kTestContext);
  EXPECT_EQ(error_of(mlwe_build_zero_opening_v5(for_builder, c, amount_in_member0, z.committed.opening.error)),
            MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_FALSE(for_builder.matrix_derived());

  // A valid opening reaches the reconstruction, the one step that needs the matrix.
  const AmountCrs for_valid = AmountCrs::derive(kTestCrsSeed, kTestContext);
  EXPECT_EQ(mlwe_verify_zero_opening_v5(for_valid, c, z.opening, half, half), MUROK_OK);
  // This is the counterpart to the refusals: it shows that the flag does change when the matrix is
  // used, so the false results above carry meaning.
  EXPECT_TRUE(for_valid.matrix_derived());
}

// Tables for the three bound functions, with rows on each side of the caps and at the ends of the
// ranges.
TEST(OpeningBounds, Table) {
  struct ZeroCase {
    std::uint64_t s_norm, e_norm;
    OpeningBounds want;
  };
  // The caps are 83886016 for the witness and 83886048 for the error. 39*2150923 = 83885997 is
  // below both, 39*2150924 = 83886036 lies between them and 39*2150925 = 83886075 is above both. A
  // capped bound plus its mask is exactly (q - 1) / 2 = 83886080 in either case.
  const ZeroCase zero_cases[] = {
      {0, 0, {64, 32}},
      {2, 2, {39 * 2 + 64, 39 * 2 + 32}},
      {2150923, 2150923, {83885997 + 64, 83885997 + 32}},  // 39 * norm below both caps
      {2150924, 2150924, {83886080, 83886036 + 32}},       // above the witness cap only
      {2150925, 2150925, {83886080, 83886080}},            // capped: never above (q - 1) / 2
      {kHalfModulusBound, kHalfModulusBound, {83886080, 83886080}},
  };
  for (const ZeroCase& c : zero_cases) EXPECT_EQ(zero_opening_bounds(c.s_norm, c.e_norm), c.want) << c.s_norm;

  struct BalanceCase {
    std::size_t n_in, n_out;
    OpeningBounds want;
  };
  // The factor 78 is the weight 39 times 2: the builder admits summed norms up to 2*(n_in + n_out
  // + 1), and c multiplies that by at most 39. For one input and one output this gives 78*3 = 234
  // before the masks. In the last row 78*1075463 = 83886114, so both caps apply.
  const BalanceCase balance_cases[] = {
      {1, 1, {78 * 3 + 64, 78 * 3 + 32}},
      {2, 1, {78 * 4 + 64, 78 * 4 + 32}},
      {16, 16, {78 * 33 + 64, 78 * 33 + 32}},
      {1075462, 0, {83886080, 83886080}},  // 78 * 1075463 exceeds both caps
  };
  for (const BalanceCase& c : balance_cases)
    EXPECT_EQ(balance_opening_bounds(c.n_in, c.n_out), c.want) << c.n_in << "+" << c.n_out;

  struct L2Case {
    std::uint64_t factor, bound;
    u128 want;
  };
  // The 298 of the first row is the witness bound for one input and one output, 234 + 64. For the
  // modulus rows (q - 1) / 2 = 5*2^24, whose square is 25*2^48; times 1536 that is 150*2^56, and
  // times 1280 it is 125*2^56. A factor of 0 must give 0 and not trip the saturation.
  const L2Case l2_cases[] = {
      {kWitnessL2Factor, 298, u128{1536} * 298 * 298},
      // The verifiers' bound (q - 1) / 2: 1536 * b^2 and 1280 * b^2 still fit 64 bits.
      {kWitnessL2Factor, kHalfModulusBound, u128{0x9600000000000000}},
      {kErrorL2Factor, kHalfModulusBound, u128{0x7D00000000000000}},
      {kWitnessL2Factor, ~std::uint64_t{0}, ~u128{0}},  // saturates instead of wrapping
      {0, 1000, 0},
  };
  for (const L2Case& c : l2_cases) EXPECT_TRUE(opening_l2_bound(c.factor, c.bound) == c.want) << c.bound;
}

}  // namespace
}  // namespace murok::lattice
