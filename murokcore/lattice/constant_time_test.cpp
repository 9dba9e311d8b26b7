// Secret-dependence check for the operations that run on secret witnesses and blindings. Under
// valgrind's memcheck (the ctest murokcore_constant_time) the secret inputs are marked undefined,
// so any branch or memory index that depends on them is reported as an error; without valgrind the
// markers do nothing and the tests still check the results.

#include <gtest/gtest.h>

#include "murokcore/lattice/core.h"
#include "murokcore/lattice/lwe_relation.h"
#include "murokcore/lattice/memcheck_test_support.h"
#include "murokcore/lattice/ntt.h"
#include "murokcore/lattice/ntt_kernels.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/lattice/test_support.h"

namespace murok::lattice {
namespace {

using testing::random_poly;
using testing::treat_as_public;
using testing::treat_as_secret;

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
  treat_as_secret(a);
  treat_as_secret(b);
  Poly got = schoolbook_mul_ct_canonical(a, b);
  treat_as_public(got);
  EXPECT_EQ(got, want);

  PolyMat<5, 6> m;
  for (auto& row : m.rows) row = random_vec<6>(rng);
  PolyVec<6> w = random_vec<6>(rng);
  PolyVec<5> want_mv;
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 6; ++j) poly_add_assign(want_mv[i], schoolbook_mul(m.at(i, j), w[j]));
  treat_as_secret(w);
  PolyVec<5> got_mv = poly_mat_vec_mul_schoolbook_ct_canonical(m, w);
  treat_as_public(got_mv);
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

  treat_as_secret(a);
  treat_as_secret(b);
  PolyVec<5> sum = a, diff = a;
  polyvec_add_assign_ct_canonical(sum, b);
  polyvec_sub_assign_ct_canonical(diff, b);
  Poly neg = ct_poly_neg(a[0]);
  bool same = polyvec_ct_eq(a, a);
  bool differ = polyvec_ct_eq(a, b);
  treat_as_public(sum);
  treat_as_public(diff);
  treat_as_public(neg);
  treat_as_public(same);
  treat_as_public(differ);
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
  treat_as_secret(seed);
  treat_as_secret(other);
  Poly cbd = sample_cbd_eta2_poly_context_bound(seed, other, dst, 1, 0, 77);
  Poly mask = sample_masking_poly_uniform_with_dst(seed, 4, dst);
  treat_as_public(cbd);
  treat_as_public(mask);
  EXPECT_EQ(cbd, want_cbd);
  EXPECT_EQ(mask, want_mask);
}

// The transform kernels run on secret witnesses when commitments are formed in the NTT domain:
// both kernel sets must be free of secret-dependent branches and indices, whichever one the
// processor selects for the entry points below.
TEST(ConstantTimeSecrets, NttKernels) {
  struct KernelSet {
    const char* name;
    void (*forward)(detail::Lanes);
    void (*inverse)(detail::Lanes, std::int32_t);
    void (*pointwise)(detail::Lanes, const detail::Lanes, std::int32_t);
    void (*canonicalize)(detail::Lanes);
  };
  std::vector<KernelSet> sets = {{"scalar", detail::forward_ntt_scalar, detail::inverse_ntt_scalar,
                                  detail::pointwise_montgomery_scalar, detail::canonicalize_scalar}};
  if (avx2_runtime_available())
    sets.push_back({"avx2", detail::forward_ntt_avx2, detail::inverse_ntt_avx2, detail::pointwise_montgomery_avx2,
                    detail::canonicalize_avx2});
  std::mt19937_64 rng(53);
  const Poly a = random_poly(rng), b = random_poly(rng);
  const Poly want = schoolbook_mul(a, b);
  for (const KernelSet& k : sets) {
    struct {
      std::int32_t x[kN], y[kN];
    } lanes;
    for (std::size_t i = 0; i < kN; ++i) {
      lanes.x[i] = static_cast<std::int32_t>(a.coeffs[i]);
      lanes.y[i] = static_cast<std::int32_t>(b.coeffs[i]);
    }
    treat_as_secret(lanes);
    k.forward(lanes.x);
    k.forward(lanes.y);
    k.pointwise(lanes.x, lanes.y, detail::kMontOne);
    k.inverse(lanes.x, kInvScaleAfterProduct);
    k.canonicalize(lanes.x);
    treat_as_public(lanes);
    Poly got;
    for (std::size_t i = 0; i < kN; ++i) got.coeffs[i] = static_cast<std::uint32_t>(lanes.x[i]);
    EXPECT_EQ(got, want) << k.name;
  }
}

// The unchecked entry points (what the commitment product and the opening responses call) add
// loads, stores and the domain byte around the kernels; none of them may look at a coefficient.
TEST(ConstantTimeSecrets, UncheckedTransformEntryPoints) {
  std::mt19937_64 rng(54);
  const Poly a = random_poly(rng), b = random_poly(rng);
  Poly want_hat = a;
  ASSERT_EQ(ntt(want_hat), MUROK_OK);
  const Poly want_product = schoolbook_mul(a, b);

  Poly secret_a = a, secret_b = b;
  treat_as_secret(secret_a);
  treat_as_secret(secret_b);
  Poly hat = secret_a;
  ntt_ct_canonical(hat);
  Poly back = hat;
  invntt_ct_canonical(back);
  Poly product;
  poly_mul_negacyclic_ntt_ct_canonical(product, secret_a, secret_b);
  treat_as_public(hat);
  treat_as_public(back);
  treat_as_public(product);

  EXPECT_EQ(hat, want_hat);
  EXPECT_EQ(back, a);
  EXPECT_EQ(product, want_product);
}

// The exported relation check runs on a host's secret s and e (and b, which hides them): it must
// decide b = A*s + e without looking at any of the three.
TEST(ConstantTimeSecrets, LweRelation) {
  std::mt19937_64 rng(55);
  PolyMat<2, 2> a;
  for (auto& row : a.rows) row = random_vec<2>(rng);
  PolyVec<2> s = random_vec<2>(rng), e = random_vec<2>(rng), b = e;
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j) poly_add_assign(b[i], schoolbook_mul(a.at(i, j), s[j]));
  PolyVec<2> wrong = b;
  wrong[1].coeffs[200] = (wrong[1].coeffs[200] + 1) % kQ;

  treat_as_secret(s);
  treat_as_secret(e);
  treat_as_secret(b);
  treat_as_secret(wrong);
  bool holds = lwe_relation_holds_ct_canonical(b, a, s, e);
  bool holds_for_wrong = lwe_relation_holds_ct_canonical(wrong, a, s, e);
  treat_as_public(holds);
  treat_as_public(holds_for_wrong);
  EXPECT_TRUE(holds);
  EXPECT_FALSE(holds_for_wrong);
}

}  // namespace
}  // namespace murok::lattice
