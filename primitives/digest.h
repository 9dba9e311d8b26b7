#pragma once
// Classic digests from OpenSSL: SHA-256 (single and double), SHA-1 and RIPEMD-160.
// This is the only place, with the other OpenSSL wrappers in this folder, that includes OpenSSL.

#include <array>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace primitives {

using Hash256 = std::array<std::uint8_t, 32>;
using Hash160 = std::array<std::uint8_t, 20>;

// Incremental SHA-256. A moved-from object is an empty hasher again: it starts a new hash on its
// next update() or finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(common::ByteSpan data);
  // Finishes the hash; the object must not be updated afterwards.
  Hash256 finish();

 private:
  struct State;
  // The live state, created afresh when a move took it.
  State& state();
  std::unique_ptr<State> state_;
};

Hash256 sha256(common::ByteSpan data);
// SHA-256 applied twice: transaction ids, block hashes, Merkle nodes, checksums.
Hash256 sha256d(common::ByteSpan data);
std::array<std::uint8_t, 20> sha1(common::ByteSpan data);
Hash160 ripemd160(common::ByteSpan data);
// RIPEMD-160 of SHA-256: the classic public-key and script hash.
Hash160 hash160(common::ByteSpan data);

}  // namespace primitives
