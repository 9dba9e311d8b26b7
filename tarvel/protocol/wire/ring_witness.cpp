#include "tarvel/protocol/wire/ring_witness.h"

#include <algorithm>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::wire {

using common::ByteReader;
using common::ByteSpan;
using common::Error;

#define TARVEL_RING_SENTINEL(name, text)                \
  const Error& name() {                                 \
    static const Error error = Error::sentinel(text);   \
    return error;                                       \
  }
TARVEL_RING_SENTINEL(ring_data_too_short_error, "ring: data too short")
TARVEL_RING_SENTINEL(ring_members_count_error, "ring: members count out of range")
TARVEL_RING_SENTINEL(ring_invalid_key_image_error, "ring: invalid key image")
TARVEL_RING_SENTINEL(ring_size_limit_error, "ring: size limit exceeded")
TARVEL_RING_SENTINEL(ring_duplicate_member_error, "ring: duplicate member")
TARVEL_RING_SENTINEL(ring_members_order_error, "ring: members not strictly increasing")
TARVEL_RING_SENTINEL(ring_trailing_bytes_error, "ring: trailing garbage bytes")
#undef TARVEL_RING_SENTINEL

namespace {

constexpr std::size_t kHeadBytes = 4;
constexpr std::size_t kKeyImageBytes = 32;

// The reader positioned after the head, or nullopt when there is no head.
std::optional<ByteReader> after_head(ByteSpan witness) {
  if (witness.size() <= kHeadBytes) return std::nullopt;
  ByteReader in(witness);
  (void)in.skip(kHeadBytes);
  return in;
}

// A ring-framed varbytes field: unreadable or past the end is "data too short"; an empty field or
// one above `max` is "size limit exceeded".
common::Result<ByteSpan> read_ring_field(ByteReader& in, std::uint64_t max) {
  ByteReader probe = in;
  auto length = read_compact_size(probe);
  if (!length) return std::unexpected(ring_data_too_short_error());
  if (*length == 0 || *length > max) return std::unexpected(ring_size_limit_error());
  auto field = probe.bytes(std::size_t(*length));
  if (!field) return std::unexpected(ring_data_too_short_error());
  in = probe;
  return field;
}

}  // namespace

common::Status cheap_check_hybrid_ring(ByteSpan witness) {
  if (witness.size() <= kHeadBytes + kKeyImageBytes) return std::unexpected(ring_data_too_short_error());
  ByteReader in = *after_head(witness);
  auto count = read_compact_size(in);
  if (!count) return std::unexpected(ring_data_too_short_error());
  if (*count < kMinRingMembers || *count > kMaxRingMembers) return std::unexpected(ring_members_count_error());
  auto key_image = in.bytes(kKeyImageBytes);
  if (!key_image) return std::unexpected(ring_data_too_short_error());
  if (std::all_of(key_image->begin(), key_image->end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(ring_invalid_key_image_error());
  }
  ByteSpan previous;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto member = read_ring_field(in, kMaxRingMemberBytes);
    if (!member) return std::unexpected(member.error());
    if (i > 0) {
      if (std::ranges::equal(*member, previous)) return std::unexpected(ring_duplicate_member_error());
      if (std::ranges::lexicographical_compare(*member, previous)) return std::unexpected(ring_members_order_error());
    }
    previous = *member;
  }
  auto signature = read_ring_field(in, kMaxRingSignatureBytes);
  if (!signature) return std::unexpected(signature.error());
  if (!in.empty()) return std::unexpected(ring_trailing_bytes_error());
  return {};
}

std::optional<std::uint64_t> ring_member_count(ByteSpan witness) {
  auto in = after_head(witness);
  if (!in) return std::nullopt;
  auto count = read_compact_size(*in);
  if (!count || *count < kMinRingMembers || *count > kMaxRingMembers) return std::nullopt;
  return *count;
}

common::Result<hash::Hash> extract_ring_key_image(ByteSpan witness) {
  if (witness.size() <= kHeadBytes + kKeyImageBytes) return std::unexpected(ring_data_too_short_error());
  ByteReader in = *after_head(witness);
  if (!read_compact_size(in)) return std::unexpected(ring_data_too_short_error());
  hash::Hash image;
  if (!in.read_into(image)) return std::unexpected(ring_data_too_short_error());
  return image;
}

}  // namespace tarvel::wire
