#pragma once
// The negacyclic NTT of R_q. After the forward transform, slot k (natural order) holds a(psi^(2k+1))
// with psi = 57844624 of order 512, so slot-wise products are transforms of negacyclic products.
// The checked transforms refuse a value in the wrong domain or with an unreduced coefficient and
// then leave it unchanged; the *_ct_canonical forms check nothing and never branch or index on a
// coefficient, for secret witnesses and masks (their operands are canonical by construction). All operations are pure or in place on caller-owned values; thread-safe.
// The transforms run signed 32-bit Montgomery kernels (AVX2 when the processor has it, else
// scalar) whose results equal the textbook definition below (cyclic_ntt_with_twiddles with the
// twist tables of ntt_tables.h).

#include <cstdint>
#include <span>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::lattice {

// Forward transform in place: 0 and domain 1; -4 (p unchanged) unless domain 0 and reduced.
MurokErrorCode ntt(Poly& p);
// Inverse transform in place: 0 and domain 0; -4 (p unchanged) unless domain 1 and reduced.
MurokErrorCode invntt(Poly& p);

// The same transforms without the check, constant time in the coefficients (the domain byte is
// set, not read). REQUIRES: every coefficient at most q - 1; the result is unspecified otherwise.
void ntt_ct_canonical(Poly& p);
void invntt_ct_canonical(Poly& p);

// out[k] = a[k]*b[k] mod q with out.domain = 1. -4 (out untouched) unless both a and b are
// NTT-domain and reduced. out may alias a or b.
MurokErrorCode poly_mul_ntt(Poly& out, const Poly& a, const Poly& b);
// The same slot-wise product as a new value.
Expected<Poly> poly_ntt_slot_product_checked(const Poly& a, const Poly& b);
// out = a*b in R_q (domain 0) through the NTT; equals schoolbook_mul. -4 (out untouched) unless
// both are valid coefficient-domain operands. out may alias a or b.
MurokErrorCode poly_mul_negacyclic_ntt(Poly& out, const Poly& a, const Poly& b);
// The same product without the check, constant time in both operands. REQUIRES: both reduced
// coefficient-domain operands (unspecified result otherwise). out may alias a or b.
void poly_mul_negacyclic_ntt_ct_canonical(Poly& out, const Poly& a, const Poly& b);

// The textbook cyclic transform on 256 values: bit-reversal permutation, then eight radix-2
// stages with stage s using twiddles[2^s - 1 .. 2^(s+1) - 2]. Pass kForwardTwiddles or
// kInverseTwiddles. No validation. REQUIRES: values reduced.
void cyclic_ntt_with_twiddles(std::span<std::uint64_t, kN> values, std::span<const std::uint64_t, kN - 1> twiddles);

// One butterfly block over the first min(|a|, |b|, |twiddles|) positions:
// t = w*b; (a, b) <- (a + t, a - t) mod q, branch-free. REQUIRES: reduced values; nothing checked.
void butterfly_block_dispatch(std::span<std::uint64_t> a, std::span<std::uint64_t> b,
                              std::span<const std::uint64_t> twiddles);
void butterfly_block_dispatch_v19(std::span<std::uint64_t> a, std::span<std::uint64_t> b,
                                  std::span<const std::uint64_t> twiddles);

// 0 when the transform kernels this process selected (AVX2 or scalar) agree lane for lane with the
// portable scalar kernels on a probe product (forward, slot product, inverse); -3 otherwise. The
// kernels are tested equal, so a correct build always answers 0.
MurokErrorCode validate_ntt_backend();
MurokErrorCode validate_ntt_backend_full_diagnostic();

// Processor features, detected once per process (operating-system support included). Informational:
// the library's capabilities report publishes them.
struct NttAccelerationProfile {
  std::uint64_t selected_lanes_u32;  // 16 with AVX-512F, else 8 with AVX2, else 1
  bool avx2;
  bool avx512f;
  friend bool operator==(const NttAccelerationProfile&, const NttAccelerationProfile&) = default;
};
NttAccelerationProfile ntt_acceleration_profile_v19();
bool avx2_runtime_available();

}  // namespace murok::lattice
