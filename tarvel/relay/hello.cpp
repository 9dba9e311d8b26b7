/*
 * Builds, signs and checks the relay hello message, and tests its proof of work. encode_hello
 * signs the digest from hello_signing_digest and passes the filled struct to serialize_hello;
 * check_hello reads the same layout back and recomputes the same digest. Field order and integer
 * widths must therefore stay in step across these functions. check_pow is a separate test that
 * check_hello does not run.
 */
#include "tarvel/relay/hello.h"

#include <algorithm>

#include "primitives/dilithium2.h"

namespace tarvel::relay {

using common::ByteReader;
using common::Bytes;
using common::ByteSpan;
using common::fail;

// Hashes node id, magic, time and nonce, with integers in little-endian order. Signer and verifier
// both call this, so changing the order or adding a field makes peers with the old layout reject
// the signature.
primitives::Hash256 hello_signing_digest(const NodeId& node_id, std::uint32_t magic, std::uint64_t unix_time,
                                         const HelloNonce& nonce) {
  common::ByteWriter head(kHelloHeadBytes);
  head.bytes(node_id).u32le(magic).u64le(unix_time).bytes(nonce);
  return primitives::sha256(head.view());
}

Bytes serialize_hello(const Hello& hello) {
  // The 4 covers the two 16-bit length prefixes of caps and addr; the key and signature lengths
  // are written with the fixed fields.
  common::ByteWriter out(kHelloFixedBytes + hello.public_key.size() + hello.signature.size() + 4 + hello.caps.size() +
                         hello.addr.size());
  out.bytes(hello.node_id).u32le(hello.magic).u64le(hello.unix_time).bytes(hello.nonce);
  // Both lengths come before either blob, so a reader can check them together before touching the
  // variable part.
  out.u16le(hello.scheme)
      .u16le(static_cast<std::uint16_t>(hello.public_key.size()))
      .u16le(static_cast<std::uint16_t>(hello.signature.size()));
  out.bytes(hello.public_key).bytes(hello.signature);
  out.u16le(static_cast<std::uint16_t>(hello.caps.size())).bytes(hello.caps);
  out.u16le(static_cast<std::uint16_t>(hello.addr.size())).text(hello.addr);
  return out.take();
}

common::Result<Bytes> encode_hello(const Identity& identity, std::uint32_t magic, std::uint64_t unix_time,
                                   const HelloNonce& nonce, ByteSpan caps, std::string_view addr) {
  Hello hello;
  hello.node_id = identity.node_id;
  hello.magic = magic;
  hello.unix_time = unix_time;
  hello.nonce = nonce;
  hello.public_key.assign(identity.pub.begin(), identity.pub.end());
  // Signing can fail, and its error goes to the caller unchanged, with no partial message
  // produced.
  auto signature = primitives::dilithium2::sign(identity.priv.span(),
                                                hello_signing_digest(identity.node_id, magic, unix_time, nonce));
  if (!signature) return std::unexpected(signature.error());
  hello.signature.assign(signature->begin(), signature->end());
  hello.caps.assign(caps.begin(), caps.end());
  hello.addr = addr;
  return serialize_hello(hello);
}

// Rejects at the first failed check, going from cheap comparisons to the signature. The payload is
// only read; key, signature, caps and addr are copied into the returned Hello.
common::Result<Hello> check_hello(ByteSpan payload, std::uint32_t magic) {
  if (payload.size() < kHelloFixedBytes) return fail("relay: short hello");
  ByteReader reader(payload);
  Hello hello;
  // The fixed part is in bounds: every read below it succeeds.
  (void)reader.read_into(hello.node_id);
  hello.magic = *reader.u32le();
  hello.unix_time = *reader.u64le();
  (void)reader.read_into(hello.nonce);
  hello.scheme = *reader.u16le();
  const std::uint16_t key_length = *reader.u16le();
  const std::uint16_t signature_length = *reader.u16le();
  if (hello.magic != magic) return fail("relay: hello magic mismatch");
  if (hello.scheme != kSchemeDilithium2) return fail("relay: unsupported hello scheme");
  // Guarantees that the two reads below succeed, which is why they are dereferenced without a
  // test.
  if (key_length == 0 || signature_length == 0 ||
      reader.remaining() < std::size_t{key_length} + std::size_t{signature_length}) {
    return fail("relay: bad hello lengths");
  }
  const ByteSpan key = *reader.bytes(key_length);
  const ByteSpan signature = *reader.bytes(signature_length);
  // Ties the claimed id to the key. The signature alone would only show that the sender holds some
  // key, not the one this id derives from.
  if (node_id_from_pub(key) != hello.node_id) return fail("relay: hello node id mismatch");
  const auto digest = hello_signing_digest(hello.node_id, hello.magic, hello.unix_time, hello.nonce);
  if (!primitives::dilithium2::verify(key, digest, signature)) return fail("relay: bad hello signature");
  hello.public_key.assign(key.begin(), key.end());
  hello.signature.assign(signature.begin(), signature.end());

  // The tail is optional: a payload ending after the signature gives empty caps and addr, and one
  // ending after caps gives an empty addr. Once a length has been read, though, its bytes must all
  // be present.
  if (reader.remaining() >= 2) {
    const std::uint16_t caps_length = *reader.u16le();
    auto caps = reader.bytes(caps_length);
    if (!caps) return fail("relay: truncated hello caps");
    hello.caps.assign(caps->begin(), caps->end());
    if (reader.remaining() >= 2) {
      const std::uint16_t addr_length = *reader.u16le();
      auto addr = reader.bytes(addr_length);
      if (!addr) return fail("relay: truncated hello addr");
      hello.addr.assign(addr->begin(), addr->end());
    }
  }
  return hello;
}

// Requires the SHA-256 of node id, time and nonce to start with at least the given number of zero
// bits. Magic is not hashed here, unlike in the signing digest. With bits 0 every input passes.
bool check_pow(std::uint64_t unix_time, const HelloNonce& nonce, std::uint8_t bits, const NodeId& node_id) {
  common::ByteWriter input(48);
  input.bytes(node_id).u64le(unix_time).bytes(nonce);
  const auto digest = primitives::sha256(input.view());
  const std::size_t whole_bytes = bits / 8;
  if (!std::all_of(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(whole_bytes),
                   [](std::uint8_t b) { return b == 0; })) {
    return false;
  }
  const unsigned rest = bits % 8;
  // For bits 20, two whole bytes must be zero and digest[2] >> 4 must be 0, so 0x0f passes and
  // 0x10 fails. The largest value, 255, indexes byte 31, still inside the digest.
  return rest == 0 || (digest[whole_bytes] >> (8 - rest)) == 0;
}

}  // namespace tarvel::relay
