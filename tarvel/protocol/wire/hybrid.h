#pragma once
// The hybrid entry list (the value of record type 48):
//
//   entry count   varint, 2..4
//   per entry     scheme id u16 little-endian (strictly increasing), flags u8 (0 or 1),
//                 public key varbytes (at most 4096), signature varbytes (at most 8192)
//
// and nothing after the last entry.

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::wire {

inline constexpr std::uint64_t kMinHybridEntries = 2;
inline constexpr std::uint64_t kMaxHybridEntries = 4;
inline constexpr std::uint64_t kMaxHybridPubKeyBytes = 4096;
inline constexpr std::uint64_t kMaxHybridSigBytes = 8192;

struct HybridEntry {
  std::uint16_t scheme_id = 0;
  std::uint8_t flags = 0;
  common::Bytes pub_key;
  common::Bytes sig;
  bool operator==(const HybridEntry&) const = default;
};

// Checks the list; with `keep` the entries are returned with keys and signatures copied out,
// without it an empty list is returned. Errors, first wins: "short hybrid", varint errors,
// "too few hybrid entries", "too many hybrid entries", "short hybrid entry",
// "non-canonical hybrid scheme order", "invalid hybrid flags", "hybrid pubkey too large",
// "short hybrid pubkey", "hybrid sig too large", "short hybrid sig", "trailing hybrid bytes".
common::Result<std::vector<HybridEntry>> scan_hybrid(common::ByteSpan bytes, bool keep);

// Appends the list in wire form (count, then each entry).
void write_hybrid(common::ByteWriter& out, const std::vector<HybridEntry>& entries);

}  // namespace tarvel::wire
