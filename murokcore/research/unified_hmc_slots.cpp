/*
 * Treats each of the 64 bits of an amount as its own residue mod q, so bit rules become slot
 * arithmetic. A packed polynomial goes to the bitness check, which calls the defect function and
 * reads the low 64 slots of its result. The slot residual subtracts amounts bit by bit, while the
 * scalar check adds whole amounts and so accounts for carries.
 */
#include "murokcore/research/unified_hmc_slots.h"

#include "murokcore/lattice/checked.h"

namespace murok::research {

using lattice::Poly;

Poly pack_amount_bits_to_ntt_slots_v19(std::uint64_t amount) {
  Poly p;
  // Amount 5 sets slots 0 and 2; slots from 64 up keep the zeros of a fresh Poly.
  for (std::size_t i = 0; i < kAmountBitSlots; ++i) p.coeffs[i] = (amount >> i) & 1;
  p.domain = lattice::kNttDomain;
  return p;
}

Expected<Poly> bitness_defect_ntt_slots_v19(const Poly& p) {
  if (lattice::poly_ntt_domain_check(p) != MUROK_OK) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  Poly defect = p;
  for (std::uint64_t& v : defect.coeffs) v = lattice::mul_mod(v, lattice::sub_mod(1, v));
  return defect;
}

Poly balance_slot_residual_v19(std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs,
                               std::uint64_t fee) {
  Poly r;
  r.domain = lattice::kNttDomain;
  for (std::size_t i = 0; i < kAmountBitSlots; ++i) {
    std::uint64_t slot = 0;
    for (std::uint64_t in : inputs) slot = lattice::add_mod(slot, (in >> i) & 1);
    for (std::uint64_t out : outputs) slot = lattice::sub_mod(slot, (out >> i) & 1);
    // Every step reduces mod q, so a negative difference wraps: input 2 with fee 1 gives q - 1 in
    // slot 0 and 1 in slot 1.
    r.coeffs[i] = lattice::sub_mod(slot, (fee >> i) & 1);
  }
  return r;
}

MurokErrorCode verify_amount_bitness_slots_v19(const Poly& p) {
  if (lattice::poly_ntt_domain_check(p) != MUROK_OK) return MUROK_MP_ERR_DOMAIN;
  for (std::size_t i = 0; i < kAmountBitSlots; ++i)
    if (p.coeffs[i] > 1) return MUROK_MP_ERR_INVALID_PROOF;
  const Expected<Poly> defect = bitness_defect_ntt_slots_v19(p);
  if (!defect) return defect.error();
  for (std::size_t i = 0; i < kAmountBitSlots; ++i)
    if (defect->coeffs[i] != 0) return MUROK_MP_ERR_INVALID_PROOF;
  return MUROK_OK;
}

bool scalar_amount_conservation_v19(std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs,
                                    std::uint64_t fee) {
  // Two inputs of 2^63 sum to 2^64, which 64 bits would wrap to 0.
  lattice::u128 in_total = 0, out_total = fee;
  for (std::uint64_t in : inputs) in_total += in;
  for (std::uint64_t out : outputs) out_total += out;
  return in_total == out_total;
}

}  // namespace murok::research
