#pragma once
// The version handshake message. The node sends 58 bytes, integers little-endian: the protocol
// version (u32, kProtocolVersion), 16 reserved zero bytes, the chain's default port (u16, whatever
// port the node listens on), the chain tag (u32, chain_id_tag of the chain id) at offset 22 and the
// genesis hash (32 bytes, own_genesis) at offset 26. Older peers send 22 or 26 bytes: a received
// version is read by its length, and the fields it lacks read as zero, so such a peer always fails
// the identity check.

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::p2p {

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::size_t kVersionPayloadSize = 58;

struct PeerVersion {
  std::uint32_t protocol = 0;
  std::uint32_t chain_tag = 0;  // 0 in a payload under 26 bytes
  hash::Hash genesis{};         // zero in a payload under 58 bytes
  bool operator==(const PeerVersion&) const = default;
};

// The node's own genesis hash from its hex text, bytes in text order. Text that is not hex is an
// error; hex of another length than 32 bytes gives 32 zero bytes (as peers of older releases read it).
common::Result<hash::Hash> own_genesis(const params::ChainParams& params);

// The node's own version payload. Errors: own_genesis's.
common::Result<common::Bytes> encode_version(const params::ChainParams& params);

// Reads a received payload of 22, 26 or 58 bytes; any other length is "bad version len". The
// reserved bytes and the port are never read.
common::Result<PeerVersion> read_version(common::ByteSpan payload);

// The first 4 bytes of a genesis hash as 8 lower-case hex digits, in byte order (log lines and close
// reasons name a chain by them).
std::string genesis_prefix(const hash::Hash& genesis);

}  // namespace tarvel::p2p
