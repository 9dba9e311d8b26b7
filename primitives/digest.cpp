#include "primitives/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace primitives {
namespace {

// OpenSSL digests only fail on allocation failure or a missing algorithm: both are fatal
// configuration faults, not input errors.
void check(int ok, const char* what) {
  if (ok != 1) {
    std::fprintf(stderr, "fatal: openssl %s failed\n", what);
    std::abort();
  }
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, common::ByteSpan data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), "digest");
  return out;
}

const EVP_MD* ripemd160_md() {
  // OpenSSL 3 keeps RIPEMD-160 in the default provider from 3.0.7 on; older builds need "legacy".
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (fetched == nullptr) fetched = EVP_MD_fetch(nullptr, "RIPEMD160", "provider=legacy");
    check(fetched != nullptr, "ripemd160 fetch");
    return fetched;
  }();
  return md;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  check(state_->ctx != nullptr, "context");
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr), "sha256 init");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(common::ByteSpan data) {
  check(EVP_DigestUpdate(state_->ctx, data.data(), data.size()), "sha256 update");
  return *this;
}

Hash256 Sha256::finish() {
  Hash256 out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state_->ctx, out.data(), &len), "sha256 final");
  return out;
}

Hash256 sha256(common::ByteSpan data) { return one_shot<32>(EVP_sha256(), data); }
Hash256 sha256d(common::ByteSpan data) { return sha256(sha256(data)); }
std::array<std::uint8_t, 20> sha1(common::ByteSpan data) { return one_shot<20>(EVP_sha1(), data); }
Hash160 ripemd160(common::ByteSpan data) { return one_shot<20>(ripemd160_md(), data); }
Hash160 hash160(common::ByteSpan data) { return ripemd160(sha256(data)); }

}  // namespace primitives
