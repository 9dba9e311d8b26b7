/*
 * Tests the packed commitment with inputs computed from formulas, so that only the expected
 * outputs need storing. One test compares t1 and the digest with known answers, another compares
 * commitments to two amounts under the same randomness, and the last spoils one polynomial at a
 * time and expects a refusal. Limb packing is also tested alone, up to its limit of 256.
 */
#include "murokcore/research/packed_limb_commitment.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/expected_test_support.h"
#include "murokcore/research/auxiliary_vectors_test_support.h"

namespace murok::research {

using namespace lattice;

namespace {

using namespace testing;
using common::testing::error_of;

// The generator's closed-form inputs (k: coefficient index), all mod q.
struct Inputs {
  PolyMat<5, 6> a;
  PolyVec<6> b, r;
  PolyVec<5> e;
  Poly e2;
};

// Maps a small signed number to its residue in 0..q - 1. For example -2 becomes q - 2 = 167772159,
// which the input checks accept as reduced.
std::uint64_t signed_mod_q(std::int64_t v) { return static_cast<std::uint64_t>((v % std::int64_t(kQ) + kQ) % kQ); }

// The stored answers depend on these formulas, so any change here invalidates them.
Inputs generator_inputs() {
  Inputs in;
  for (std::uint64_t k = 0; k < kN; ++k) {
    for (std::uint64_t i = 0; i < 5; ++i)
      for (std::uint64_t j = 0; j < 6; ++j) in.a.at(i, j).coeffs[k] = ((6 * i + j + 1) * 1000003 + 7919 * k) % kQ;
    for (std::uint64_t j = 0; j < 6; ++j) {
      in.b[j].coeffs[k] = (31337 * j + 104729 * k + 5) % kQ;
      // The randomness and errors are small: r lies in -2..2, e in -1..1 and e2 in -3..3, each
      // stored as a residue.
      in.r[j].coeffs[k] = signed_mod_q(std::int64_t((j + k) % 5) - 2);
    }
    for (std::uint64_t i = 0; i < 5; ++i) in.e[i].coeffs[k] = signed_mod_q(std::int64_t((3 * i + k) % 3) - 1);
    in.e2.coeffs[k] = signed_mod_q(std::int64_t(k % 7) - 3);
  }
  return in;
}

TEST(PackedLimbSlots, PacksUpTo256Limbs) {
  EXPECT_EQ(bdlop_pack_limb_slots_v19({}), Poly{});
  const std::vector<std::uint16_t> four = {1, 2, 3, 65535};
  const Poly m = *bdlop_pack_limb_slots_v19(four);
  // Covers all coefficients, so a stray write beyond the four limbs would show.
  for (std::size_t i = 0; i < kN; ++i) EXPECT_EQ(m.coeffs[i], i < 4 ? four[i] : 0u);
  EXPECT_EQ(m.domain, kCoeffDomain);

  std::vector<std::uint16_t> limbs(256, 7);
  EXPECT_TRUE(bdlop_pack_limb_slots_v19(limbs).has_value());
  limbs.push_back(7);
  EXPECT_EQ(error_of(bdlop_pack_limb_slots_v19(limbs)), MUROK_MP_ERR_LIMIT_EXCEEDED);
}

TEST(PackedLimbCommitment, MatchesKnownAnswer) {
  const auto& doc = auxiliary_vectors().at("packed_limb_commitment");
  const Inputs in = generator_inputs();
  const std::uint64_t amount = u64_field(doc, "amount");
  // Guards the stored amount: its limbs are 1, 2, 3, 4, all different, so swapped limbs would
  // change t1.
  ASSERT_EQ(amount, 1 + (2ULL << 16) + (3ULL << 32) + (4ULL << 48));
  const Expected<BdlopPackedLimbCommitmentV19> c =
      bdlop_commit_amount4_limbs_v19(in.a, in.b, in.r, in.e, in.e2, amount, text_field(doc, "context"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->t1, poly_from_list(doc.at("t1")));
  EXPECT_EQ(c->digest, digest_field(doc, "digest"));  // covers t0 through its image
  EXPECT_EQ(c->limb_count, 4);
  EXPECT_EQ(c->digest, bdlop_commitment_digest_v19(c->t0, c->t1, text_field(doc, "context")));
  // An empty context is framed as eight zero bytes.
  EXPECT_EQ(bdlop_commitment_digest_v19({}, {}, {}), digest_field(doc, "zero_empty_context_digest"));
}

TEST(PackedLimbCommitment, LimbsAddWithoutCarrying) {
  const Inputs in = generator_inputs();
  const common::Bytes context = {'c'};
  const auto zero = *bdlop_commit_amount4_limbs_v19(in.a, in.b, in.r, in.e, in.e2, 0, context);
  const auto full = *bdlop_commit_amount4_limbs_v19(in.a, in.b, in.r, in.e, in.e2, ~0ULL, context);
  // The amount enters only t1, so with the same randomness t0 must not change.
  EXPECT_EQ(full.t0, zero.t0);
  // All four limbs of the full amount are 65535. Each is added to its own coefficient and reduced
  // mod q, so nothing passes into the next slot, and coefficients from 4 on stay the same.
  for (std::size_t k = 0; k < kN; ++k)
    EXPECT_EQ(full.t1.coeffs[k], k < 4 ? (zero.t1.coeffs[k] + 65535) % kQ : zero.t1.coeffs[k]) << k;

  // The digest follows the context and t1.
  const common::Bytes other_context = {'d'};
  Poly t1 = full.t1;
  // Coefficient 200 lies outside the limb slots, which shows that the digest covers more of t1
  // than the amount.
  t1.coeffs[200] = (t1.coeffs[200] + 1) % kQ;
  EXPECT_NE(bdlop_commitment_digest_v19(full.t0, full.t1, other_context), full.digest);
  EXPECT_NE(bdlop_commitment_digest_v19(full.t0, t1, context), full.digest);
}

TEST(PackedLimbCommitment, RefusesMalformedInputs) {
  const Inputs good = generator_inputs();
  const auto refuse = [&](const char* name, auto&& spoil) {
    // Each case spoils a fresh copy, so faults do not pile up and the refusal belongs to the named
    // one.
    Inputs in = good;
    spoil(in);
    EXPECT_EQ(error_of(bdlop_commit_amount4_limbs_v19(in.a, in.b, in.r, in.e, in.e2, 5, {})), MUROK_MP_ERR_DOMAIN)
        << name;
  };
  // q is the smallest unreduced value, placed in the last coefficient of the last entry of the
  // matrix, so a scan that ends early would miss it.
  refuse("A entry unreduced", [](Inputs& in) { in.a.at(4, 5).coeffs[255] = kQ; });
  refuse("A entry NTT domain", [](Inputs& in) { in.a.at(0, 0).domain = kNttDomain; });
  refuse("b member unreduced", [](Inputs& in) { in.b[3].coeffs[0] = ~0ULL; });
  refuse("r member NTT domain", [](Inputs& in) { in.r[5].domain = kNttDomain; });
  refuse("e member domain 1", [](Inputs& in) { in.e[2].domain = kNttDomain; });
  refuse("e2 unreduced", [](Inputs& in) { in.e2.coeffs[1] = kQ; });
}

}  // namespace
}  // namespace murok::research
