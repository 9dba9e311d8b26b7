#pragma once
// The hello: the payload of control frame type 1 that a node sends first on a new gateway
// session, proving its relay identity. Integers little-endian:
//
//   node id 32 | magic u32 | time u64 (Unix seconds) | nonce 8          <- the 52-byte head
//   scheme u16 (0x0102) | public key length P u16 | signature length S u16
//   public key P | signature S
//   [capabilities length C u16 | capabilities C | [address length A u16 | address A]]
//
// The signature is Dilithium2 over SHA-256 of the head. The optional tail is opaque to the
// gateway, which repeats it in its directory; bytes after the address are ignored. The proof of
// work is SHA-256 over node id, time and nonce (48 bytes) beginning with a number of zero bits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "primitives/digest.h"
#include "tarvel/relay/identity.h"

namespace tarvel::relay {

inline constexpr std::size_t kHelloHeadBytes = 52;
inline constexpr std::size_t kHelloFixedBytes = 58;

using HelloNonce = std::array<std::uint8_t, 8>;

struct Hello {
  NodeId node_id{};
  std::uint32_t magic = 0;
  std::uint64_t unix_time = 0;
  HelloNonce nonce{};
  std::uint16_t scheme = kSchemeDilithium2;
  common::Bytes public_key;
  common::Bytes signature;
  common::Bytes caps;
  std::string addr;
};

// SHA-256 of the 52-byte head: what the signature covers.
primitives::Hash256 hello_signing_digest(const NodeId& node_id, std::uint32_t magic, std::uint64_t unix_time,
                                         const HelloNonce& nonce);

// The bytes of `hello` as laid out above, fields as given (nothing is signed or checked); the
// caps and address lengths are always written.
common::Bytes serialize_hello(const Hello& hello);

// A node's signed hello at `unix_time` with `nonce`. Fails only when the private key does not
// unpack.
common::Result<common::Bytes> encode_hello(const Identity& identity, std::uint32_t magic, std::uint64_t unix_time,
                                           const HelloNonce& nonce, common::ByteSpan caps = {},
                                           std::string_view addr = {});

// Reads and checks a received hello in this order, each with its own error: "relay: short hello"
// (under 58 bytes), "relay: hello magic mismatch", "relay: unsupported hello scheme", "relay: bad
// hello lengths" (a zero length, or key and signature running past the end), "relay: hello node
// id mismatch" (the node id is not that of the key), "relay: bad hello signature", "relay:
// truncated hello caps", "relay: truncated hello addr". Copies what it returns.
common::Result<Hello> check_hello(common::ByteSpan payload, std::uint32_t magic);

// True when SHA-256 over node id, time (u64 LE) and nonce begins with `bits` zero bits, counted
// from the most significant bit of the first byte. Zero bits always hold.
[[nodiscard]] bool check_pow(std::uint64_t unix_time, const HelloNonce& nonce, std::uint8_t bits,
                             const NodeId& node_id);

}  // namespace tarvel::relay
