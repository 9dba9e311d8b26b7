/*
 * Checks the polynomial layer against slower or exhaustive references: the transform against a
 * schoolbook product, the rounding splits by reassembling every residue, the packed formats by a
 * round trip. Inputs are constants or SHAKE128 output of a fixed label, so a failure repeats
 * exactly. The code under test returns signed representatives, so values that are only defined
 * modulo q go through mod_q before they are compared. The tests share no mutable state and can run
 * in any order.
 */
#include "primitives/dilithium2_poly.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "primitives/dilithium2_pack.h"
#include "primitives/dilithium2_sample.h"
#include "primitives/keccak.h"

namespace primitives::dilithium2::detail {
namespace {

// C++ % keeps the sign of the dividend, hence the second step: -1 stays -1, becomes q - 1 after
// the addition, and the last % leaves it there.
std::int64_t mod_q(std::int64_t a) { return ((a % kQ) + kQ) % kQ; }

// Deterministic coefficients in [lo, hi] drawn from SHAKE128 of a label.
Poly poly_in_range(const std::string& label, std::int32_t lo, std::int32_t hi) {
  std::array<std::uint8_t, 4 * kN> bytes;
  shake128(common::as_bytes(label), bytes);
  Poly p;
  // The + 1 makes hi itself reachable. hi - lo is taken in 32 bits, which holds the widest range
  // used here, 2(q - 1).
  const std::uint64_t span = std::uint64_t(hi - lo) + 1;
  // The 64-bit span keeps the remainder unsigned, in [0, hi - lo]. With lo = -2 and hi = 2 the
  // span is 5, so the word 7 gives 2 and the coefficient 0.
  for (int i = 0; i < kN; ++i) p.c[i] = lo + std::int32_t(common::load_le32(&bytes[4 * i]) % span);
  return p;
}

// a * b in Z_q[X]/(X^256 + 1), the slow way.
std::vector<std::int64_t> schoolbook_product(const Poly& a, const Poly& b) {
  std::vector<std::int64_t> r(kN, 0);
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kN; ++j) {
      const std::int64_t term = std::int64_t(a.c[i]) * b.c[j] % kQ;
      // X^256 = -1, so a term of degree 256 or more comes back 256 places lower with its sign
      // changed: X^255 * X lands on position 0 as -1.
      if (i + j < kN) r[i + j] = mod_q(r[i + j] + term);
      else r[i + j - kN] = mod_q(r[i + j - kN] - term);
    }
  }
  return r;
}

TEST(Dilithium2, NttProductMatchesSchoolbook) {
  Poly extreme;
  // Both signs at the largest magnitude ntt accepts, which drives the unreduced butterfly sums
  // hardest.
  for (int i = 0; i < kN; ++i) extreme.c[i] = (i % 2 ? 1 : -1) * (kQ - 1);
  Poly monomial;  // X^255: multiplying by it rotates with a sign change
  monomial.c[kN - 1] = 1;
  const struct {
    const char* name;
    Poly a, b;
  } cases[] = {
      {"small by uniform", poly_in_range("s", -kEta, kEta), poly_in_range("u", 0, kQ - 1)},
      {"full range", poly_in_range("a", -(kQ - 1), kQ - 1), poly_in_range("b", -(kQ - 1), kQ - 1)},
      {"extremes", extreme, extreme},
      {"monomial", monomial, poly_in_range("m", 0, kQ - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transform works in place, so copies are transformed and c.a and c.b stay intact for the
    // schoolbook product.
    Poly a = c.a, b = c.b, product;
    ntt(a);
    ntt(b);
    // The factor 2^-32 left here cancels the 2^32 of invntt_to_mont. Transformed coefficients stay
    // below 9q, so a product is below 81 q^2, which is within the 2^31 q that montgomery_reduce
    // allows.
    pointwise_montgomery(product, a, b);
    invntt_to_mont(product);
    const auto want = schoolbook_product(c.a, c.b);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(product.c[i]), kQ) << i;
      ASSERT_EQ(mod_q(product.c[i]), want[i]) << i;
    }
  }
}

TEST(Dilithium2, ReductionsAreCongruentAndInRange) {
  const std::int64_t two32 = std::int64_t(1) << 32;
  const std::int64_t mont_inverse = 8265825;  // 2^-32 mod q
  // The expected values below rest on this constant, so it is proved to be the inverse first.
  ASSERT_EQ(two32 % kQ * mont_inverse % kQ, 1);
  // 2^31 q - 1 and -2^31 q are the two ends of the accepted input interval.
  for (std::int64_t a : {std::int64_t(0), std::int64_t(1), std::int64_t(-1), two32 / 2 * kQ - 1, -two32 / 2 * kQ,
                         std::int64_t(kQ) * kQ, std::int64_t(123456789) * 987654}) {
    SCOPED_TRACE(a);
    const std::int32_t r = montgomery_reduce(a);
    EXPECT_LT(std::abs(r), kQ);
    EXPECT_EQ(mod_q(r), mod_q(a) * mont_inverse % kQ);
  }
  // The maximum minus 2^22 is the largest input for which the rounding addition inside reduce32
  // does not overflow.
  for (std::int32_t a : {0, 1, -1, kQ, -kQ, std::numeric_limits<std::int32_t>::max() - (1 << 22), std::numeric_limits<std::int32_t>::min()}) {
    SCOPED_TRACE(a);
    const std::int32_t r = reduce32(a);
    EXPECT_GE(r, -6283009);
    EXPECT_LE(r, 6283008);
    EXPECT_EQ(mod_q(r), mod_q(a));
  }
  for (std::int32_t a : {0, 1, -1, kQ - 1, -(kQ - 1)}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(caddq(a), mod_q(a));
  }
}

// Every residue: the splits reassemble and their parts lie in the documented ranges.
TEST(Dilithium2, RoundingSplitsEveryResidue) {
  for (std::int32_t a = 0; a < kQ; ++a) {
    std::int32_t low;
    const std::int32_t high = power2round(low, a);
    // The interval is open below and closed above: 4096 splits into 0 and 4096, while 4097 splits
    // into 1 and -4095.
    if (high * (1 << kD) + low != a || low <= -(1 << (kD - 1)) || low > (1 << (kD - 1))) {
      FAIL() << "power2round " << a;
    }
    const std::int32_t w1 = decompose(low, a);
    const bool wraps = a - low == kQ;  // the top class maps to w1 = 0 with low = a - q
    // Only the wrapped class reaches low = -gamma2, at a = q - gamma2, so the lower limit is
    // inclusive here.
    if (mod_q(std::int64_t(w1) * 2 * kGamma2 + low) != a || w1 < 0 || w1 > kW1Max ||
        low < -kGamma2 || low > kGamma2 || (wraps && (w1 != 0 || low >= 0))) {
      FAIL() << "decompose " << a;
    }
  }
}

// The signer knows w1 and the true low part a0 = w0 - c s2 + c t0; the verifier sees only
// w1 2 gamma2 + a0 mod q and the hint, and must recover w1.
TEST(Dilithium2, HintRecoversHighBits) {
  // With both limits |a0| stays below 2 gamma2, so the high part moves by at most one step and a
  // single hint bit is enough.
  const std::int32_t low_limit = kGamma2 - kBeta - 1;  // |w0 - c s2| after the signer's check
  const std::int32_t shift_limit = kGamma2 - 1;        // |c t0| after the signer's check
  const std::vector<std::int32_t> lows = {-low_limit, -1, 0, 1, low_limit, 12345, -54321};
  const std::vector<std::int32_t> shifts = {-shift_limit, -(kGamma2 - 1), -1, 0, 1, shift_limit, 77777, -88888};
  for (std::int32_t w1 = 0; w1 <= kW1Max; ++w1) {
    for (std::int32_t low : lows) {
      for (std::int32_t shift : shifts) {
        const std::int32_t a0 = low + shift;
        const auto seen = std::int32_t(mod_q(std::int64_t(w1) * 2 * kGamma2 + a0));
        // For w1 = 5 and a0 = gamma2 + 1, decompose sees 6 with a negative low part; the hint is
        // 1, so use_hint steps back to 5.
        ASSERT_EQ(use_hint(seen, make_hint(a0, w1)), w1) << w1 << " " << low << " " << shift;
      }
    }
  }
  // The edge a0 = -gamma2 needs a hint unless w1 = 0.
  EXPECT_EQ(make_hint(-kGamma2, 0), 0u);
  // 5 * 2 gamma2 - gamma2 equals 4 * 2 gamma2 + gamma2, which decompose assigns to 4. With w1 = 0
  // the same edge wraps to q - gamma2, whose high part is already 0.
  EXPECT_EQ(make_hint(-kGamma2, 5), 1u);
  EXPECT_EQ(make_hint(kGamma2, 5), 0u);
  EXPECT_EQ(make_hint(kGamma2 + 1, 5), 1u);
}

TEST(Dilithium2, NormCheckBoundaries) {
  const std::int32_t bound = kGamma1 - kBeta;
  const struct {
    std::int32_t value;
    bool exceeds;
  } cases[] = {{0, false}, {bound - 1, false}, {-(bound - 1), false}, {bound, true}, {-bound, true}, {kQ / 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The first and last positions show that the scan covers the whole array.
    for (int position : {0, kN - 1}) {
      Poly p;
      p.c[position] = c.value;
      EXPECT_EQ(exceeds_norm(p, bound), c.exceeds);
    }
  }
}

// Bytes cannot be deduced from the arguments, so callers name it. The return value of unpack is
// dropped; a format whose unpack reports a verdict has to check it in its own wrapper.
template <std::size_t Bytes, typename Pack, typename Unpack>
Poly round_trip(const Poly& p, Pack pack, Unpack unpack) {
  std::array<std::uint8_t, Bytes> bytes;
  Poly result;
  pack(std::span<std::uint8_t, Bytes>(bytes), p);
  unpack(result, std::span<const std::uint8_t, Bytes>(bytes));
  return result;
}

// Every format: a polynomial cycling through the ends of its range survives pack and unpack.
TEST(Dilithium2, PackingRoundTrips) {
  struct Format {
    const char* name;
    std::int32_t lo, hi;
    // A plain function pointer lets formats of different sizes share one table; the captureless
    // lambdas convert to it.
    Poly (*round_trip)(const Poly&);
  };
  const Format formats[] = {
      {"t1", 0, (1 << kT1Bits) - 1, [](const Poly& p) { return round_trip<kPolyT1Bytes>(p, pack_t1, unpack_t1); }},
      {"t0", -(1 << (kD - 1)) + 1, 1 << (kD - 1),
       [](const Poly& p) { return round_trip<kPolyT0Bytes>(p, pack_t0, unpack_t0); }},
      {"eta", -kEta, kEta,
       [](const Poly& p) {
         return round_trip<kPolyEtaBytes>(p, pack_eta, [](Poly& r, std::span<const std::uint8_t, kPolyEtaBytes> b) {
           EXPECT_TRUE(unpack_eta(r, b));
         });
       }},
      {"z", -kGamma1 + 1, kGamma1, [](const Poly& p) { return round_trip<kPolyZBytes>(p, pack_z, unpack_z); }},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    // Random values fill the middle, then both range ends go to the first two and last two
    // positions, where an error at the edge of the buffer would show.
    Poly p = poly_in_range(f.name, f.lo, f.hi);
    p.c[0] = f.lo;
    p.c[1] = f.hi;
    p.c[kN - 1] = f.lo;
    p.c[kN - 2] = f.hi;
    EXPECT_EQ(f.round_trip(p).c, p.c);
  }
}

TEST(Dilithium2, ChallengeHasTauSignedOnes) {
  for (std::uint8_t first : {0, 1, 255}) {
    Seed c_tilde{};
    c_tilde[0] = first;
    Poly c;
    sample_challenge(c, c_tilde);
    int ones = 0, zeros = 0;
    for (std::int32_t x : c.c) {
      // A coefficient other than 0 or +-1 raises neither counter, so the two totals, which add up
      // to kN, also rule out stray values.
      ones += x == 1 || x == -1;
      zeros += x == 0;
    }
    EXPECT_EQ(ones, kTau) << int(first);
    EXPECT_EQ(zeros, kN - kTau) << int(first);
  }
}

}  // namespace
}  // namespace primitives::dilithium2::detail
