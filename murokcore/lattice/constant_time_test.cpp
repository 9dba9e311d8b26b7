// Secret-dependence check for the operations that run on secret witnesses and blindings. Under
// valgrind's memcheck (the ctest murokcore_constant_time) the secret inputs are marked undefined,
// so any branch or memory index that depends on them is reported as an error; without valgrind the
// markers do nothing and the tests still check the results.

#include <gtest/gtest.h>

#include "murokcore/lattice/core.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/lattice/test_support.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define MUROK_MARK_SECRET(object) VALGRIND_MAKE_MEM_UNDEFINED(&(object), sizeof(object))
#define MUROK_MARK_PUBLIC(object) VALGRIND_MAKE_MEM_DEFINED(&(object), sizeof(object))
#else
#define MUROK_MARK_SECRET(object) static_cast<void>(object)
#define MUROK_MARK_PUBLIC(object) static_cast<void>(object)
#endif

namespace murok::lattice {
namespace {

using testing::random_poly;

template <std::size_t K>
PolyVec<K> random_vec(std::mt19937_64& rng) {
  PolyVec<K> v;
  for (auto& p : v.polys) p = random_poly(rng);
  return v;
}

TEST(ConstantTimeSecrets, SchoolbookProducts) {
  std::mt19937_64 rng(51);
  Poly a = random_poly(rng), b = random_poly(rng);
  const Poly want = schoolbook_mul(a, b);
  MUROK_MARK_SECRET(a);
  MUROK_MARK_SECRET(b);
  Poly got = schoolbook_mul_ct_canonical(a, b);
  MUROK_MARK_PUBLIC(got);
  EXPECT_EQ(got, want);

  PolyMat<5, 6> m;
  for (auto& row : m.rows) row = random_vec<6>(rng);
  PolyVec<6> w = random_vec<6>(rng);
  PolyVec<5> want_mv;
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 6; ++j) poly_add_assign(want_mv[i], schoolbook_mul(m.at(i, j), w[j]));
  MUROK_MARK_SECRET(w);
  PolyVec<5> got_mv = poly_mat_vec_mul_schoolbook_ct_canonical(m, w);
  MUROK_MARK_PUBLIC(got_mv);
  EXPECT_EQ(got_mv, want_mv);
}

TEST(ConstantTimeSecrets, AdditiveOperationsAndComparison) {
  std::mt19937_64 rng(52);
  PolyVec<5> a = random_vec<5>(rng), b = random_vec<5>(rng);
  a[0].coeffs[0] = 0;  // negation of zero, and both wrap directions, on secret data
  PolyVec<5> want_sum = a, want_diff = a;
  polyvec_add_assign(want_sum, b);
  polyvec_sub_assign(want_diff, b);
  Poly want_neg;
  poly_sub_assign(want_neg, a[0]);

  MUROK_MARK_SECRET(a);
  MUROK_MARK_SECRET(b);
  PolyVec<5> sum = a, diff = a;
  polyvec_add_assign_ct_canonical(sum, b);
  polyvec_sub_assign_ct_canonical(diff, b);
  Poly neg = ct_poly_neg(a[0]);
  bool same = polyvec_ct_eq(a, a);
  bool differ = polyvec_ct_eq(a, b);
  MUROK_MARK_PUBLIC(sum);
  MUROK_MARK_PUBLIC(diff);
  MUROK_MARK_PUBLIC(neg);
  MUROK_MARK_PUBLIC(same);
  MUROK_MARK_PUBLIC(differ);
  EXPECT_EQ(sum, want_sum);
  EXPECT_EQ(diff, want_diff);
  EXPECT_EQ(neg, want_neg);
  EXPECT_TRUE(same);
  EXPECT_FALSE(differ);
}

TEST(ConstantTimeSecrets, SecretSeedSamplers) {
  Seed seed, other;
  seed.fill(0x5A);
  other.fill(0xA5);
  const common::Bytes dst = {'w'};
  const Poly want_cbd = sample_cbd_eta2_poly_context_bound(seed, other, dst, 1, 0, 77);
  const Poly want_mask = sample_masking_poly_uniform_with_dst(seed, 4, dst);
  MUROK_MARK_SECRET(seed);
  MUROK_MARK_SECRET(other);
  Poly cbd = sample_cbd_eta2_poly_context_bound(seed, other, dst, 1, 0, 77);
  Poly mask = sample_masking_poly_uniform_with_dst(seed, 4, dst);
  MUROK_MARK_PUBLIC(cbd);
  MUROK_MARK_PUBLIC(mask);
  EXPECT_EQ(cbd, want_cbd);
  EXPECT_EQ(mask, want_mask);
}

}  // namespace
}  // namespace murok::lattice
