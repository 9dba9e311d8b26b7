/*
 * Derives keys through OpenSSL's EVP_KDF interface. The expand, PBKDF2 and scrypt functions zero
 * the output, check their limits, describe their inputs as an OSSL_PARAM list and pass it to one
 * shared helper, which runs the algorithm and turns failure into an error status. HKDF extract is
 * a plain HMAC call and reports no error. The parameter list holds addresses, not values, so the
 * locals it points to must stay alive until the helper returns.
 */
#include "primitives/kdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <vector>

#include "common/secret.h"
#include "primitives/mac.h"

namespace primitives {
namespace {

// OSSL_PARAM takes non-const pointers even for inputs it only reads.
void* param_bytes(common::ByteSpan data) {
  // An empty span may hold a null pointer. The byte is static so that its address outlives the
  // call; the zero length passed beside it keeps it from being read.
  static std::uint8_t empty = 0;
  return data.empty() ? &empty : const_cast<std::uint8_t*>(data.data());
}

// kNone is for scrypt, whose inner hash is fixed by its definition.
enum class Digest { kNone, kSha256 };

// Runs the named OpenSSL KDF (over SHA-256 when `digest` says so) with the given parameters into
// `out`; `what` names it in errors.
common::Status derive(const char* kdf_name, const char* what, std::vector<OSSL_PARAM> params,
                      std::span<std::uint8_t> out, Digest digest = Digest::kSha256) {
  // Static and writable because the parameter stores a char pointer to it; length 0 makes OpenSSL
  // measure the string itself.
  static char sha256[] = "SHA256";
  if (digest == Digest::kSha256) params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256, 0));
  // OpenSSL reads the list up to this terminator, so it has to follow the optional digest.
  params.push_back(OSSL_PARAM_construct_end());
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, kdf_name, nullptr), EVP_KDF_free);
  // A failed fetch leaves ctx null too, so one test below covers both. ctx is declared last and
  // therefore freed first.
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                               EVP_KDF_CTX_free);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    common::secure_zero(out.data(), out.size());
    return common::fail("{}: openssl derivation failed", what);
  }
  return {};
}

}  // namespace

// The salt is the HMAC key and the input keying material is the message; swapping them gives a
// different prk.
void hkdf_sha256_extract(common::ByteSpan salt, common::ByteSpan ikm, std::span<std::uint8_t, 32> prk) {
  auto mac = hmac_sha256(salt, ikm);
  std::copy(mac.begin(), mac.end(), prk.begin());
  common::secure_zero(mac.data(), mac.size());
}

common::Status hkdf_sha256_expand(common::ByteSpan prk, common::ByteSpan info, std::span<std::uint8_t> out) {
  // Wiping first means every early return leaves zeros. It also means `out` must not overlap `prk`
  // or `info`, which are read later.
  common::secure_zero(out.data(), out.size());
  if (prk.size() < kHkdfSha256PrkSize) return common::fail("hkdf: pseudorandom key shorter than 32 bytes");
  if (out.size() > kHkdfSha256MaxOutput) return common::fail("hkdf: output longer than 8160 bytes");
  // An empty request succeeds here, unlike in PBKDF2 and scrypt, but only once the key length has
  // passed.
  if (out.empty()) return {};
  // Expand-only makes OpenSSL use the key as the finished prk instead of extracting again.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  return derive("HKDF", "hkdf",
                {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
                 OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(prk), prk.size()),
                 OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(info), info.size())},
                out);
}

common::Status hkdf_sha256(common::ByteSpan salt, common::ByteSpan ikm, common::ByteSpan info,
                           std::span<std::uint8_t> out) {
  std::array<std::uint8_t, kHkdfSha256PrkSize> prk;
  common::ZeroOnExit wipe_prk(prk);
  hkdf_sha256_extract(salt, ikm, prk);
  return hkdf_sha256_expand(prk, info, out);
}

common::Status pbkdf2_hmac_sha256(common::ByteSpan password, common::ByteSpan salt, std::uint32_t iterations,
                                  std::span<std::uint8_t> out) {
  common::secure_zero(out.data(), out.size());
  if (iterations == 0) return common::fail("pbkdf2: iteration count must be positive");
  if (out.empty()) return common::fail("pbkdf2: empty output");
  std::uint64_t iter = iterations;
  // OpenSSL's default provider enforces the SP 800-132 minimums (salt, key length, iterations)
  // only when asked; the published test values use short salts, so the check stays off.
  int relaxed = 1;
  return derive("PBKDF2", "pbkdf2",
                {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, param_bytes(password), password.size()),
                 OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()),
                 OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
                 OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &relaxed)},
                out);
}

common::Status scrypt(common::ByteSpan password, common::ByteSpan salt, const ScryptCost& cost,
                      std::span<std::uint8_t> out) {
  common::secure_zero(out.data(), out.size());
  if (auto valid = check_scrypt_cost(cost); !valid) return valid;
  if (out.empty()) return common::fail("scrypt: empty output");
  std::uint64_t n = cost.n;
  std::uint32_t r = cost.r;
  std::uint32_t p = cost.p;
  // OpenSSL refuses to allocate more than its default of 32 MiB unless told the bound.
  std::uint64_t max_memory = scrypt_memory_bytes(cost) + (std::uint64_t{1} << 20);
  // The added 1 MiB leaves room for scrypt's smaller buffers, such as the 128 * r * p bytes of
  // blocks, at most 64 KiB within the bounds. N=1024, r=8 gives a limit of 1 MiB + 1 MiB.
  return derive("SCRYPT", "scrypt",
                {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, param_bytes(password), password.size()),
                 OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()),
                 OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
                 OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
                 OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
                 OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &max_memory)},
                out, Digest::kNone);
}

std::uint64_t scrypt_memory_bytes(const ScryptCost& cost) { return std::uint64_t{128} * cost.r * cost.n; }

common::Status check_scrypt_cost(const ScryptCost& cost) {
  // n & (n - 1) clears the lowest set bit: 1024 & 1023 is 0, but 1000 & 999 is 992. Zero would
  // pass that test, so n < 2 catches it.
  if (cost.n < 2 || (cost.n & (cost.n - 1)) != 0) return common::fail("scrypt: N must be a power of two above 1");
  if (cost.r == 0 || cost.p == 0) return common::fail("scrypt: r and p must be positive");
  // The memory product is evaluated last, when N and r are already bounded, so it is at most 2^32
  // and cannot wrap. N=2^20 with r=8 is exactly 1 GiB and passes.
  if (cost.n > kScryptMaxN || cost.r > kScryptMaxR || cost.p > kScryptMaxP ||
      scrypt_memory_bytes(cost) > kScryptMaxMemory) {
    return common::fail("scrypt: cost N={} r={} p={} beyond the accepted bounds", cost.n, cost.r, cost.p);
  }
  return {};
}

}  // namespace primitives
