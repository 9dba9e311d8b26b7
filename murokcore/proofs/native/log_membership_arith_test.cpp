/*
 * Pins the edges of the centred magnitude, of the response bound and of the small-mask sampler,
 * along with the order in which the bound checks report errors. The tables use values on both
 * sides of each limit, so an off-by-one or a swapped check changes a result.
 */
#include "murokcore/proofs/native/log_membership_arith.h"

#include <gtest/gtest.h>

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::kQMinus1;

TEST(CentredMagnitude, Table) {
  // The two middle values share a magnitude: q - (kHalfQ + 1) = 167772161 - 83886081 = 83886080,
  // which is kHalfQ again.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {1, 1}, {kHalfQ, kHalfQ}, {kHalfQ + 1, kHalfQ}, {kQMinus1, 1}, {kQ - 524209, 524209}};
  for (const auto& [v, want] : cases) EXPECT_EQ(centred_magnitude(v), want) << v;
}

// Every response coefficient must stay strictly below gamma - beta = 524210 in centred magnitude;
// the parameters are checked first, then the domain, then the values.
TEST(ResponseBounds, Table) {
  constexpr MembershipBoundParams kEqual{78, 78, 512};
  constexpr MembershipBoundParams kInverted{77, 78, 512};
  struct Case {
    const char* name;
    std::uint64_t coefficient;
    std::uint8_t domain;
    MembershipBoundParams params;
    MurokErrorCode want;
  };
  // Rows that break two rules fix the order of the checks. With beta above gamma, an unreduced
  // coefficient in the wrong domain still yields INVALID_PROOF.
  const Case cases[] = {
      {"largest accepted", 524209, 0, kMembershipBoundParams, MUROK_OK},
      {"first refused", 524210, 0, kMembershipBoundParams, MUROK_MP_ERR_INVALID_PROOF},
      {"largest accepted, negative", kQ - 524209, 0, kMembershipBoundParams, MUROK_OK},
      {"first refused, negative", kQ - 524210, 0, kMembershipBoundParams, MUROK_MP_ERR_INVALID_PROOF},
      {"half modulus", kHalfQ, 0, kMembershipBoundParams, MUROK_MP_ERR_INVALID_PROOF},
      {"beta equals gamma", 0, 0, kEqual, MUROK_MP_ERR_INVALID_PROOF},
      {"beta above gamma, before the domain", kQ, 1, kInverted, MUROK_MP_ERR_INVALID_PROOF},
      {"ntt domain", 0, 1, kMembershipBoundParams, MUROK_MP_ERR_DOMAIN},
      {"unreduced, before the bound", kQ, 0, kMembershipBoundParams, MUROK_MP_ERR_DOMAIN},
  };
  for (const Case& c : cases) {
    Poly p;
    p.coeffs[200] = c.coefficient;
    p.domain = c.domain;
    EXPECT_EQ(check_poly_bound(p, c.params), c.want) << c.name;
    PolyVec<2> v;
    // The bad polynomial sits in member 1, so a vector check that stopped after member 0 would
    // fail here.
    v[1] = p;
    EXPECT_EQ(check_polyvec_bound(v, c.params), c.want) << c.name;
  }
  // The vector form checks both members' domains before any bound.
  PolyVec<2> v;
  // Member 0 breaks the bound and member 1 the domain; checking each member completely in turn
  // would return INVALID_PROOF instead.
  v[0].coeffs[0] = 524210;
  v[1].domain = lattice::kNttDomain;
  EXPECT_EQ(check_polyvec_bound(v, kMembershipBoundParams), MUROK_MP_ERR_DOMAIN);
}

TEST(SmallMask, DeterministicBoundedAndTagged) {
  const lattice::Seed seed = {7};
  const Poly r = sample_v3_small_poly(seed, 4, 64);
  EXPECT_EQ(r, sample_v3_small_poly(seed, 4, 64));
  EXPECT_NE(r, sample_v3_small_poly(seed, 4, 65));
  EXPECT_NE(r, sample_v3_small_poly(seed, 5, 64));
  EXPECT_EQ(r.domain, lattice::kCoeffDomain);
  // Bytes 0, 65, 130 and 195 give -32, and bytes 64, 129 and 194 give +32. A single polynomial may
  // miss an end, so one of the eight attempts showing both is enough.
  bool saw_both_ends = false;
  for (std::uint16_t attempt = 0; attempt < 8; ++attempt) {
    const Poly p = sample_v3_small_poly(seed, attempt, 65);
    bool low = false, high = false;
    for (std::uint64_t c : p.coeffs) {
      EXPECT_LE(centred_magnitude(c), 32u);
      low |= c == kQ - 32;
      high |= c == 32;
    }
    saw_both_ends |= low && high;
  }
  EXPECT_TRUE(saw_both_ends);
}

}  // namespace
}  // namespace murok::proofs::native
