#include "murokcore/lattice/core.h"

#include "common/secret.h"
#include "murokcore/lattice/mul_add_kernels.h"

namespace murok::lattice {
namespace {

// The negacyclic schoolbook product shared by the validating and the constant-time entries: all
// 65536 products are accumulated in 128 bits (no reduction inside the loop), then each of the 512
// slots is reduced once and X^256 = -1 folds slot k + 256 back with a minus sign. Branch-free.
void negacyclic_schoolbook(const Poly& a, const Poly& b, Poly& out) {
  u128 acc[2 * kN] = {};
  for (std::size_t i = 0; i < kN; ++i) {
    const std::uint64_t ai = a.coeffs[i];
    for (std::size_t j = 0; j < kN; ++j) acc[i + j] += static_cast<u128>(ai) * b.coeffs[j];
  }
  for (std::size_t k = 0; k < kN; ++k)
    out.coeffs[k] = sub_mod(reduce_u128(acc[k]), reduce_u128(acc[k + kN]));
  out.domain = kCoeffDomain;
  common::secure_zero(acc, sizeof(acc));  // the products of secret operands stay in no buffer
}

// Applies one +1 or -1 challenge position to acc: acc += sign * X^p * a in R_q.
void add_shifted(Poly& acc, const Poly& a, std::uint32_t p, bool negative) {
  for (std::size_t j = 0; j < kN; ++j) {
    const std::size_t t = p + j;
    const bool wraps = t >= kN;
    std::uint64_t& slot = acc.coeffs[wraps ? t - kN : t];
    slot = (negative != wraps) ? sub_mod(slot, a.coeffs[j]) : add_mod(slot, a.coeffs[j]);
  }
}

}  // namespace

void Poly::zeroize() {
  common::secure_zero(coeffs.data(), sizeof(coeffs));
  common::secure_zero(&domain, sizeof(domain));
}

// Every operand of the validating arithmetic passes here, so it is built for the wide vector units
// too, the widest the processor has being picked when the library loads.
__attribute__((target_clones("default", "avx2", "avx512f"))) bool coeffs_reduced(const Poly& p) {
  // Branch-free and vectorisable: a coefficient below 2^28 is at most q - 1 exactly when c - q
  // wraps (top bit set); anything at or above 2^28 shows in c >> 28.
  std::uint64_t bad = 0;
  for (std::uint64_t c : p.coeffs) bad |= (c >> 28) | (~(c - kQ) >> 63);
  return bad == 0;
}

bool is_canonical(const Poly& p) { return p.domain <= kNttDomain && coeffs_reduced(p); }

bool is_valid_coeff_operand(const Poly& p) { return p.domain == kCoeffDomain && coeffs_reduced(p); }

void append_image(const Poly& p, common::Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + kPolyImageSize);
  write_image(p, out.data() + start);
}

void write_image(const Poly& p, std::uint8_t* out) {
  for (std::size_t i = 0; i < kN; ++i) common::store_le64(out + 8 * i, p.coeffs[i]);
  out[kN * 8] = p.domain;
}

common::Bytes to_bytes(const Poly& p) {
  common::Bytes out;
  append_image(p, out);
  return out;
}

Expected<Poly> poly_from_canonical_bytes(common::ByteSpan bytes) {
  if (bytes.size() != kPolyImageSize) return std::unexpected(MUROK_MP_ERR_INVALID_ARG);
  Poly p;
  p.domain = bytes[kN * 8];
  if (p.domain > kNttDomain) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  for (std::size_t i = 0; i < kN; ++i) {
    p.coeffs[i] = common::load_le64(bytes.data() + 8 * i);
    if (p.coeffs[i] > kQMinus1) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  }
  return p;
}

void poly_add_assign(Poly& a, const Poly& b) {
  if (!is_valid_coeff_operand(a) || !is_valid_coeff_operand(b)) {
    a = Poly{};
    return;
  }
  poly_add_assign_ct_canonical(a, b);
}

void poly_sub_assign(Poly& a, const Poly& b) {
  if (!is_valid_coeff_operand(a) || !is_valid_coeff_operand(b)) {
    a = Poly{};
    return;
  }
  poly_sub_assign_ct_canonical(a, b);
}

void poly_scalar_mul_assign(Poly& a, std::uint64_t s) {
  if (!is_canonical(a)) {
    a = Poly{};
    return;
  }
  const std::uint64_t scalar = barrett_reduce(s);
  for (std::uint64_t& c : a.coeffs) c = mul_mod(c, scalar);
}

void poly_mul_add_assign(Poly& a, const Poly& b, std::uint64_t x) {
  const bool b_canonical = is_canonical(b);
  if (!is_valid_coeff_operand(a) || (b_canonical && b.domain != kCoeffDomain)) {
    a = Poly{};
    return;
  }
  if (b_canonical) poly_mul_add_assign_ct_canonical(a, b, x);
}

Poly schoolbook_mul(const Poly& a, const Poly& b) {
  Poly out;
  if (is_valid_coeff_operand(a) && is_valid_coeff_operand(b)) negacyclic_schoolbook(a, b, out);
  return out;
}

Poly schoolbook_mul_ct_canonical(const Poly& a, const Poly& b) {
  Poly out;
  negacyclic_schoolbook(a, b, out);
  return out;
}

PolyVec<5> poly_mat_vec_mul_schoolbook_ct_canonical(const PolyMat<5, 6>& a, const PolyVec<6>& v) {
  PolyVec<5> out;
  Poly term;
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      negacyclic_schoolbook(a.at(i, j), v[j], term);
      poly_add_assign_ct_canonical(out[i], term);
    }
  }
  term.zeroize();
  return out;
}

void poly_add_assign_ct_canonical(Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; ++i) a.coeffs[i] = add_mod(a.coeffs[i], b.coeffs[i]);
}

void poly_mul_add_assign_ct_canonical(Poly& a, const Poly& b, std::uint64_t x) {
  detail::mul_add_mod_kernel()(a.coeffs.data(), b.coeffs.data(), barrett_reduce(x), kN);
}

void poly_sub_assign_ct_canonical(Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN; ++i) a.coeffs[i] = sub_mod(a.coeffs[i], b.coeffs[i]);
}

Poly ct_poly_neg(const Poly& a) {
  Poly out = a;
  for (std::uint64_t& c : out.coeffs) c = (kQ - c) & ct::mask_if_nonzero(c);
  return out;
}

std::uint64_t poly_ct_diff(const Poly& a, const Poly& b) {
  std::uint64_t diff = static_cast<std::uint64_t>(a.domain ^ b.domain);
  for (std::size_t i = 0; i < kN; ++i) diff |= a.coeffs[i] ^ b.coeffs[i];
  return diff;
}

Expected<SparseChallenge> sparse_challenge_from_poly(const Poly& c) {
  if (!is_valid_coeff_operand(c)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  SparseChallenge ch;
  for (std::uint32_t i = 0; i < kN; ++i) {
    const std::uint64_t v = c.coeffs[i];
    if (v == 1) {
      ch.plus_positions.push_back(i);
    } else if (v == kQMinus1) {
      ch.minus_positions.push_back(i);
    } else if (v != 0) {
      return std::unexpected(MUROK_MP_ERR_DOMAIN);
    }
  }
  return ch;
}

Expected<Poly> poly_mul_sparse_challenge_negacyclic(const Poly& a, const SparseChallenge& ch) {
  if (!is_valid_coeff_operand(a)) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  Poly acc;
  for (const auto* positions : {&ch.plus_positions, &ch.minus_positions}) {
    const bool negative = positions == &ch.minus_positions;
    for (std::uint32_t p : *positions) {
      if (p >= kN) return std::unexpected(MUROK_MP_ERR_DOMAIN);
      add_shifted(acc, a, p, negative);
    }
  }
  return acc;
}

Expected<Poly> poly_mul_sparse_poly_negacyclic(const Poly& a, const Poly& c) {
  const Expected<SparseChallenge> ch = sparse_challenge_from_poly(c);
  if (!ch) return std::unexpected(ch.error());
  return poly_mul_sparse_challenge_negacyclic(a, *ch);
}

}  // namespace murok::lattice
