#include "primitives/dilithium2_poly.h"

#include "common/secret.h"
#include "primitives/constant_time.h"

namespace primitives::dilithium2::detail {
namespace {

constexpr std::int32_t kMont = -4186625;     // 2^32 mod q, centred
constexpr std::int32_t kQInv = 58728449;     // q^-1 mod 2^32
constexpr std::int32_t kRootOfUnity = 1753;  // a primitive 512th root of unity mod q

constexpr std::int64_t pow_mod(std::int64_t base, unsigned exponent) {
  std::int64_t result = 1;
  base %= kQ;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) result = result * base % kQ;
    base = base * base % kQ;
  }
  return result;
}

constexpr unsigned bit_reverse8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((k >> i) & 1) << (7 - i);
  return r;
}

// zetas[k] = 2^32 * root^bitrev(k) mod q, centred: the twiddle factors in Montgomery form, in the
// order the butterflies consume them.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> zetas{};
  const std::int64_t mont = (kMont + kQ) % kQ;
  for (unsigned k = 0; k < unsigned(kN); ++k) {
    std::int64_t z = mont * pow_mod(kRootOfUnity, bit_reverse8(k)) % kQ;
    zetas[k] = std::int32_t(z > kQ / 2 ? z - kQ : z);
  }
  return zetas;
}
constexpr std::array<std::int32_t, kN> kZetas = make_zetas();
static_assert(kZetas[1] == 25847, "root of unity or bit order changed");

// mont^2 / 256: undoes the 256 of the inverse transform and leaves the Montgomery factor.
constexpr std::int32_t kInvNttScale = 41978;
static_assert(std::int64_t(kInvNttScale) * 256 % kQ == pow_mod(kMont + kQ, 2));

}  // namespace

std::int32_t montgomery_reduce(std::int64_t a) {
  std::int32_t t = std::int32_t(std::int64_t(std::int32_t(a)) * kQInv);
  return std::int32_t((a - std::int64_t(t) * kQ) >> 32);
}

std::int32_t reduce32(std::int32_t a) {
  std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }

namespace {

// One Cooley-Tukey layer of the forward transform; the constant Len lets the compiler vectorise.
// Always inlined, so that each compiled version of the transform gets its own copy.
template <int Len>
[[gnu::always_inline]] inline void forward_layer(std::array<std::int32_t, kN>& a, unsigned& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int64_t zeta = kZetas[++k];
    for (int j = start; j < start + Len; ++j) {
      const std::int32_t t = montgomery_reduce(zeta * a[j + Len]);
      a[j + Len] = a[j] - t;
      a[j] = a[j] + t;
    }
  }
}

// One Gentleman-Sande layer of the inverse transform.
template <int Len>
[[gnu::always_inline]] inline void inverse_layer(std::array<std::int32_t, kN>& a, unsigned& k) {
  for (int start = 0; start < kN; start += 2 * Len) {
    const std::int64_t zeta = -kZetas[--k];
    for (int j = start; j < start + Len; ++j) {
      const std::int32_t t = a[j];
      a[j] = t + a[j + Len];
      a[j + Len] = montgomery_reduce(zeta * (t - a[j + Len]));
    }
  }
}

// All layers in order, expanded in place (the helpers are always inlined for the same reason).
template <int... Lens>
[[gnu::always_inline]] inline void forward_layers(std::array<std::int32_t, kN>& a) {
  unsigned k = 0;
  (forward_layer<Lens>(a, k), ...);
}

template <int... Lens>
[[gnu::always_inline]] inline void inverse_layers(std::array<std::int32_t, kN>& a) {
  unsigned k = kN;
  (inverse_layer<Lens>(a, k), ...);
}

}  // namespace

DILITHIUM2_HOT void ntt(Poly& p) { forward_layers<128, 64, 32, 16, 8, 4, 2, 1>(p.c); }

DILITHIUM2_HOT void invntt_to_mont(Poly& p) {
  inverse_layers<1, 2, 4, 8, 16, 32, 64, 128>(p.c);
  for (std::int32_t& x : p.c) x = montgomery_reduce(std::int64_t(kInvNttScale) * x);
}

DILITHIUM2_HOT void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) {
  // out may be a or b; each element is read before it is written.
#pragma GCC ivdep
  for (int i = 0; i < kN; ++i) out.c[i] = montgomery_reduce(std::int64_t(a.c[i]) * b.c[i]);
}

DILITHIUM2_HOT void multiply_matrix(VecK& out, const Matrix& m, const VecL& v) {
  for (int i = 0; i < kK; ++i) {
    pointwise_montgomery(out[i], m[i][0], v[0]);
    Poly product;
    for (int j = 1; j < kL; ++j) {
      pointwise_montgomery(product, m[i][j], v[j]);
      add(out[i], out[i], product);
    }
    // The products of a secret vector (s1, the mask y) are secret.
    common::secure_zero(&product, sizeof product);
  }
}

DILITHIUM2_HOT void reduce(Poly& a) {
  for (std::int32_t& x : a.c) x = reduce32(x);
}

DILITHIUM2_HOT void caddq(Poly& a) {
  for (std::int32_t& x : a.c) x = caddq(x);
}

DILITHIUM2_HOT void add(Poly& out, const Poly& a, const Poly& b) {
  // out may be a or b; each element is read before it is written.
#pragma GCC ivdep
  for (int i = 0; i < kN; ++i) out.c[i] = a.c[i] + b.c[i];
}

DILITHIUM2_HOT void sub(Poly& out, const Poly& a, const Poly& b) {
  // out may be a or b; each element is read before it is written.
#pragma GCC ivdep
  for (int i = 0; i < kN; ++i) out.c[i] = a.c[i] - b.c[i];
}

void shift_left_d(Poly& a) {
  for (std::int32_t& x : a.c) x = std::int32_t(std::uint32_t(x) << kD);
}

std::int32_t power2round(std::int32_t& a0, std::int32_t a) {
  std::int32_t a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  a0 = a - (a1 << kD);
  return a1;
}

std::int32_t decompose(std::int32_t& a0, std::int32_t a) {
  // a1 = round(a / 2 gamma2) by a fixed-point multiply: 11275 / 2^24 ~ 128 / (2 gamma2).
  std::int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 11275 + (1 << 23)) >> 24;
  a1 ^= ((kW1Max - a1) >> 31) & a1;  // 44 wraps to 0
  a0 = a - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  return a1;
}

std::uint32_t make_hint(std::int32_t a0, std::int32_t a1) {
  const std::uint32_t above = std::uint32_t(ct::negative_mask(kGamma2 - a0));   // a0 > gamma2
  const std::uint32_t below = std::uint32_t(ct::negative_mask(a0 + kGamma2));   // a0 < -gamma2
  const std::uint32_t at_lower_edge =
      ct::equal_mask32(std::uint32_t(a0), std::uint32_t(-kGamma2)) & ~ct::equal_mask32(std::uint32_t(a1), 0);
  return (above | below | at_lower_edge) & 1u;
}

std::int32_t use_hint(std::int32_t a, std::uint32_t hint) {
  std::int32_t a0;
  const std::int32_t a1 = decompose(a0, a);
  if (hint == 0) return a1;
  if (a0 > 0) return a1 == kW1Max ? 0 : a1 + 1;
  return a1 == 0 ? kW1Max : a1 - 1;
}

DILITHIUM2_HOT bool exceeds_norm(const Poly& a, std::int32_t bound) {
  std::uint32_t exceeds = 0;
  for (std::int32_t x : a.c) {
    const std::int32_t magnitude = x - ((x >> 31) & (2 * x));
    exceeds |= std::uint32_t(ct::negative_mask(bound - 1 - magnitude));  // magnitude >= bound
  }
  return ct::value_barrier(exceeds) != 0;
}

}  // namespace primitives::dilithium2::detail
