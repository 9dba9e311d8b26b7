#pragma once
// Double SHA-256 of many messages that share their first 64-byte block, as a nonce search hashes
// one block header after another: the shared block is compressed once, and each message costs
// only its tail and the second hash. Lives beside digest.h because it needs OpenSSL's low-level
// SHA-256 state, which can be copied.

#include <array>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "primitives/digest.h"

namespace primitives {

class Sha256dMidstate {
 public:
  static constexpr std::size_t kBlockSize = 64;

  // Compresses `first_block`, the first 64 bytes of every message hashed afterwards.
  explicit Sha256dMidstate(std::span<const std::uint8_t, kBlockSize> first_block);

  // sha256d(first_block || tail). Any length of tail; const and re-entrant (the shared state is
  // copied, never changed).
  Hash256 sha256d_with_tail(common::ByteSpan tail) const;

 private:
  // OpenSSL's SHA256_CTX after the first block, held as bytes so that OpenSSL stays in the .cpp.
  alignas(8) std::array<std::uint8_t, 112> state_{};
};

}  // namespace primitives
