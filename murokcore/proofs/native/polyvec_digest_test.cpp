/*
 * Covers the list digest in its one-call and incremental forms, and the single-vector digest. The
 * list tests check that invalid items are refused without a trace and that label and order matter.
 * The single-vector test shows the contrast: it hashes an NTT-flagged vector instead of refusing
 * it. Fixed generator seeds make the runs repeatable.
 */
#include "murokcore/proofs/native/polyvec_digest.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "murokcore/lattice/test_support.h"

namespace murok::proofs::native {
namespace {

// Advances the caller's generator, so successive calls give different lists.
std::vector<PolyVec<2>> random_list(std::mt19937_64& rng, std::size_t n) {
  std::vector<PolyVec<2>> items(n);
  for (PolyVec<2>& v : items)
    for (Poly& p : v.polys) p = lattice::testing::random_poly(rng);
  return items;
}

TEST(PolyVecListDigest, RefusesAnItemOutsideTheCoefficientDomain) {
  // One way to spoil a valid list: the item and member to change, and the change itself.
  struct Case {
    const char* name;
    std::size_t item, member;
    std::function<void(Poly&)> spoil;
  };
  // The faults cover both flag and coefficient, in first and last items and members; q is the
  // smallest value that is not reduced.
  const Case cases[] = {
      {"ntt domain", 2, 1, [](Poly& p) { p.domain = lattice::kNttDomain; }},
      {"domain byte 2", 0, 0, [](Poly& p) { p.domain = 2; }},
      {"coefficient q", 0, 0, [](Poly& p) { p.coeffs[255] = lattice::kQ; }},
      {"coefficient 2^63", 3, 1, [](Poly& p) { p.coeffs[0] = std::uint64_t{1} << 63; }},
  };
  std::mt19937_64 rng(11);
  for (const Case& c : cases) {
    std::vector<PolyVec<2>> items = random_list(rng, 4);
    // The list passes before it is spoiled, so the refusal below comes from the change alone.
    ASSERT_TRUE(digest_polyvec_list("l", items).has_value());
    c.spoil(items[c.item][c.member]);
    const Expected<Digest> got = digest_polyvec_list("l", items);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), MUROK_MP_ERR_DOMAIN) << c.name;
  }
}

TEST(PolyVecListDigest, IncrementalFormAbsorbsOnlyValidItems) {
  std::mt19937_64 rng(12);
  const std::vector<PolyVec<2>> items = random_list(rng, 5);
  PolyVecListDigest strided("fold.left.level", 3);
  // Takes items 0, 2 and 4, which are hashed under indices 0, 1 and 2, their places in the digest
  // and not in the source list.
  for (std::size_t i = 0; i < items.size(); i += 2) ASSERT_EQ(strided.add(items[i]), MUROK_OK);
  const std::vector<PolyVec<2>> evens = {items[0], items[2], items[4]};
  EXPECT_EQ(strided.finalize(), *digest_polyvec_list("fold.left.level", evens));

  PolyVec<2> bad = items[1];
  bad[0].domain = lattice::kNttDomain;
  PolyVecListDigest one("l", 1);
  // Had this call used up index 0, the valid item would be hashed under index 1 and the digests
  // would differ.
  EXPECT_EQ(one.add(bad), MUROK_MP_ERR_DOMAIN);
  ASSERT_EQ(one.add(items[1]), MUROK_OK);  // the refused item left no trace
  EXPECT_EQ(one.finalize(), *digest_polyvec_list("l", std::span(&items[1], 1)));
}

TEST(PolyVecListDigest, LabelOrderAndIndexReachTheDigest) {
  std::mt19937_64 rng(13);
  std::vector<PolyVec<2>> items = random_list(rng, 2);
  const Digest base = *digest_polyvec_list("ring.leaves", items);
  EXPECT_NE(*digest_polyvec_list("ring.leave", items), base);
  // The same two images now sit under each other's index.
  std::swap(items[0], items[1]);
  EXPECT_NE(*digest_polyvec_list("ring.leaves", items), base);
}

TEST(DigestPolyVec, HashesTheImageAsStored) {
  std::mt19937_64 rng(14);
  PolyVec<2> v = random_list(rng, 1)[0];
  const Digest coefficient_form = digest_polyvec(v);
  v[1].domain = lattice::kNttDomain;  // not refused: the flag byte is simply part of the image
  EXPECT_NE(digest_polyvec(v), coefficient_form);
}

}  // namespace
}  // namespace murok::proofs::native
