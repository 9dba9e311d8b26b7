/*
 * Wraps the lane kernels for use on Poly: each transform or product copies coefficients into wiped
 * scratch lanes, runs the kernel set picked for this processor, brings the lanes to [0, q) and
 * copies them back with the domain byte set. The checked entry points test their operands first
 * and then share the lane path with the unchecked ones, except the slot product, which has its
 * own. The textbook cyclic transform and its butterfly work directly on 64-bit residues, apart
 * from the kernels. A self-check compares the chosen kernels with the scalar ones.
 */
#include "murokcore/lattice/ntt.h"

#include <algorithm>

#include "common/secret.h"
#include "murokcore/lattice/ntt_kernels.h"

namespace murok::lattice {
namespace {

using detail::bit_reverse8;

// Index map between the fast transform's bit-reversed slot order and natural slot order.
constexpr std::array<std::uint8_t, kN> make_bit_reversal() {
  std::array<std::uint8_t, kN> table{};
  // Reversing eight bits twice gives back the index (1 -> 128 -> 1), so this one table serves both
  // the load into and the store out of bit-reversed order.
  for (std::size_t i = 0; i < kN; ++i) table[i] = static_cast<std::uint8_t>(bit_reverse8(i));
  return table;
}
constexpr std::array<std::uint8_t, kN> kBitReversal = make_bit_reversal();

// Lanes are wiped after use: the transforms also run on secret polynomials.
struct ScratchLanes {
  // Starts uninitialised: every user fills all 256 lanes before a kernel reads them. The AVX2
  // kernels use unaligned loads and stores, so correctness does not rest on the alignment.
  alignas(32) std::int32_t lanes[kN];
  ~ScratchLanes() { common::secure_zero(lanes, sizeof(lanes)); }
};

void load(const Poly& p, detail::Lanes out) {
  for (std::size_t i = 0; i < kN; ++i) out[i] = static_cast<std::int32_t>(p.coeffs[i]);
}

void load_bit_reversed(const Poly& p, detail::Lanes out) {
  for (std::size_t i = 0; i < kN; ++i) out[kBitReversal[i]] = static_cast<std::int32_t>(p.coeffs[i]);
}

// REQUIRES (both stores): lanes already canonical, in [0, q).
void store(const detail::Lanes in, Poly& p, std::uint8_t domain) {
  // A lane left at -1 would be stored as 4294967295 instead of q - 1 = 167772160, hence the
  // canonical requirement.
  for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = static_cast<std::uint32_t>(in[i]);
  p.domain = domain;
}

void store_bit_reversed(const detail::Lanes in, Poly& p, std::uint8_t domain) {
  for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = static_cast<std::uint32_t>(in[kBitReversal[i]]);
  p.domain = domain;
}

bool is_valid_ntt_operand(const Poly& p) { return p.domain == kNttDomain && coeffs_reduced(p); }

// One set of transform kernels. Both sets give identical lanes.
struct Kernels {
  void (*forward)(detail::Lanes);
  void (*inverse)(detail::Lanes, std::int32_t);
  void (*pointwise)(detail::Lanes, const detail::Lanes, std::int32_t);
  void (*canonicalize)(detail::Lanes);
};

constexpr Kernels kScalarKernels{detail::forward_ntt_scalar, detail::inverse_ntt_scalar,
                                 detail::pointwise_montgomery_scalar, detail::canonicalize_scalar};
constexpr Kernels kAvx2Kernels{detail::forward_ntt_avx2, detail::inverse_ntt_avx2, detail::pointwise_montgomery_avx2,
                               detail::canonicalize_avx2};

// The kernels for this processor, chosen once.
const Kernels& kernels() {
  // Both choices are lvalues of one type, so the reference binds to a namespace-scope constant and
  // no copy is made. Only AVX2 matters here; a processor with AVX-512F still runs the 8-lane
  // kernels.
  static const Kernels& chosen = avx2_runtime_available() ? kAvx2Kernels : kScalarKernels;
  return chosen;
}

// A negacyclic product of a probe with its reverse through the given kernels, in canonical lanes.
void probe_product(const Kernels& k, detail::Lanes x) {
  ScratchLanes y;
  for (std::size_t i = 0; i < kN; ++i) {
    // Gives reduced values, as the forward kernel needs: x[0] = 12345 and x[1] = 2654448106 mod q
    // = 137865691. The reversed copy makes the two operands differ.
    x[i] = static_cast<std::int32_t>((i * 2654435761u + 12345u) % kQ);
    y.lanes[kN - 1 - i] = x[i];
  }
  k.forward(x);
  k.forward(y.lanes);
  k.pointwise(x, y.lanes, detail::kMontOne);
  k.inverse(x, kInvScaleAfterProduct);
  // Comparing canonical lanes tests residues only: raw results that differ by q count as equal.
  k.canonicalize(x);
}

// The profile of a processor with these features: 16 lanes with AVX-512F, else 8 with AVX2, else 1.
constexpr NttAccelerationProfile acceleration_profile_for(bool avx2, bool avx512f) {
  return {avx512f ? 16u : (avx2 ? 8u : 1u), avx2, avx512f};
}
static_assert(acceleration_profile_for(true, true).selected_lanes_u32 == 16 &&
              acceleration_profile_for(false, true).selected_lanes_u32 == 16 &&
              acceleration_profile_for(true, false).selected_lanes_u32 == 8 &&
              acceleration_profile_for(false, false).selected_lanes_u32 == 1);

}  // namespace

MurokErrorCode ntt(Poly& p) {
  if (!is_valid_coeff_operand(p)) return MUROK_MP_ERR_DOMAIN;
  ntt_ct_canonical(p);
  return MUROK_OK;
}

MurokErrorCode invntt(Poly& p) {
  if (!is_valid_ntt_operand(p)) return MUROK_MP_ERR_DOMAIN;
  invntt_ct_canonical(p);
  return MUROK_OK;
}

void ntt_ct_canonical(Poly& p) {
  ScratchLanes x;
  load(p, x.lanes);
  kernels().forward(x.lanes);
  kernels().canonicalize(x.lanes);
  // The forward kernel leaves slots bit-reversed; this store puts slot k at index k, the order
  // Poly uses in the NTT domain.
  store_bit_reversed(x.lanes, p, kNttDomain);
}

void invntt_ct_canonical(Poly& p) {
  ScratchLanes x;
  load_bit_reversed(p, x.lanes);
  // The eight stages leave every coefficient 256 times too large; kInvScale removes that together
  // with the 2^-32 of the final Montgomery multiplication.
  kernels().inverse(x.lanes, kInvScale);
  kernels().canonicalize(x.lanes);
  store(x.lanes, p, kCoeffDomain);
}

MurokErrorCode poly_mul_ntt(Poly& out, const Poly& a, const Poly& b) {
  if (!is_valid_ntt_operand(a) || !is_valid_ntt_operand(b)) return MUROK_MP_ERR_DOMAIN;
  ScratchLanes x, y;
  load(a, x.lanes);
  load(b, y.lanes);
  const Kernels& k = kernels();
  // No inverse follows to absorb a leftover 2^-32, so this factor yields the plain product. Slots
  // pair up in natural order, with no reordering needed. Both operands are already copied, which
  // is what lets out alias either one.
  k.pointwise(x.lanes, y.lanes, detail::kMontRSquared);
  k.canonicalize(x.lanes);
  store(x.lanes, out, kNttDomain);
  return MUROK_OK;
}

Expected<Poly> poly_ntt_slot_product_checked(const Poly& a, const Poly& b) {
  Poly out;
  if (const MurokErrorCode rc = poly_mul_ntt(out, a, b); rc != MUROK_OK) return std::unexpected(rc);
  return out;
}

MurokErrorCode poly_mul_negacyclic_ntt(Poly& out, const Poly& a, const Poly& b) {
  if (!is_valid_coeff_operand(a) || !is_valid_coeff_operand(b)) return MUROK_MP_ERR_DOMAIN;
  poly_mul_negacyclic_ntt_ct_canonical(out, a, b);
  return MUROK_OK;
}

void poly_mul_negacyclic_ntt_ct_canonical(Poly& out, const Poly& a, const Poly& b) {
  // Both operands stay in bit-reversed lane order from the forward to the inverse transform; the
  // slot-wise Montgomery product adds a factor 2^-32 that the inverse's final scale removes.
  ScratchLanes x, y;
  load(a, x.lanes);
  load(b, y.lanes);
  const Kernels& k = kernels();
  k.forward(x.lanes);
  k.forward(y.lanes);
  // No reduction is needed between the steps: forward lanes stay below 9q, the bound the slot
  // product accepts, and its results are below q, as the inverse requires.
  k.pointwise(x.lanes, y.lanes, detail::kMontOne);
  k.inverse(x.lanes, kInvScaleAfterProduct);
  k.canonicalize(x.lanes);
  store(x.lanes, out, kCoeffDomain);
}

void cyclic_ntt_with_twiddles(std::span<std::uint64_t, kN> x, std::span<const std::uint64_t, kN - 1> w) {
  for (std::size_t i = 1; i < kN; ++i) {
    const std::size_t j = kBitReversal[i];
    // Swapping only when i < j handles each pair once; a second swap would undo the first.
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t h = 1; h < kN; h <<= 1) {
    for (std::size_t b = 0; b < kN; b += 2 * h) {
      // The stage with half-length h reads h twiddles from offset h - 1, so h = 4 uses w[3..6],
      // and the eight stages together use all 255.
      butterfly_block_dispatch(x.subspan(b, h), x.subspan(b + h, h), w.subspan(h - 1, h));
    }
  }
}

void butterfly_block_dispatch(std::span<std::uint64_t> a, std::span<std::uint64_t> b,
                              std::span<const std::uint64_t> twiddles) {
  const std::size_t n = std::min({a.size(), b.size(), twiddles.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = mul_mod(twiddles[i], b[i]);
    // The old a[i] is kept because both outputs need it. The two blocks must not overlap, or later
    // positions would read values already updated.
    const std::uint64_t u = a[i];
    a[i] = add_mod(u, t);
    b[i] = sub_mod(u, t);
  }
}

void butterfly_block_dispatch_v19(std::span<std::uint64_t> a, std::span<std::uint64_t> b,
                                  std::span<const std::uint64_t> twiddles) {
  butterfly_block_dispatch(a, b, twiddles);
}

MurokErrorCode validate_ntt_backend() {
  ScratchLanes selected, portable;
  probe_product(kernels(), selected.lanes);
  // Without AVX2 both probes run the scalar kernels, so the comparison then succeeds trivially.
  probe_product(kScalarKernels, portable.lanes);
  return std::equal(std::begin(selected.lanes), std::end(selected.lanes), std::begin(portable.lanes))
             ? MUROK_OK
             : MUROK_MP_ERR_BACKEND_UNAVAILABLE;
}
// Runs the same single probe, so it covers no more than validate_ntt_backend.
MurokErrorCode validate_ntt_backend_full_diagnostic() { return validate_ntt_backend(); }


NttAccelerationProfile ntt_acceleration_profile_v19() {
  // Function-local static: initialised once, safely, even when several threads ask first.
  static const NttAccelerationProfile profile = [] {
    __builtin_cpu_init();
    // The reported lane count does not steer the transforms; kernels() reads only the avx2 flag.
    return acceleration_profile_for(__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("avx512f") != 0);
  }();
  return profile;
}

bool avx2_runtime_available() { return ntt_acceleration_profile_v19().avx2; }

}  // namespace murok::lattice
