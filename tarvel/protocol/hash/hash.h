#pragma once
// The chain's hash functions. A Hash is 32 bytes in stored order, exactly as SHA-256 outputs them;
// hex texts of hashes are that order, never reversed for display.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace primitives {
class Sha256;
}

namespace tarvel::hash {

using Hash = std::array<std::uint8_t, 32>;
using KeyHash = std::array<std::uint8_t, 20>;

// SHA-256 of SHA-256: transaction ids, block hashes, Merkle nodes, checksums.
Hash hash256d(common::ByteSpan data);

// hash256d of data handed over in consecutive spans, each hashed where it lies: a form that is a
// short head followed by megabytes is hashed without first being copied into one buffer.
class Hash256dWriter {
 public:
  Hash256dWriter();
  ~Hash256dWriter();
  Hash256dWriter& update(common::ByteSpan data);
  // Ends the hash; the writer takes no more data.
  Hash finish();

 private:
  // Behind a pointer, so that the chain parameters' users of this header need no digest library.
  std::unique_ptr<primitives::Sha256> inner_;
};

// RIPEMD-160 of SHA-256: pay-to-key-hash programs.
KeyHash hash160(common::ByteSpan data);

// SHA-256 of SHA-256 of `domain` immediately followed by `data`. The domain's length is part of its
// definition (a trailing zero byte, where a domain has one, is hashed like any other byte).
Hash hash256d_domain(common::ByteSpan domain, common::ByteSpan data);

// Hex-decodes a 32-byte hash, keeping byte order. Fails with the hex decoder's error, or with
// "hash hex must be 32 bytes" when the text decodes to another length.
common::Result<Hash> parse_hex32_le(std::string_view text);

}  // namespace tarvel::hash
