#pragma once
// The Q28 encodings of one hidden-amount proof (integers little-endian, PolyVecs in the Q28 v8 form):
//  - v8 (678,486 bytes): role, index, the amount commitment, u32 64 and the 64 bit commitments, the
//    bitness digest and proof, the folded binding (compact v11 form), the limb digest, the zero opening,
//    the c-bit root, u32 6 and the six fold rounds (three digests and u32 width each), the final and
//    opening digests, the two u64 norm-bound parameters and the range digest;
//  - folded v11 (386,070 bytes): the same with the bit count written as 0 and no bit commitment, for
//    readers that hold only the bitness proof, the folded binding and the summary fields.
// Encoders append to a caller-owned buffer and leave partial bytes on failure (the caller discards the
// buffer). Decoders read through a RangeQ28Cursor: -1 when bytes run out, -4 for a malformed
// polynomial, a wrong bit count or a round count other than 6, a sub-decoder's code unchanged; what
// was decoded is released on failure. Bytes after the record are left to the caller. Pure functions.

#include <cstddef>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/native/bitness_aggregation_q28.h"
#include "murokcore/proofs/native/folded_cbit_binding_q28.h"
#include "murokcore/proofs/native/hidden_amount_proof.h"
#include "murokcore/proofs/native/range_q28_codec.h"

namespace murok::proofs::native {

inline constexpr std::size_t kFoldLayerQ28Size = 3 * 32 + 4;
inline constexpr std::size_t kFoldedAmountProofQ28Size = 1 + 4 + kAmountCommitmentQ28Size + 4 + 32 + kBitnessQ28Size +
                                                         kFoldedBindingQ28Size + 32 + kZeroOpeningQ28Size + 32 + 4 +
                                                         kFoldRounds * kFoldLayerQ28Size + 32 + 32 + 8 + 8 + 32;
inline constexpr std::size_t kAmountProofQ28Size = kFoldedAmountProofQ28Size + kAmountBits * kAmountCommitmentQ28Size;
static_assert(kAmountProofQ28Size == 678486 && kFoldedAmountProofQ28Size == 386070);

// -2, with nothing written, unless the proof holds exactly 64 bit commitments; -4 from a sub-encoder.
[[nodiscard]] MurokErrorCode append_amount_proof_q28_v8(common::Bytes& out,
                                                        const RangeIpaMlweHiddenAmountProofV5& proof);
// The bit count must be 64 (-4 otherwise, even when enough bytes follow).
MurokErrorCode read_amount_proof_q28_v8(RangeQ28Cursor& cursor, RangeIpaMlweHiddenAmountProofV5& out);
Expected<RangeIpaMlweHiddenAmountProofV5> decode_amount_proof_q28_v8(RangeQ28Cursor& cursor);

// Writes the bit count as 0 whatever the record holds; -4 from a sub-encoder.
[[nodiscard]] MurokErrorCode append_amount_proof_q28_folded_v11(common::Bytes& out,
                                                                const RangeIpaMlweHiddenAmountProofV5& proof);
// The bit count must be 0 (-4 otherwise); the result's bit-commitment list is empty.
MurokErrorCode read_amount_proof_q28_folded_v11(RangeQ28Cursor& cursor, RangeIpaMlweHiddenAmountProofV5& out);
Expected<RangeIpaMlweHiddenAmountProofV5> decode_amount_proof_q28_folded_v11(RangeQ28Cursor& cursor);

}  // namespace murok::proofs::native
