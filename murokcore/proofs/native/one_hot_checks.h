#pragma once
// Checks over 64 selector polynomials (one per ring member) and the digest of a one-shot
// challenge. The library publishes them beside the transfer proof; no transfer path calls them.
// Public values: not constant time. Pure functions, safe on any thread.

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::proofs::native {

inline constexpr std::size_t kOneHotSelectorCount = 64;

// In order: 64 selectors (-1); a, then b, coefficient-domain and reduced (-4); each selector
// likewise (-4), summed coefficient-wise mod q; 0 when the sum equals a + b mod q, domain byte
// included, else -2.
[[nodiscard]] MurokErrorCode verify_one_hot_sum_candidate(std::span<const lattice::Poly> selectors,
                                                          const lattice::Poly& a, const lattice::Poly& b);

// BLAKE3("Murok-V19-OneShot-ChallengeDigest-v1" ‖ u32 1 ‖ u32 bound ‖ u16 attempts ‖ u64 |bytes| ‖
// bytes ‖ image(c)). -4 unless c is coefficient-domain and reduced. `bound` and `attempts` are the
// caller's bound parameters (a membership caller passes gamma and max_attempts).
Expected<Digest> one_shot_challenge_digest_v19(const lattice::Poly& c, std::uint32_t bound, std::uint16_t attempts,
                                               common::ByteSpan bytes);

}  // namespace murok::proofs::native
