#include "primitives/sha256_midstate.h"

// The low-level SHA-256 interface is deprecated in OpenSSL 3 in favour of EVP, whose contexts
// cannot be copied cheaply; a header search copies the state once per nonce.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

namespace primitives {

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

Sha256dMidstate::Sha256dMidstate(std::span<const std::uint8_t, kBlockSize> first_block) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, first_block.data(), first_block.size());
  std::memcpy(state_.data(), &ctx, sizeof ctx);
}

Hash256 Sha256dMidstate::sha256d_with_tail(common::ByteSpan tail) const {
  SHA256_CTX ctx;
  std::memcpy(&ctx, state_.data(), sizeof ctx);
  SHA256_Update(&ctx, tail.data(), tail.size());
  Hash256 inner;
  SHA256_Final(inner.data(), &ctx);
  // The low-level calls throughout: the one-shot SHA256() fetches the algorithm on every call,
  // which costs more than the hash itself.
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, inner.data(), inner.size());
  Hash256 outer;
  SHA256_Final(outer.data(), &ctx);
  return outer;
}

}  // namespace primitives
