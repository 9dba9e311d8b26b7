/*
 * Checks the layout of a ring witness and pulls single values out of it without copying the
 * variable-length fields. cheap_check_hybrid_ring walks the whole input, while ring_member_count
 * and extract_ring_key_image stop early and accept inputs that the full check refuses. Varint
 * errors are turned into the "ring: " errors or nullopt, so callers do not see them.
 */
#include "tarvel/protocol/wire/ring_witness.h"

#include <algorithm>

#include "tarvel/protocol/wire/compact_size.h"

namespace tarvel::wire {

using common::ByteReader;
using common::ByteSpan;
using common::Error;

namespace {

constexpr std::size_t kHeadBytes = 4;
constexpr std::size_t kKeyImageBytes = 32;

// The reader positioned after the head, or nullopt when there is no head.
std::optional<ByteReader> after_head(ByteSpan witness) {
  // A witness of exactly 4 bytes counts as having no head, since no count could follow.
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
  if (!length) return common::fail(kRingDataTooShortError);
  // The limit comes before the presence check: a member declared as 129 bytes is a size error even
  // if none of them are there.
  if (*length == 0 || *length > max) return common::fail(kRingSizeLimitError);
  auto field = probe.bytes(std::size_t(*length));
  if (!field) return common::fail(kRingDataTooShortError);
  in = probe;
  return field;
}

}  // namespace

common::Status cheap_check_hybrid_ring(ByteSpan witness) {
  // The least possible length is 4 + 1 + 32 = 37 bytes. Passing this also guarantees that
  // after_head returns a reader.
  if (witness.size() <= kHeadBytes + kKeyImageBytes) return common::fail(kRingDataTooShortError);
  ByteReader in = *after_head(witness);
  auto count = read_compact_size(in);
  if (!count) return common::fail(kRingDataTooShortError);
  if (*count < kMinRingMembers || *count > kMaxRingMembers) return common::fail(kRingMembersCountError);
  auto key_image = in.bytes(kKeyImageBytes);
  if (!key_image) return common::fail(kRingDataTooShortError);
  if (common::is_all_zero(*key_image)) {
    return common::fail(kRingInvalidKeyImageError);
  }
  ByteSpan previous;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto member = read_ring_field(in, kMaxRingMemberBytes);
    if (!member) return std::unexpected(member.error());
    if (i > 0) {
      // Equality needs its own test, because lexicographical_compare is false for equal members
      // and would let them through. Comparing neighbours is enough, as a strictly increasing list
      // has no repeats.
      if (std::ranges::equal(*member, previous)) return common::fail(kRingDuplicateMemberError);
      if (std::ranges::lexicographical_compare(*member, previous)) return common::fail(kRingMembersOrderError);
    }
    previous = *member;
  }
  auto signature = read_ring_field(in, kMaxRingSignatureBytes);
  if (!signature) return std::unexpected(signature.error());
  if (!in.empty()) return common::fail(kRingTrailingBytesError);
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
  if (witness.size() <= kHeadBytes + kKeyImageBytes) return common::fail(kRingDataTooShortError);
  ByteReader in = *after_head(witness);
  // The count must be readable but its range is not checked. A wider count can still leave too
  // little: 37 bytes with a 3-byte count have 30 left for the image.
  if (!read_compact_size(in)) return common::fail(kRingDataTooShortError);
  hash::Hash image;
  if (!in.read_into(image)) return common::fail(kRingDataTooShortError);
  return image;
}

}  // namespace tarvel::wire
