#include "primitives/mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "common/secret.h"

namespace primitives {
namespace {

// HMAC fails only on allocation failure or a missing algorithm: fatal configuration faults, not
// input errors.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fatal: openssl %s failed\n", what);
    std::abort();
  }
}

// OpenSSL reads a null key pointer as "keep the previous key", so empty inputs get a real address.
const std::uint8_t* non_null(common::ByteSpan data) {
  static const std::uint8_t kEmpty = 0;
  return data.empty() ? &kEmpty : data.data();
}

// Both hashes have 64-byte blocks; HMAC replaces a longer key by its hash. Doing that here keeps
// key lengths within OpenSSL's int parameter for any input.
constexpr std::size_t kBlockSize = 64;

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, std::array<std::uint8_t, N> (*hash)(common::ByteSpan),
                                 common::ByteSpan key, common::ByteSpan data) {
  std::array<std::uint8_t, N> hashed_key;
  if (key.size() > kBlockSize) {
    hashed_key = hash(key);
    key = hashed_key;
  }
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  check(HMAC(md, non_null(key), int(key.size()), non_null(data), data.size(), out.data(), &len) != nullptr &&
            len == N,
        "hmac");
  common::secure_zero(hashed_key.data(), hashed_key.size());
  return out;
}

}  // namespace

Hash256 hmac_sha256(common::ByteSpan key, common::ByteSpan data) {
  return hmac<32>(EVP_sha256(), sha256, key, data);
}

std::array<std::uint8_t, 20> hmac_sha1(common::ByteSpan key, common::ByteSpan data) {
  return hmac<20>(EVP_sha1(), sha1, key, data);
}

}  // namespace primitives
