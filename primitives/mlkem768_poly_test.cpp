#include "primitives/mlkem768_poly.h"

#include <random>

#include <gtest/gtest.h>

namespace primitives::mlkem768 {
namespace {

constexpr std::int64_t kQ64 = kQ;

std::int64_t mod_q(std::int64_t x) { return ((x % kQ64) + kQ64) % kQ64; }

Poly random_poly(std::mt19937& rng, int low, int high) {
  std::uniform_int_distribution<int> dist(low, high);
  Poly p;
  for (auto& c : p.coeffs) c = std::int16_t(dist(rng));
  return p;
}

std::array<std::int64_t, kN> canonical(const Poly& p) {
  std::array<std::int64_t, kN> out;
  for (std::size_t i = 0; i < kN; ++i) out[i] = mod_q(p.coeffs[i]);
  return out;
}

// Product in Z_q[X]/(X^256 + 1) by the schoolbook method: X^256 wraps around to -1.
std::array<std::int64_t, kN> negacyclic_product(const Poly& a, const Poly& b) {
  std::array<std::int64_t, kN> out{};
  for (std::size_t i = 0; i < kN; ++i) {
    for (std::size_t j = 0; j < kN; ++j) {
      const std::int64_t term = std::int64_t(a.coeffs[i]) * b.coeffs[j];
      if (i + j < kN) {
        out[i + j] = mod_q(out[i + j] + term);
      } else {
        out[i + j - kN] = mod_q(out[i + j - kN] - term);
      }
    }
  }
  return out;
}

TEST(MlKem768, ReductionsAreCongruentAndInRange) {
  for (std::int32_t a = -32768; a <= 32767; ++a) {
    const std::int16_t r = barrett_reduce(std::int16_t(a));
    ASSERT_EQ(mod_q(r), mod_q(a)) << a;
    ASSERT_LE(std::abs(r), (kQ - 1) / 2) << a;
  }
  // multiply_montgomery(a, b) * 2^16 = a * b (mod q) wherever |a * b| < q * 2^15, for factors like
  // the ones the transforms use (zetas, R^2, the inverse scale) and the extremes.
  const std::int64_t bound = std::int64_t(kQ) << 15;
  for (std::int64_t b : {1, -1, 17, 1353, 1441, -1664, 3328, -3328, 4095, 32767}) {
    for (std::int64_t a = -32768; a <= 32767; ++a) {
      if (std::abs(a * b) >= bound) continue;
      const std::int16_t r = multiply_montgomery(std::int16_t(a), std::int16_t(b));
      ASSERT_EQ(mod_q(std::int64_t(r) << 16), mod_q(a * b)) << a << " * " << b;
      ASSERT_LT(std::abs(r), kQ) << a << " * " << b;
    }
  }
}

TEST(MlKem768, CompressionMatchesExactRounding) {
  for (int d : {1, 4, 5, 10, 11}) {
    SCOPED_TRACE(d);
    const std::int64_t two_d = std::int64_t(1) << d;
    for (std::int64_t x = 0; x < kQ; ++x) {
      // round(2^d x / q) with ties up, by exact integer division.
      const std::int64_t want = ((2 * two_d * x + kQ) / (2 * kQ)) % two_d;
      ASSERT_EQ(compress_coefficient(std::uint16_t(x), d), want) << x;
      // Decompressing loses at most round(q / 2^(d+1)) (distance taken mod q).
      const std::int64_t back = decompress_coefficient(std::uint16_t(want), d);
      const std::int64_t distance = std::min(mod_q(back - x), mod_q(x - back));
      ASSERT_LE(distance, (kQ + two_d) / (2 * two_d)) << x;
    }
    for (std::int64_t y = 0; y < two_d; ++y) {
      ASSERT_EQ(decompress_coefficient(std::uint16_t(y), d), (2 * kQ * y + two_d) / (2 * two_d)) << y;
    }
  }
}

TEST(MlKem768, NttProductsMatchSchoolbook) {
  std::mt19937 rng(7);
  for (std::size_t terms : {1, 3}) {
    SCOPED_TRACE(terms);
    std::array<Poly, 3> a, b;
    std::array<std::int64_t, kN> want{};
    for (std::size_t t = 0; t < terms; ++t) {
      a[t] = random_poly(rng, -(kQ - 1), kQ - 1);
      b[t] = random_poly(rng, -2, 2);  // the noise range, as in A*s
      const auto product = negacyclic_product(a[t], b[t]);
      for (std::size_t i = 0; i < kN; ++i) want[i] = mod_q(want[i] + product[i]);
      ntt(a[t]);
      ntt(b[t]);
      for (std::size_t i = 0; i < kN; ++i) {
        ASSERT_LE(std::abs(a[t].coeffs[i]), (kQ - 1) / 2);
        ASSERT_LE(std::abs(b[t].coeffs[i]), (kQ - 1) / 2);
      }
    }
    Poly out;
    multiply_ntts_accumulate(out, std::span(a).first(terms), std::span(b).first(terms));
    inverse_ntt(out);
    EXPECT_EQ(canonical(out), want);
  }
}

// inverse_ntt(ntt(p)) is p times the Montgomery factor, which to_montgomery-free callers rely on.
TEST(MlKem768, InverseNttUndoesNttUpToMontgomeryFactor) {
  std::mt19937 rng(11);
  const Poly p = random_poly(rng, -(kQ - 1), kQ - 1);
  Poly q = p;
  ntt(q);
  inverse_ntt(q);
  for (std::size_t i = 0; i < kN; ++i) {
    ASSERT_EQ(mod_q(q.coeffs[i]), mod_q(std::int64_t(p.coeffs[i]) * 65536)) << i;
    ASSERT_LT(std::abs(q.coeffs[i]), kQ);
  }
}

template <int D>
void expect_compressed_bytes_round_trip(std::mt19937& rng) {
  std::array<std::uint8_t, 32 * D> bytes, again;
  for (auto& b : bytes) b = std::uint8_t(rng());
  Poly p;
  decompress<D>(p, bytes);
  for (std::int16_t c : p.coeffs) ASSERT_TRUE(c >= 0 && c < kQ);
  compress<D>(again, p);
  EXPECT_EQ(again, bytes) << "D = " << D;
}

TEST(MlKem768, EncodingsRoundTrip) {
  std::mt19937 rng(13);
  expect_compressed_bytes_round_trip<1>(rng);
  expect_compressed_bytes_round_trip<4>(rng);
  expect_compressed_bytes_round_trip<10>(rng);

  // to_bytes reduces any int16 into [0, q), so decoding gives the canonical representatives.
  Poly p = random_poly(rng, -32768, 32767);
  p.coeffs[0] = -1;
  p.coeffs[255] = kQ;
  std::array<std::uint8_t, kPolyBytes> bytes;
  to_bytes(bytes, p);
  EXPECT_TRUE(bytes_are_reduced(bytes));
  Poly decoded;
  from_bytes(decoded, bytes);
  EXPECT_EQ(canonical(decoded), canonical(p));
  EXPECT_EQ(decoded.coeffs[0], kQ - 1);
  EXPECT_EQ(decoded.coeffs[255], 0);
  // 12 bits of ones decode as 4095, which the modulus check refuses.
  bytes[kPolyBytes - 1] = 0xff;
  bytes[kPolyBytes - 2] |= 0xf0;
  EXPECT_FALSE(bytes_are_reduced(bytes));
  from_bytes(decoded, bytes);
  EXPECT_EQ(decoded.coeffs[255], 4095);
}

// SamplePolyCBD_2 read bit by bit: coefficient i is (b[4i] + b[4i+1]) - (b[4i+2] + b[4i+3]).
TEST(MlKem768, CbdMatchesBitDefinition) {
  std::mt19937 rng(17);
  std::array<std::uint8_t, kCbdBytes> bytes;
  for (auto& b : bytes) b = std::uint8_t(rng());
  auto bit = [&](std::size_t i) { return (bytes[i / 8] >> (i % 8)) & 1; };
  Poly p;
  sample_cbd2(p, bytes);
  for (std::size_t i = 0; i < kN; ++i) {
    ASSERT_EQ(p.coeffs[i], bit(4 * i) + bit(4 * i + 1) - bit(4 * i + 2) - bit(4 * i + 3)) << i;
  }
}

// SampleNTT read three bytes at a time from its own copy of the stream.
TEST(MlKem768, SampleNttMatchesThreeByteDefinition) {
  const std::uint8_t seed[34] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 2, 1};
  Shake128 stream, reference;
  stream.absorb(seed);
  reference.absorb(seed);
  Poly p;
  sample_ntt(p, stream);
  std::size_t j = 0;
  while (j < kN) {
    std::uint8_t c[3];
    reference.squeeze(c);
    const int d1 = c[0] + 256 * (c[1] % 16), d2 = c[1] / 16 + 16 * c[2];
    if (d1 < kQ) {
      ASSERT_EQ(p.coeffs[j++], d1) << j;
    }
    if (d2 < kQ && j < kN) {
      ASSERT_EQ(p.coeffs[j++], d2) << j;
    }
  }
}

}  // namespace
}  // namespace primitives::mlkem768
