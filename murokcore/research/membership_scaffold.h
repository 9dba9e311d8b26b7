#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// Membership and transaction shape scaffolds: the consistency of a 6-bit ring index with its bits,
// and shape checks of public records (one fixed 32-byte field must match an expected value, the
// other examined fields must not all be zero). They check shape, not zero knowledge; no exported
// proof operation calls them. Public data: not constant time. Pure functions; thread-safe.

#include <cstdint>
#include <span>

#include "murokcore/error/status.h"

namespace murok::research {

inline constexpr std::size_t kRingIndexRecordSize = 7;  // the index, then its bits b0..b5
inline constexpr std::size_t kShapeFieldSize = 32;

using RingIndexRecord = std::span<const std::uint8_t, kRingIndexRecordSize>;
using ShapeField = std::span<const std::uint8_t, kShapeFieldSize>;
using MembershipScaffoldRecord = std::span<const std::uint8_t, 3 * kShapeFieldSize>;
using SixFieldRecord = std::span<const std::uint8_t, 6 * kShapeFieldSize>;

// 0 when the index is below 64, every bit byte is 0 or 1 and the index equals sum b_k * 2^k;
// else -4.
[[nodiscard]] std::int32_t anonymity_index_status(RingIndexRecord record);

// 0 when field 0 equals `expected` and fields 1 and 2 are not all zero bytes together; else -2.
[[nodiscard]] MurokErrorCode verify_membership_scaffold_public_shape(MembershipScaffoldRecord record,
                                                                     ShapeField expected);
// 0 when field 0 equals `expected` and fields 1..5 are not all zero bytes together; else -2.
[[nodiscard]] MurokErrorCode verify_membership_candidate_public_shape(SixFieldRecord record, ShapeField expected);
// 0 when field 2 equals `expected` and fields 1, 3, 4 and 5 are not all zero bytes together
// (field 0 is not examined); else -2.
[[nodiscard]] MurokErrorCode verify_output_commitment_note_binding_public_shape(SixFieldRecord record,
                                                                                ShapeField expected);

}  // namespace murok::research
