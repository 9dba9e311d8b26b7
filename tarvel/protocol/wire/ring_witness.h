#pragma once
// Structural readers of the hybrid ring witness (the value of record type 64):
//
//   head          4 bytes, not interpreted here
//   member count  varint, 2..32
//   key image     32 bytes, not all zero
//   members       count x varbytes, each 1..128 bytes, strictly increasing byte-wise (a proper
//                 prefix sorts first)
//   signature     varbytes, 1..16,384 bytes
//
// and nothing after the signature. All errors are program-wide sentinels beginning "ring: ".

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::wire {

inline constexpr std::uint64_t kMinRingMembers = 2;
inline constexpr std::uint64_t kMaxRingMembers = 32;
inline constexpr std::uint64_t kMaxRingMemberBytes = 128;
inline constexpr std::uint64_t kMaxRingSignatureBytes = 16'384;

inline constexpr common::Sentinel kRingDataTooShortError{"ring: data too short"};
inline constexpr common::Sentinel kRingMembersCountError{"ring: members count out of range"};
inline constexpr common::Sentinel kRingInvalidKeyImageError{"ring: invalid key image"};
inline constexpr common::Sentinel kRingSizeLimitError{"ring: size limit exceeded"};
inline constexpr common::Sentinel kRingDuplicateMemberError{"ring: duplicate member"};
inline constexpr common::Sentinel kRingMembersOrderError{"ring: members not strictly increasing"};
inline constexpr common::Sentinel kRingTrailingBytesError{"ring: trailing garbage bytes"};

// The full structure check; first failure wins, in layout order.
common::Status cheap_check_hybrid_ring(common::ByteSpan witness);

// The member count when the witness is longer than 4 bytes and its count varint reads and lies in
// 2..32; otherwise nullopt. Reads only the head and one varint.
std::optional<std::uint64_t> ring_member_count(common::ByteSpan witness);

// The 32 bytes after the member-count varint, whatever follows them. Fails with "ring: data too
// short" for inputs under 37 bytes, an unreadable count or fewer than 32 bytes after it.
common::Result<hash::Hash> extract_ring_key_image(common::ByteSpan witness);

}  // namespace tarvel::wire
