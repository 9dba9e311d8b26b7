/*
 * Checks the AVX2 kernels against the scalar ones on raw lanes, then the scalar ones against
 * arithmetic: a forward and inverse round trip, and the reduction helpers at their extremes.
 * Equality with the scalar kernels carries the round-trip result over to the vector ones.
 */
#include "murokcore/lattice/ntt_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "murokcore/lattice/ntt.h"

namespace murok::lattice::detail {
namespace {

// A struct around the array, since a bare array can be neither copied by assignment nor held in a
// vector.
struct LaneSet {
  std::int32_t v[kN];
};

// Inputs at the edges of the kernels' input bound |x| < q, and random ones inside it.
std::vector<LaneSet> inputs() {
  const std::int32_t q = static_cast<std::int32_t>(kQ);
  std::vector<LaneSet> sets(3);
  for (std::size_t i = 0; i < kN; ++i) {
    sets[0].v[i] = q - 1;
    sets[1].v[i] = (i % 2) ? -(q - 1) : q - 1;
    sets[2].v[i] = 0;
  }
  // The fixed seed makes a failing input repeatable.
  std::mt19937 rng(41);
  std::uniform_int_distribution<std::int32_t> lane(-(q - 1), q - 1);
  for (int n = 0; n < 20; ++n) {
    LaneSet s;
    for (auto& x : s.v) x = lane(rng);
    sets.push_back(s);
  }
  return sets;
}

std::vector<std::int32_t> as_vector(const LaneSet& s) { return {s.v, s.v + kN}; }

TEST(NttKernels, VectorKernelsMatchScalarLaneForLane) {
  if (!avx2_runtime_available()) GTEST_SKIP() << "no AVX2 on this processor";
  for (const LaneSet& input : inputs()) {
    LaneSet scalar = input, vector = input;
    forward_ntt_scalar(scalar.v);
    forward_ntt_avx2(vector.v);
    // Raw lanes are compared, not residues, so a vector result off by q fails.
    EXPECT_EQ(as_vector(vector), as_vector(scalar));

    LaneSet product_s = scalar, product_v = vector;
    for (std::int32_t f : {kMontRSquared, kMontOne}) {  // kMontOne last: its product feeds the inverse
      // The kernel overwrites its first operand, so each factor starts again from the forward
      // output.
      product_s = scalar, product_v = vector;
      pointwise_montgomery_scalar(product_s.v, input.v, f);
      pointwise_montgomery_avx2(product_v.v, input.v, f);
      EXPECT_EQ(as_vector(product_v), as_vector(product_s));
    }

    for (std::int32_t scale : {kInvScale, kInvScaleAfterProduct}) {
      // Both inverses start from the scalar product, so a slot-product mismatch cannot cause a
      // second failure here.
      LaneSet inv_s = product_s, inv_v = product_s;
      inverse_ntt_scalar(inv_s.v, scale);
      inverse_ntt_avx2(inv_v.v, scale);
      EXPECT_EQ(as_vector(inv_v), as_vector(inv_s));
    }
    LaneSet canon_s = scalar, canon_v = scalar;  // forward output spans |x| < 9q
    canonicalize_scalar(canon_s.v);
    canonicalize_avx2(canon_v.v);
    EXPECT_EQ(as_vector(canon_v), as_vector(canon_s));
  }
}

// The scalar kernels invert each other (the vector ones then too, by the test above).
TEST(NttKernels, ScalarForwardThenInverseIsIdentity) {
  for (const LaneSet& input : inputs()) {
    LaneSet x = input;
    forward_ntt_scalar(x.v);
    // Forward lanes can reach almost 9q while the inverse accepts only |x| < q, so they are
    // reduced in between.
    for (auto& lane : x.v) lane = reduce_centered(lane);
    inverse_ntt_scalar(x.v, kInvScale);
    // The inverse may return another representative of the same residue, such as 1 for -(q - 1),
    // so both sides are made canonical.
    for (std::size_t i = 0; i < kN; ++i) EXPECT_EQ(to_canonical(x.v[i]), to_canonical(input.v[i])) << i;
  }
}

TEST(NttKernels, ReductionHelpers) {
  const std::int32_t q = static_cast<std::int32_t>(kQ);
  for (std::int32_t a : {0, 1, -1, q, -q, q - 1, 9 * q, -9 * q, INT32_MAX, INT32_MIN}) {
    const std::int32_t r = reduce_centered(a);
    EXPECT_LT(std::abs(static_cast<std::int64_t>(r)), static_cast<std::int64_t>(kQ)) << a;
    // The % operator keeps the sign of a, so q is added before the second %: a = -1 gives -1 + q =
    // 167772160, and a = q gives 0.
    const std::int64_t want = ((static_cast<std::int64_t>(a) % q) + q) % q;
    EXPECT_EQ(to_canonical(a), static_cast<std::uint64_t>(want)) << a;
  }
}

}  // namespace
}  // namespace murok::lattice::detail
