#pragma once
// The Q28 v8 encoding of BitnessAggregatedProofV7, 29,908 bytes with 64 pairs: t seed, t0, t1, z0,
// e0, z1, e1 (PolyVecs in the Q28 v8 form), u32 pair count, each pair as u64 c0 then u64 c1,
// witness_linf, error_linf (u64 each), digest. Pure functions over caller-owned values.

#include <cstddef>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
#include "murokcore/proofs/native/range_q28_codec.h"

namespace murok::proofs::native {

inline constexpr std::size_t kBitnessQ28Size =
    32 + (5 + 5 + 6 + 5 + 6 + 5) * kQ28PolySize + 4 + kAmountBits * 16 + 8 + 8 + 32;
static_assert(kBitnessQ28Size == 29908);

// Appends the encoding, the pair count taken from the list. -4 when a PolyVec member is not in the
// coefficient domain or not reduced; what was appended before the failing field stays.
[[nodiscard]] MurokErrorCode append_bitness_aggregated_q28_v8(common::Bytes& out,
                                                              const BitnessAggregatedProofV7& proof);
// -1 when bytes run out; the cursor's -4 for a PolyVec; -4 for a pair count other than 64 (checked
// before anything is allocated for the pairs). Pair values are taken as read: the verifier checks
// their range.
MurokErrorCode read_bitness_aggregated_q28_v8(RangeQ28Cursor& cursor, BitnessAggregatedProofV7& out);
Expected<BitnessAggregatedProofV7> decode_bitness_aggregated_q28_v8(RangeQ28Cursor& cursor);

}  // namespace murok::proofs::native
