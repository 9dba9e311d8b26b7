/*
 * Converts between the node's chain parameters and the handshake payload. Encoding appends fields
 * strictly in order, so the offsets that reading relies on follow from the field sizes, and a
 * change to one side needs the same change to the other. Reading checks the length first and then
 * indexes without further checks.
 */
#include "tarvel/p2p/version_message.h"

#include <algorithm>

#include "common/hex.h"
#include "tarvel/p2p/frame.h"
#include "tarvel/protocol/params/chain_params.h"

namespace tarvel::p2p {
namespace {

constexpr std::size_t kTagOffset = 22;
// Also the length of the middle payload form, which ends where the genesis hash would start: 22 +
// 4 = 26.
constexpr std::size_t kGenesisOffset = 26;

// Does no bounds check: the caller must have made sure that offset + 4 bytes exist.
std::uint32_t u32le_at(common::ByteSpan bytes, std::size_t offset) {
  return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 | std::uint32_t(bytes[offset + 2]) << 16 |
         std::uint32_t(bytes[offset + 3]) << 24;
}

}  // namespace

common::Result<hash::Hash> own_genesis(const params::ChainParams& params) {
  auto bytes = common::from_hex(params.genesis_hash_hex);
  if (!bytes) return std::unexpected(bytes.error());
  hash::Hash genesis{};
  if (bytes->size() == genesis.size()) std::ranges::copy(*bytes, genesis.begin());
  return genesis;
}

common::Result<common::Bytes> encode_version(const params::ChainParams& params) {
  auto genesis = own_genesis(params);
  if (!genesis) return std::unexpected(genesis.error());
  common::ByteWriter out(kVersionPayloadSize);
  out.u32le(kProtocolVersion);
  // With the 4 bytes before and the 2-byte port after, these put the tag at 4 + 16 + 2 = 22,
  // kTagOffset.
  out.bytes(common::Bytes(16, 0));
  out.u16le(params.default_port);
  out.u32le(chain_id_tag(params.chain_id));
  out.bytes(*genesis);
  return out.take();
}

common::Result<PeerVersion> read_version(common::ByteSpan payload) {
  if (payload.size() != 22 && payload.size() != kGenesisOffset && payload.size() != kVersionPayloadSize) {
    return common::fail("bad version len");
  }
  PeerVersion version;
  version.protocol = u32le_at(payload, 0);
  if (payload.size() >= kGenesisOffset) version.chain_tag = u32le_at(payload, kTagOffset);
  if (payload.size() == kVersionPayloadSize) {
    std::ranges::copy(payload.subspan(kGenesisOffset, sizeof(hash::Hash)), version.genesis.begin());
  }
  return version;
}

std::string genesis_prefix(const hash::Hash& genesis) {
  return common::to_hex(common::ByteSpan(genesis.data(), 4));
}

}  // namespace tarvel::p2p
