#pragma once
// Byte formats of a transfer's hidden-amount range proof (integers little-endian):
//  - proof v8: tag "MKNRNGPFQ28V8" and a zero byte, u32 amount count, u32 n_in, the input proofs, u32
//    n_out, the output proofs, the fee proof (amount proofs in their v8 form), the balance opening
//    (zero-opening form), then the balance, IPA root, transcript and soundness profile digests;
//  - public statement v8: tag "MKNRNGQ28V8" and a zero byte, n_in, n_out, fee, asset id, CRS digest,
//    u32 commitment count, the commitments (amount-commitment form), the context digest;
//  - proof folded v11: the v8 layout under tag "MKNRNGPFQ28V11F" and a zero byte, amount proofs in
//    their folded v11 form; and its public-fee variant (tag "MKNRNGPFQ28V11FP" and a zero byte; the fee
//    proof reduced to its role, index, commitment and three digests; no decoder).
// Encoders write counts from the list lengths and fail only with a sub-encoder's code. Decoders
// return -1 when the input ends early, -4 for a wrong tag, a zero input or output count, a count
// that disagrees with n_in + n_out + 1, or bytes left over; a sub-decoder's code passes through. A
// count read from the input is trusted only as far as the bytes that follow bear it out: nothing is
// reserved for more records than the remaining input can hold. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/native/hidden_range_proof.h"

namespace murok::proofs::native {

inline constexpr std::string_view kRangeProofTagV8{"MKNRNGPFQ28V8\0", 14};
inline constexpr std::string_view kRangeStatementTagV8{"MKNRNGQ28V8\0", 12};
inline constexpr std::string_view kRangeProofTagFoldedV11{"MKNRNGPFQ28V11F\0", 16};
inline constexpr std::string_view kRangeProofTagFoldedPublicFeeV11{"MKNRNGPFQ28V11FP\0", 17};

[[nodiscard]] MurokErrorCode encode_native_range_ipa_mlwe_hidden_proof_q28_v8(
    common::Bytes& out, const NativeRangeIpaMlweHiddenProofV5& proof);
Expected<NativeRangeIpaMlweHiddenProofV5> decode_native_range_ipa_mlwe_hidden_proof_q28_v8(common::ByteSpan bytes);
// The same into a caller's record, which holds what was read so far when the read fails.
MurokErrorCode read_native_range_ipa_mlwe_hidden_proof_q28_v8(common::ByteSpan bytes,
                                                              NativeRangeIpaMlweHiddenProofV5& out);

[[nodiscard]] MurokErrorCode encode_native_range_ipa_mlwe_hidden_public_q28_v8(
    common::Bytes& out, const NativeRangeIpaMlweHiddenPublicV5& statement);
Expected<NativeRangeIpaMlweHiddenPublicV5> decode_native_range_ipa_mlwe_hidden_public_q28_v8(common::ByteSpan bytes);

[[nodiscard]] MurokErrorCode encode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11(
    common::Bytes& out, const NativeRangeIpaMlweHiddenProofV5& proof);
Expected<NativeRangeIpaMlweHiddenProofV5> decode_native_range_ipa_mlwe_hidden_proof_q28_folded_v11(
    common::ByteSpan bytes);
[[nodiscard]] MurokErrorCode encode_native_range_ipa_mlwe_hidden_proof_q28_folded_public_fee_v11(
    common::Bytes& out, const NativeRangeIpaMlweHiddenProofV5& proof);

// Size estimates that the library reports (no caller on the proof paths); Z is
// mlwe_zero_opening_estimated_wire_bytes_v7() and 10,245 and 12,294 the raw images of a PolyVec<5>
// and a PolyVec<6>. One amount with n bit commitments: (compact ? 2018 : 10314 n + 1986) +
// 5 * 10245 + 2 * 12294 + Z.
std::uint64_t hidden_amount_aggregated_estimated_wire_bytes_v7(std::uint64_t bit_count, bool compact);
// 4 + the above for every input and output proof + the fee term + Z + 128; the fee term is
// 10245 + Z + 106 with `public_fee`, else the above for the fee proof.
std::uint64_t native_range_ipa_mlwe_hidden_aggregated_bitness_v7_estimated_wire_bytes(
    const NativeRangeIpaMlweHiddenProofV5& proof, bool compact, bool public_fee);
// 4 + per input and output proof (compact ? 110062 : 110062 + 4569 * its bit count) + the fee term +
// 14584; the fee term is 19062 with `public_fee`, else the per-proof term of the fee proof.
std::uint64_t native_range_ipa_mlwe_hidden_q28_coeff_compressed_estimated_wire_bytes_v8(
    const NativeRangeIpaMlweHiddenProofV5& proof, bool compact, bool public_fee);

}  // namespace murok::proofs::native
