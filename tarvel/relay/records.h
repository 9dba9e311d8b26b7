#pragma once
// In-band records on relay streams: type u8 | payload length u32 LE | payload. The multiplexer
// turns status and preamble frames into such records in a stream's bytes, and a node opening a
// stream through a gateway writes an open record as the stream's first data.
//
//   open      0x20  33 bytes: address kind 1 (node id), then the target's node id   (opener -> gateway)
//   status    0x21  1 byte: 0 bridged, 1 no session for the target, 3 too many streams (gateway -> opener)
//   preamble  0x22  32 bytes: the opener's node id, before any data                  (gateway -> target)

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/error.h"
#include "common/net.h"
#include "tarvel/relay/identity.h"

namespace tarvel::relay {

enum RecordType : std::uint8_t {
  kRecordOpen = 0x20,
  kRecordStatus = 0x21,
  kRecordPreamble = 0x22,
};

enum BridgeStatus : std::uint8_t {
  kStatusBridged = 0,
  kStatusNoSession = 1,
  kStatusTooManyStreams = 3,
};

inline constexpr std::uint8_t kAddressKindNodeId = 1;
inline constexpr std::size_t kOpenRecordPayloadBytes = 33;
inline constexpr std::size_t kMaxRecordPayload = 1'000'000;

struct Record {
  std::uint8_t type = 0;
  common::Bytes payload;
};

// Reads one record: exactly 5 head bytes and the payload. A payload over 1,000,000 bytes fails
// with "relay: bad preamble" before it is read; short reads return the reader's error.
common::Result<Record> read_prefixed(common::net::Conn& reader);

// The record's bytes. REQUIRES: payload.size() fits in u32.
common::Bytes encode_record(std::uint8_t type, common::ByteSpan payload);

// The open record naming `target`.
common::Bytes encode_open_record(const NodeId& target);

}  // namespace tarvel::relay
