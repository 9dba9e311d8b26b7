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

// Implicit algorithm fetches cost more than hashing a block header, so each digest is fetched
// once per process and each thread reuses one context.
const EVP_MD* fetch_once(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // OpenSSL 3 keeps RIPEMD-160 in the default provider from 3.0.7 on; older builds need "legacy".
  if (md == nullptr) md = EVP_MD_fetch(nullptr, name, "provider=legacy");
  check(md != nullptr, name);
  return md;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetch_once("SHA256");
  return md;
}
const EVP_MD* sha1_md() {
  static const EVP_MD* md = fetch_once("SHA1");
  return md;
}
const EVP_MD* ripemd160_md() {
  static const EVP_MD* md = fetch_once("RIPEMD160");
  return md;
}

EVP_MD_CTX* thread_context() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder holder;
  check(holder.ctx != nullptr, "context");
  return holder.ctx;
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, common::ByteSpan data) {
  std::array<std::uint8_t, N> out{};
  EVP_MD_CTX* ctx = thread_context();
  unsigned int len = 0;
  check(EVP_DigestInit_ex2(ctx, md, nullptr), "digest init");
  check(EVP_DigestUpdate(ctx, data.data(), data.size()), "digest update");
  check(EVP_DigestFinal_ex(ctx, out.data(), &len), "digest final");
  return out;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::State& Sha256::state() {
  if (!state_) {
    state_ = std::make_unique<State>();
    check(state_->ctx != nullptr, "context");
    check(EVP_DigestInit_ex2(state_->ctx, sha256_md(), nullptr), "sha256 init");
  }
  return *state_;
}

Sha256::Sha256() { state(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(common::ByteSpan data) {
  check(EVP_DigestUpdate(state().ctx, data.data(), data.size()), "sha256 update");
  return *this;
}

Hash256 Sha256::finish() {
  Hash256 out{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(state().ctx, out.data(), &len), "sha256 final");
  return out;
}

Hash256 sha256(common::ByteSpan data) { return one_shot<32>(sha256_md(), data); }
Hash256 sha256d(common::ByteSpan data) { return sha256(sha256(data)); }
std::array<std::uint8_t, 20> sha1(common::ByteSpan data) { return one_shot<20>(sha1_md(), data); }
Hash160 ripemd160(common::ByteSpan data) { return one_shot<20>(ripemd160_md(), data); }
Hash160 hash160(common::ByteSpan data) { return ripemd160(sha256(data)); }

}  // namespace primitives
