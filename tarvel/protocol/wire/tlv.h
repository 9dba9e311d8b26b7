#pragma once
// The witness extension of a transparent input: a stream of type-length-value records (type u16
// little-endian, varint length, value) and nothing else. These readers check structure and extract
// fields only; what a record proves is decided by the script rules.

#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace tarvel::wire {

// Record types with a meaning (all others are opaque to the wire readers).
inline constexpr std::uint16_t kTlvHybridP2PKH = 48;
inline constexpr std::uint16_t kTlvHybridRing = 64;
inline constexpr std::uint16_t kTlvPqcSignature = 258;  // 1312-byte public key + 2420-byte signature
inline constexpr std::uint16_t kTlvRefusedNativePath = 513;

inline constexpr int kDefaultTlvRecordLimit = 64;

struct TLV {
  std::uint16_t type = 0;
  common::Bytes value;
  bool operator==(const TLV&) const = default;
};

// Sentinel shared by every extension scan of the program: "tlv too large".
inline constexpr common::Sentinel kTlvTooLargeError{"tlv too large"};

// All records, in stream order, values copied; types may repeat. A positive `size_limit` below
// the extension's length fails with "tlv too large"; 0 or negative means no limit. Stream errors:
// "short tlv type", varint errors, "short tlv value".
common::Result<std::vector<TLV>> decode_tlvs(common::ByteSpan ext, std::int64_t size_limit);

// The pre-check run on every relayed input before any signature is looked at: the record types in
// stream order, copying no value. Adds to decode_tlvs' checks, per record: "too many tlvs" once
// `record_limit` records were seen (64 when <= 0), "duplicate tlv type", and the hybrid ring
// pre-check for type 64 (its error unchanged).
common::Result<std::vector<std::uint16_t>> cheap_check_tlv_types(common::ByteSpan ext, std::int64_t size_limit,
                                                                 int record_limit);

// Appends one record.
void write_tlv(common::ByteWriter& out, std::uint16_t type, common::ByteSpan value);

}  // namespace tarvel::wire
