#pragma once
// CompactSize varints: every count and length on the wire. Only the shortest encoding of a value is
// accepted, so each value has exactly one byte form and ids over serialized bytes are unambiguous.
//
//   0 .. 252                  one byte
//   253 .. 0xFFFF             0xFD, u16 little-endian
//   0x10000 .. 0xFFFFFFFF     0xFE, u32 little-endian
//   0x100000000 and above     0xFF, u64 little-endian

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::wire {

// Sentinels, so callers can tell the cases apart with Error::is().
inline constexpr common::Sentinel kShortVarintError{"short varint"};
inline constexpr common::Sentinel kNonCanonicalVarintError{"non-canonical varint"};
inline constexpr common::Sentinel kVarintTooLargeError{"varint/varbytes too large"};
inline constexpr common::Sentinel kShortVarbytesError{"short varbytes"};

// Appends `value` in its shortest form.
void write_compact_size(common::ByteWriter& out, std::uint64_t value);

// Number of bytes write_compact_size emits for `value` (1, 3, 5 or 9).
std::size_t compact_size_length(std::uint64_t value);

// Reads one canonical varint. Fails with "short varint" when the input ends before the prefix or
// its payload, "non-canonical varint" when a longer form encodes a value a shorter one could hold.
// On failure the reader is left where it was.
common::Result<std::uint64_t> read_compact_size(common::ByteReader& in);

// As read_compact_size; a value above `max` (unsigned) fails with "varint/varbytes too large".
common::Result<std::uint64_t> read_compact_size_limited(common::ByteReader& in, std::uint64_t max);

// Reads a varint length (at most `max`) followed by that many bytes, and returns a copy of them.
// Errors: the varint's; "varint/varbytes too large"; "int overflow" for a length of 2^63 or more
// (only reachable with such a `max`); "short varbytes" when fewer bytes remain than the length.
// The copy is allocated only after the length is known to fit in the input.
// On failure the reader is left where it was.
common::Result<common::Bytes> read_var_bytes(common::ByteReader& in, std::uint64_t max);

// The building block of every length-prefixed field: reads a varint length and borrows that many
// bytes from the reader. A length above `max` (unsigned) fails with `too_large`, a length beyond the
// remaining bytes with `short_payload`; varint errors pass through. On failure the reader is left
// where it was. Nothing is allocated, whatever the declared length.
common::Result<common::ByteSpan> read_var_span(common::ByteReader& in, std::uint64_t max,
                                               const common::Error& too_large, const common::Error& short_payload);

// Appends the length of `data` as a varint, then `data`.
void write_var_bytes(common::ByteWriter& out, common::ByteSpan data);

}  // namespace tarvel::wire
