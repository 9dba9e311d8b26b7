#include "primitives/mlkem768_poly.h"

#include <cassert>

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

std::int16_t multiply_montgomery(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(std::int32_t(a) * b);
}

// x mod q in [0, q): Barrett reduction, then q added under a mask when the result is negative.
std::uint16_t to_canonical(std::int16_t x) {
  std::int16_t r = barrett_reduce(x);
  return std::uint16_t(r + (ct::negative_mask(r) & kQ32));
}

// Packs `count` values of `bits` bits each (ByteEncode_d), least significant bit first.
template <typename ValueAt>
void pack(std::span<std::uint8_t> out, int bits, ValueAt value_at) {
  std::uint32_t buffer = 0;
  int buffered = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    buffer |= std::uint32_t(value_at(i)) << buffered;
    buffered += bits;
    while (buffered >= 8) {
      out[o++] = std::uint8_t(buffer);
      buffer >>= 8;
      buffered -= 8;
    }
  }
}

// Unpacks 256 values of `bits` bits each (ByteDecode_d without the reduction mod q) and hands each
// to `store(index, value)`.
template <typename Store>
void unpack(std::span<const std::uint8_t> in, int bits, Store store) {
  const std::uint32_t mask = (std::uint32_t(1) << bits) - 1;
  std::uint32_t buffer = 0;
  int buffered = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    while (buffered < bits) {
      buffer |= std::uint32_t(in[o++]) << buffered;
      buffered += 8;
    }
    store(i, std::uint16_t(buffer & mask));
    buffer >>= bits;
    buffered -= bits;
  }
}

}  // namespace

std::int16_t montgomery_reduce(std::int32_t a) {
  std::int16_t t = std::int16_t(std::int16_t(a) * kQInverse);
  return std::int16_t((a - std::int32_t(t) * kQ32) >> 16);
}

std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t kBarrett = ((1 << 26) + kQ32 / 2) / kQ32;
  std::int16_t quotient = std::int16_t((kBarrett * a + (1 << 25)) >> 26);
  return std::int16_t(a - quotient * kQ);
}

void ntt(Poly& p) {
  auto& f = p.coeffs;
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        std::int16_t t = multiply_montgomery(zeta, f[j + len]);
        f[j + len] = std::int16_t(f[j] - t);
        f[j] = std::int16_t(f[j] + t);
      }
    }
  }
  for (auto& c : f) c = barrett_reduce(c);
}

void inverse_ntt(Poly& p) {
  auto& f = p.coeffs;
  std::size_t k = 127;
  for (std::size_t len = 2; len <= 128; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        std::int16_t t = f[j];
        f[j] = barrett_reduce(std::int16_t(t + f[j + len]));
        f[j + len] = multiply_montgomery(zeta, std::int16_t(f[j + len] - t));
      }
    }
  }
  for (auto& c : f) c = multiply_montgomery(c, kInverseNttScale);
}

void multiply_ntts_accumulate(Poly& out, std::span<const Poly> a, std::span<const Poly> b) {
  assert(a.size() == b.size() && a.size() <= 3);
  // Each pair (f[2i], f[2i+1]) is a residue mod X^2 - gamma_i, gamma_i = +-zeta^(2 BitRev7(i)+1).
  // The products are summed unreduced over the vector (|sum| <= 6 * 2^24 < q * 2^15) and reduced
  // once per coefficient.
  for (std::size_t i = 0; i < kN / 4; ++i) {
    for (std::size_t half = 0; half < 2; ++half) {
      const std::int32_t gamma = half == 0 ? kZetas[64 + i] : -kZetas[64 + i];
      const std::size_t at = 4 * i + 2 * half;
      std::int32_t even = 0, odd = 0;
      for (std::size_t v = 0; v < a.size(); ++v) {
        const std::int32_t a0 = a[v].coeffs[at], a1 = a[v].coeffs[at + 1];
        const std::int32_t b0 = b[v].coeffs[at], b1 = b[v].coeffs[at + 1];
        even += a0 * b0 + montgomery_reduce(a1 * b1) * gamma;
        odd += a0 * b1 + a1 * b0;
      }
      out.coeffs[at] = barrett_reduce(montgomery_reduce(even));
      out.coeffs[at + 1] = barrett_reduce(montgomery_reduce(odd));
    }
  }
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

void to_bytes(const Poly& p, std::span<std::uint8_t, kPolyBytes> out) {
  pack(out, 12, [&](std::size_t i) { return to_canonical(p.coeffs[i]); });
}

Poly from_bytes(std::span<const std::uint8_t, kPolyBytes> in) {
  Poly p;
  unpack(in, 12, [&](std::size_t i, std::uint16_t v) { p.coeffs[i] = std::int16_t(v); });
  return p;
}

bool bytes_are_reduced(std::span<const std::uint8_t, kPolyBytes> in) {
  bool reduced = true;
  unpack(in, 12, [&](std::size_t, std::uint16_t v) { reduced &= v < kQ; });
  return reduced;
}

std::uint16_t compress_coefficient(std::uint16_t x, int d) {
  const std::uint64_t dividend = (std::uint64_t(x) << d) + kQ32 / 2;
  const std::uint64_t quotient = (dividend * kDivideMultiplier) >> kDivideShift;
  return std::uint16_t(quotient & ((std::uint64_t(1) << d) - 1));
}

std::uint16_t decompress_coefficient(std::uint16_t y, int d) {
  return std::uint16_t((std::uint32_t(y) * kQ32 + (std::uint32_t(1) << (d - 1))) >> d);
}

void compress(const Poly& p, int d, std::span<std::uint8_t> out) {
  assert(d >= 1 && d <= 11 && out.size() == 32 * std::size_t(d));
  pack(out, d, [&](std::size_t i) { return compress_coefficient(to_canonical(p.coeffs[i]), d); });
}

Poly decompress(std::span<const std::uint8_t> in, int d) {
  assert(d >= 1 && d <= 11 && in.size() == 32 * std::size_t(d));
  Poly p;
  unpack(in, d, [&](std::size_t i, std::uint16_t v) { p.coeffs[i] = std::int16_t(decompress_coefficient(v, d)); });
  return p;
}

Poly sample_ntt(Shake128& xof) {
  Poly p;
  std::array<std::uint8_t, 168> block;  // one SHAKE128 block: 56 groups of three bytes
  std::size_t j = 0;
  while (j < kN) {
    xof.squeeze(block);
    for (std::size_t b = 0; b < block.size() && j < kN; b += 3) {
      const std::uint16_t d1 = std::uint16_t(block[b] | (block[b + 1] & 0x0f) << 8);
      const std::uint16_t d2 = std::uint16_t(block[b + 1] >> 4 | block[b + 2] << 4);
      if (d1 < kQ) p.coeffs[j++] = std::int16_t(d1);
      if (d2 < kQ && j < kN) p.coeffs[j++] = std::int16_t(d2);
    }
  }
  return p;
}

Poly sample_cbd2(std::span<const std::uint8_t, kCbdBytes> bytes) {
  Poly p;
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
  return p;
}

}  // namespace primitives::mlkem768
