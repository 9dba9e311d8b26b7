/*
 * Encodes and decodes variable-width integers and the length-prefixed byte fields built on them.
 * Each public reader works on a copy of the caller's ByteReader and assigns it back on success,
 * which is how a failure leaves the caller's position alone. read_var_bytes rests on
 * read_var_span, which rests on read_compact_size, so lengths pass the same shortest-form check as
 * plain values. The thresholds in the writer, in compact_size_length and in the reader's minimums
 * describe one format and must change together.
 */
#include "tarvel/protocol/wire/compact_size.h"

#include <limits>

namespace tarvel::wire {

using common::ByteReader;
using common::ByteWriter;
using common::Error;
using common::Result;


void write_compact_size(ByteWriter& out, std::uint64_t value) {
  if (value < 0xFD) {
    out.u8(std::uint8_t(value));
  } else if (value <= 0xFFFF) {
    out.u8(0xFD).u16le(std::uint16_t(value));
  } else if (value <= 0xFFFFFFFF) {
    out.u8(0xFE).u32le(std::uint32_t(value));
  } else {
    out.u8(0xFF).u64le(value);
  }
}

std::size_t compact_size_length(std::uint64_t value) {
  if (value < 0xFD) return 1;
  if (value <= 0xFFFF) return 3;
  if (value <= 0xFFFFFFFF) return 5;
  return 9;
}

namespace {

// Reads the payload of a prefixed varint and checks that it needed its width: `smallest` is the
// least value that may be written this way.
template <typename Read>
Result<std::uint64_t> read_wide(ByteReader& in, Read read, std::uint64_t smallest) {
  // FD FC 00 reads as 252, below the minimum of 253 for this width, so it is refused.
  auto value = read(in);
  if (!value) return common::fail(kShortVarintError);
  if (*value < smallest) return common::fail(kNonCanonicalVarintError);
  return std::uint64_t(*value);
}

}  // namespace

Result<std::uint64_t> read_compact_size(ByteReader& in) {
  ByteReader probe = in;
  auto prefix = probe.u8();
  if (!prefix) return common::fail(kShortVarintError);
  // A prefix of 0 to 252 is already the value; the three wide cases overwrite it.
  Result<std::uint64_t> value = *prefix;
  switch (*prefix) {
    case 0xFD: value = read_wide(probe, [](ByteReader& r) { return r.u16le(); }, 0xFD); break;
    case 0xFE: value = read_wide(probe, [](ByteReader& r) { return r.u32le(); }, 0x10000); break;
    case 0xFF: value = read_wide(probe, [](ByteReader& r) { return r.u64le(); }, 0x100000000); break;
    default: break;
  }
  if (value) in = probe;
  return value;
}

Result<std::uint64_t> read_compact_size_limited(ByteReader& in, std::uint64_t max) {
  ByteReader probe = in;
  auto value = read_compact_size(probe);
  if (!value) return value;
  if (*value > max) return common::fail(kVarintTooLargeError);
  in = probe;
  return value;
}

Result<common::ByteSpan> read_var_span(ByteReader& in, std::uint64_t max, const Error& too_large,
                                       const Error& short_payload) {
  ByteReader probe = in;
  auto length = read_compact_size(probe);
  if (!length) return std::unexpected(length.error());
  if (*length > max) return std::unexpected(too_large);
  // Compared as 64-bit values before the cast to size_t, so a huge length cannot be narrowed
  // first.
  if (*length > probe.remaining()) return std::unexpected(short_payload);
  auto payload = probe.bytes(std::size_t(*length));
  in = probe;
  return payload;
}

Result<common::Bytes> read_var_bytes(ByteReader& in, std::uint64_t max) {
  // Lengths of 2^63 and more cannot be a signed size; only a maximum that large lets one through.
  constexpr std::uint64_t kLargestLength = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  // With `max` at UINT64_MAX, a length of 2^63 would otherwise end as "short varbytes". A varint
  // that fails here is read again below, where its own error is returned.
  if (max > kLargestLength) {
    ByteReader probe = in;
    auto length = read_compact_size(probe);
    if (length && *length > kLargestLength && *length <= max) return common::fail("int overflow");
  }
  auto payload = read_var_span(in, max, kVarintTooLargeError, kShortVarbytesError);
  if (!payload) return std::unexpected(payload.error());
  return common::Bytes(payload->begin(), payload->end());
}

void write_var_bytes(ByteWriter& out, common::ByteSpan data) {
  write_compact_size(out, data.size());
  out.bytes(data);
}

}  // namespace tarvel::wire
