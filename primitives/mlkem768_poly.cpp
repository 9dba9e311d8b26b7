#include "primitives/mlkem768_poly.h"

#include <algorithm>
#include <cassert>
#include <numeric>

#include "common/secret.h"
#include "primitives/constant_time.h"

namespace primitives::mlkem768 {
namespace {

constexpr std::int32_t kQ32 = kQ;

constexpr std::int32_t power_mod_q(std::int32_t base, std::int32_t exponent) {
  std::int64_t result = 1, b = base % kQ32;
  for (; exponent > 0; exponent >>= 1) {
    if (exponent & 1) result = result * b % kQ32;
    b = b * b % kQ32;
  }
  return std::int32_t(result);
}

constexpr std::int32_t kMontgomery = (1 << 16) % kQ32;  // R mod q
constexpr std::int32_t kMontgomerySquared = std::int32_t(std::int64_t(kMontgomery) * kMontgomery % kQ32);
// q^-1 mod 2^16, as the signed 16-bit value the Montgomery step multiplies by.
constexpr std::int16_t kQInverse = -3327;
static_assert(((std::uint32_t(kQ32) * std::uint16_t(kQInverse)) & 0xffff) == 1);

constexpr std::int16_t centred(std::int32_t x) {
  x %= kQ32;
  if (x < 0) x += kQ32;
  return std::int16_t(x > kQ32 / 2 ? x - kQ32 : x);
}

constexpr unsigned bit_reverse7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) * R mod q for the primitive 256th root of unity zeta = 17, centred.
constexpr std::array<std::int16_t, 128> kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    z[i] = centred(std::int32_t(std::int64_t(power_mod_q(17, std::int32_t(bit_reverse7(i)))) * kMontgomery % kQ32));
  }
  return z;
}();
static_assert(power_mod_q(17, 128) == kQ32 - 1, "17 must be a primitive 256th root of unity mod q");

// gamma_p = zeta^(2 BitRev7(p) + 1) times R: the NTT leaves 128 residues mod X^2 - gamma_p.
// gamma_2i is the last layer's zeta kZetas[64 + i], and gamma_2i+1 = -gamma_2i since zeta^128 = -1.
constexpr std::array<std::int16_t, 128> kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (std::size_t i = 0; i < 64; ++i) {
    g[2 * i] = kZetas[64 + i];
    g[2 * i + 1] = std::int16_t(-kZetas[64 + i]);
  }
  return g;
}();

// R^2 / 128 mod q: the inverse NTT's final scaling by 1/128, with the Montgomery multiply's R^-1
// turned into a net factor of R.
constexpr std::int16_t kInverseNttScale =
    centred(std::int32_t(std::int64_t(kMontgomerySquared) * power_mod_q(128, kQ32 - 2) % kQ32));

// Division by q as a multiply and shift: floor(n * M / 2^S) = floor(n / q) whenever n * e < 2^S,
// with M = ceil(2^S / q) and e = M * q - 2^S (the rounding error of M, scaled).
constexpr int kDivideShift = 36;
constexpr std::uint64_t kDivideMultiplier = ((std::uint64_t(1) << kDivideShift) + kQ32 - 1) / kQ32;
constexpr std::uint64_t kLargestDividend = (std::uint64_t(kQ32 - 1) << 11) + kQ32 / 2;
static_assert(kLargestDividend * (kDivideMultiplier * kQ32 - (std::uint64_t(1) << kDivideShift)) <
              (std::uint64_t(1) << kDivideShift));

// The high half of a signed 16 x 16-bit product (a pattern vectorisers map to one instruction).
std::int16_t multiply_high(std::int16_t a, std::int16_t b) { return std::int16_t((std::int32_t(a) * b) >> 16); }

// One layer of butterflies over blocks of 2 * Len coefficients: the lower half x and the upper
// half y of each block are combined with the block's zeta. Len is a template argument and the
// halves are distinct (restrict) pointers, so the inner loops vectorise without runtime checks.
template <std::size_t Len>
void ntt_layer(std::array<std::int16_t, kN>& f, std::size_t& k) {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k++];
    std::int16_t* __restrict x = f.data() + start;
    std::int16_t* __restrict y = x + Len;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int16_t t = multiply_montgomery(zeta, y[j]);
      y[j] = std::int16_t(x[j] - t);
      x[j] = std::int16_t(x[j] + t);
    }
  }
}

template <std::size_t Len>
void inverse_ntt_layer(std::array<std::int16_t, kN>& f, std::size_t& k) {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k--];
    std::int16_t* __restrict x = f.data() + start;
    std::int16_t* __restrict y = x + Len;
    for (std::size_t j = 0; j < Len; ++j) {
      const std::int16_t t = x[j];
      x[j] = barrett_reduce(std::int16_t(t + y[j]));
      y[j] = multiply_montgomery(zeta, std::int16_t(y[j] - t));
    }
  }
}

// The seven layers in order (block half-lengths 128 down to 2, zetas from index 1 upwards), and
// their inverses (half-lengths 2 up to 128, zetas from index 127 downwards).
template <std::size_t... Len>
void ntt_layers(std::array<std::int16_t, kN>& f) {
  std::size_t k = 1;
  (ntt_layer<Len>(f, k), ...);
}

template <std::size_t... Len>
void inverse_ntt_layers(std::array<std::int16_t, kN>& f) {
  std::size_t k = 127;
  (inverse_ntt_layer<Len>(f, k), ...);
}

// x mod q in [0, q): Barrett reduction, then q added under a mask when the result is negative.
std::uint16_t to_canonical(std::int16_t x) {
  std::int16_t r = barrett_reduce(x);
  return std::uint16_t(r + (ct::negative_mask(r) & kQ32));
}

// Values are packed in groups that fill whole bytes (lcm(Bits, 8) bits), so each group is built
// in one 64-bit word with constant shifts.
template <int Bits>
struct PackGroup {
  static constexpr std::size_t values = 8 / std::gcd(Bits, 8);
  static constexpr std::size_t bytes = Bits * values / 8;
  static_assert(Bits * values <= 64);
};

// ByteEncode_Bits of the 256 values value_at(0..255), least significant bit first.
// REQUIRES: every value below 2^Bits.
template <int Bits, typename ValueAt>
void pack(std::span<std::uint8_t, 32 * Bits> out, ValueAt value_at) {
  using G = PackGroup<Bits>;
  for (std::size_t g = 0; g < kN / G::values; ++g) {
    std::uint64_t word = 0;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < G::values; ++i) word |= std::uint64_t(value_at(g * G::values + i)) << (Bits * i);
#pragma GCC unroll 8
    for (std::size_t b = 0; b < G::bytes; ++b) out[g * G::bytes + b] = std::uint8_t(word >> (8 * b));
  }
}

// ByteDecode_Bits without the reduction mod q: hands each of the 256 values to store(index, value).
template <int Bits, typename Store>
void unpack(std::span<const std::uint8_t, 32 * Bits> in, Store store) {
  using G = PackGroup<Bits>;
  constexpr std::uint64_t kMask = (std::uint64_t(1) << Bits) - 1;
  for (std::size_t g = 0; g < kN / G::values; ++g) {
    std::uint64_t word = 0;
#pragma GCC unroll 8
    for (std::size_t b = 0; b < G::bytes; ++b) word |= std::uint64_t(in[g * G::bytes + b]) << (8 * b);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < G::values; ++i) store(g * G::values + i, std::uint16_t((word >> (Bits * i)) & kMask));
  }
}

}  // namespace

std::int16_t multiply_montgomery(std::int16_t a, std::int16_t b) {
  // t = a * b * q^-1 mod 2^16, so a * b - t * q is divisible by 2^16. The low halves of a * b and
  // t * q therefore agree and only the high halves are subtracted, all on 16-bit lanes.
  const std::int16_t t = std::int16_t(std::int16_t(a * b) * kQInverse);
  return std::int16_t(multiply_high(a, b) - multiply_high(t, kQ));
}

std::int16_t barrett_reduce(std::int16_t a) {
  // quotient = round(a * v / 2^26) with v = round(2^26 / q), taken as the high half of a * v
  // rounded by its top 10 bits, so every step stays in 16-bit lanes.
  constexpr std::int16_t kBarrett = ((1 << 26) + kQ32 / 2) / kQ32;
  const std::int16_t quotient = std::int16_t((multiply_high(a, kBarrett) + (1 << 9)) >> 10);
  return std::int16_t(a - quotient * kQ);
}

void ntt(Poly& p) {
  ntt_layers<128, 64, 32, 16, 8, 4, 2>(p.coeffs);
  for (auto& c : p.coeffs) c = barrett_reduce(c);
}

void inverse_ntt(Poly& p) {
  inverse_ntt_layers<2, 4, 8, 16, 32, 64, 128>(p.coeffs);
  for (auto& c : p.coeffs) c = multiply_montgomery(c, kInverseNttScale);
}

void multiply_ntts_accumulate(Poly& out, std::span<const Poly> a, std::span<const Poly> b) {
  assert(a.size() == b.size() && a.size() <= 3);
  // Pair p = (f[2p], f[2p+1]) is a residue mod X^2 - gamma_p, and the product of two residues is
  // (a0 b0 + a1 b1 gamma_p) + (a0 b1 + a1 b0) X. Each Montgomery product lies in (-q, q), so the
  // sums over at most three terms stay below 6q < 2^15 before the final reduction.
  // The sums build up in a local array (the vectoriser handles it better than `out`), which is
  // wiped afterwards because it holds secret products.
  std::array<std::int16_t, kN> sum{};
  for (std::size_t v = 0; v < a.size(); ++v) {
    const std::int16_t* __restrict f = a[v].coeffs.data();
    const std::int16_t* __restrict g = b[v].coeffs.data();
    std::int16_t* __restrict h = sum.data();
    for (std::size_t p = 0; p < kN / 2; ++p) {
      const std::int16_t f0 = f[2 * p], f1 = f[2 * p + 1], g0 = g[2 * p], g1 = g[2 * p + 1];
      h[2 * p] = std::int16_t(h[2 * p] + multiply_montgomery(multiply_montgomery(f1, g1), kGammas[p]) +
                              multiply_montgomery(f0, g0));
      h[2 * p + 1] = std::int16_t(h[2 * p + 1] + multiply_montgomery(f0, g1) + multiply_montgomery(f1, g0));
    }
  }
  for (std::size_t i = 0; i < kN; ++i) out.coeffs[i] = barrett_reduce(sum[i]);
  common::secure_zero(sum.data(), sizeof(sum));
}

void to_montgomery(Poly& p) {
  for (auto& c : p.coeffs) c = multiply_montgomery(c, std::int16_t(kMontgomerySquared));
}

void add(Poly& p, const Poly& other) {
  for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = std::int16_t(p.coeffs[i] + other.coeffs[i]);
}

void subtract(Poly& p, const Poly& other) {
  for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = std::int16_t(p.coeffs[i] - other.coeffs[i]);
}

void to_bytes(std::span<std::uint8_t, kPolyBytes> out, const Poly& p) {
  pack<12>(out, [&](std::size_t i) { return to_canonical(p.coeffs[i]); });
}

void from_bytes(Poly& out, std::span<const std::uint8_t, kPolyBytes> in) {
  unpack<12>(in, [&](std::size_t i, std::uint16_t v) { out.coeffs[i] = std::int16_t(v); });
}

bool bytes_are_reduced(std::span<const std::uint8_t, kPolyBytes> in) {
  std::uint16_t reduced = 1;
  unpack<12>(in, [&](std::size_t, std::uint16_t v) { reduced &= std::uint16_t(v < kQ); });
  return reduced != 0;
}

std::uint16_t compress_coefficient(std::uint16_t x, int d) {
  const std::uint64_t dividend = (std::uint64_t(x) << d) + kQ32 / 2;
  const std::uint64_t quotient = (dividend * kDivideMultiplier) >> kDivideShift;
  return std::uint16_t(quotient & ((std::uint64_t(1) << d) - 1));
}

std::uint16_t decompress_coefficient(std::uint16_t y, int d) {
  return std::uint16_t((std::uint32_t(y) * kQ32 + (std::uint32_t(1) << (d - 1))) >> d);
}

template <int D>
void compress(std::span<std::uint8_t, 32 * D> out, const Poly& p) {
  pack<D>(out, [&](std::size_t i) { return compress_coefficient(to_canonical(p.coeffs[i]), D); });
}

template <int D>
void decompress(Poly& out, std::span<const std::uint8_t, 32 * D> in) {
  unpack<D>(in, [&](std::size_t i, std::uint16_t v) { out.coeffs[i] = std::int16_t(decompress_coefficient(v, D)); });
}

template void compress<1>(std::span<std::uint8_t, 32>, const Poly&);
template void compress<4>(std::span<std::uint8_t, 128>, const Poly&);
template void compress<10>(std::span<std::uint8_t, 320>, const Poly&);
template void decompress<1>(Poly&, std::span<const std::uint8_t, 32>);
template void decompress<4>(Poly&, std::span<const std::uint8_t, 128>);
template void decompress<10>(Poly&, std::span<const std::uint8_t, 320>);

void sample_ntt(Poly& p, Shake128& xof) {
  // Every candidate is written and the count advances only when it is accepted, which avoids a
  // hard-to-predict branch per candidate; the two spare slots take writes past the end.
  std::array<std::int16_t, kN + 2> accepted;
  std::array<std::uint8_t, 168> block;  // one SHAKE128 block: 56 groups of three bytes
  std::size_t j = 0;
  while (j < kN) {
    xof.squeeze(block);
    for (std::size_t b = 0; b < block.size() && j < kN; b += 3) {
      const std::uint16_t d1 = std::uint16_t(block[b] | (block[b + 1] & 0x0f) << 8);
      const std::uint16_t d2 = std::uint16_t(block[b + 1] >> 4 | block[b + 2] << 4);
      accepted[j] = std::int16_t(d1);
      j += d1 < kQ;
      accepted[j] = std::int16_t(d2);
      j += d2 < kQ;
    }
  }
  std::copy_n(accepted.begin(), kN, p.coeffs.begin());
}

void sample_cbd2(Poly& p, std::span<const std::uint8_t, kCbdBytes> bytes) {
  // Each 4-bit group holds two 2-bit halves; the coefficient is popcount(first) - popcount(second).
  // Adding the even and odd bits of a word gives every 2-bit popcount at once.
  for (std::size_t w = 0; w < kCbdBytes / 4; ++w) {
    const std::uint32_t t = common::load_le32(bytes.data() + 4 * w);
    const std::uint32_t sums = (t & 0x55555555) + ((t >> 1) & 0x55555555);
    for (std::size_t g = 0; g < 8; ++g) {
      const std::int16_t x = std::int16_t((sums >> (4 * g)) & 3);
      const std::int16_t y = std::int16_t((sums >> (4 * g + 2)) & 3);
      p.coeffs[8 * w + g] = std::int16_t(x - y);
    }
  }
}

}  // namespace primitives::mlkem768
