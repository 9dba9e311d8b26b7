#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// Amounts as bit vectors in the NTT slots of one polynomial (v19): bit i of an amount in slot i
// (i = 0..63), the bitness defect p*(1 - p) slot by slot, the per-bit balance residual of inputs,
// outputs and fee, a slot-wise bitness check and a scalar conservation check. In the NTT domain
// the slots multiply independently, so one polynomial product checks 64 bits at once. No exported
// transfer-proof operation calls them.
//
// Codes: MUROK_MP_ERR_DOMAIN (-4) for a polynomial that is not valid in the NTT domain (domain 1,
// every slot at most q - 1), MUROK_MP_ERR_INVALID_PROOF (-2) for a failed relation. Public values:
// not constant time. Pure functions; thread-safe.

#include <cstdint>
#include <span>

#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"

namespace murok::research {

inline constexpr std::size_t kAmountBitSlots = 64;

// Slot i = bit i of `amount` (i < 64), slots 64..255 zero; domain 1.
lattice::Poly pack_amount_bits_to_ntt_slots_v19(std::uint64_t amount);
// Slot i = p_i * (1 - p_i) mod q, domain 1: zero exactly where p held 0 or 1. -4 unless p is
// valid in the NTT domain.
Expected<lattice::Poly> bitness_defect_ntt_slots_v19(const lattice::Poly& p);
// Slot i (i < 64) = (sum of bit i over the inputs - over the outputs - bit i of the fee) mod q;
// slots 64..255 zero; domain 1. Zero everywhere when the amounts agree bit by bit without carries.
lattice::Poly balance_slot_residual_v19(std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs,
                                        std::uint64_t fee);
// -4 unless p is valid in the NTT domain; -2 unless slots 0..63 are each 0 or 1 and the bitness
// defect vanishes there; else 0. Slots 64..255 are not examined.
[[nodiscard]] MurokErrorCode verify_amount_bitness_slots_v19(const lattice::Poly& p);
// sum(inputs) == fee + sum(outputs), both sides in 128-bit arithmetic (empty lists sum to 0).
bool scalar_amount_conservation_v19(std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs,
                                    std::uint64_t fee);

}  // namespace murok::research
