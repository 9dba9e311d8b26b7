#pragma once
// The Q28 encodings of the vector-commitment records that a folded c-bit binding carries, all with
// the fixed shape of the c-bit vector (64 entries, 5 linear forms, 6 halving rounds); integers are
// little-endian and every PolyVec<5> takes the 4,500-byte Q28 v8 form.
//  - coefficient list v13 (516 bytes): u32 count, then each entry reduced mod q as u64;
//  - root v12 (4,604 bytes): version, length, root value, vector digest, root-CRS digest, root digest;
//  - linear opening v12 (4,600 bytes): length, coefficients digest, value, value digest, opening digest;
//  - multi-opening IPA v13 (275,068 bytes): version, length, claim count, params, shape and bounds
//    digests, u32 count and the coefficient digests, u32 count and the value digests, u32 round count
//    and per round (u32 count, left PolyVecs, u32 count, right PolyVecs, u64 challenge), final value,
//    proof digest.
// Encoders write what they are given (counts from the lists, challenges as stored) and fail only with
// -4 for a PolyVec outside the coefficient domain. Decoders refuse any shape value other than the
// fixed one with -4 before reading (or allocating for) what it counts, and give -1 when bytes run
// out. Pure functions over caller-owned values.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/vector_commitment.h"
#include "murokcore/lattice/vector_commitment_ipa.h"
#include "murokcore/proofs/native/range_q28_codec.h"

namespace murok::proofs::native {

using lattice::vector_commitment::LatticeVectorMultiOpeningIpaProofV13;
using lattice::vector_commitment::VectorCommitmentRootV12;
using lattice::vector_commitment::VectorLinearOpeningV12;

// The shape of the c-bit vector and of its hidden-vector argument.
inline constexpr std::uint32_t kCbitVectorLength = 64;
inline constexpr std::uint32_t kHiddenVectorClaims = 5;
inline constexpr std::uint32_t kHiddenVectorRounds = 6;
static_assert(std::uint32_t{1} << kHiddenVectorRounds == kCbitVectorLength);

inline constexpr std::size_t kU64ListQ28Size = 4 + 8 * kCbitVectorLength;
inline constexpr std::size_t kVectorRootQ28Size = 4 + 4 + 5 * kQ28PolySize + 3 * 32;
inline constexpr std::size_t kVectorOpeningQ28Size = 4 + 32 + 5 * kQ28PolySize + 2 * 32;
inline constexpr std::size_t kHiddenVectorIpaQ28Size =
    3 * 4 + 3 * 32 + 2 * (4 + kHiddenVectorClaims * 32) + 4 +
    kHiddenVectorRounds * (2 * (4 + kHiddenVectorClaims * 5 * kQ28PolySize) + 8) + 5 * kQ28PolySize + 32;
static_assert(kU64ListQ28Size == 516);
static_assert(kVectorRootQ28Size == 4604 && kVectorOpeningQ28Size == 4600 && kHiddenVectorIpaQ28Size == 275068);

// The count is the list's; entries are written reduced mod q. Cannot fail.
void append_u64_vec_q28_v13(common::Bytes& out, std::span<const std::uint64_t> list);
// -4 unless the count is 64 (checked before anything is allocated); entries are reduced mod q as read,
// so values at or above q are accepted.
MurokErrorCode read_u64_vec_q28_v13(RangeQ28Cursor& cursor, std::vector<std::uint64_t>& out);
Expected<std::vector<std::uint64_t>> decode_u64_vec_q28_v13(RangeQ28Cursor& cursor);

[[nodiscard]] MurokErrorCode append_vector_commitment_root_q28_v12(common::Bytes& out,
                                                                   const VectorCommitmentRootV12& root);
// -4 unless version 12 and length 64 (both read before the root value).
MurokErrorCode read_vector_commitment_root_q28_v12(RangeQ28Cursor& cursor, VectorCommitmentRootV12& out);
Expected<VectorCommitmentRootV12> decode_vector_commitment_root_q28_v12(RangeQ28Cursor& cursor);

[[nodiscard]] MurokErrorCode append_vector_opening_q28_v12(common::Bytes& out, const VectorLinearOpeningV12& opening);
// -4 unless length 64 (read first).
MurokErrorCode read_vector_opening_q28_v12(RangeQ28Cursor& cursor, VectorLinearOpeningV12& out);
Expected<VectorLinearOpeningV12> decode_vector_opening_q28_v12(RangeQ28Cursor& cursor);

[[nodiscard]] MurokErrorCode append_hidden_vector_ipa_q28_v13(common::Bytes& out,
                                                              const LatticeVectorMultiOpeningIpaProofV13& proof);
// -4 for a header other than (13, 64, 5) (read before any digest), digest counts other than 5, a round
// count other than 6, left or right counts other than 5, or a challenge that is 0 mod q. Each
// challenge is stored reduced mod q. The result carries version 13, length 64 and claim count 5.
MurokErrorCode read_hidden_vector_ipa_q28_v13(RangeQ28Cursor& cursor, LatticeVectorMultiOpeningIpaProofV13& out);
Expected<LatticeVectorMultiOpeningIpaProofV13> decode_hidden_vector_ipa_q28_v13(RangeQ28Cursor& cursor);

}  // namespace murok::proofs::native
