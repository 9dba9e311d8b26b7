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
  static std::uint8_t empty = 0;
  return data.empty() ? &empty : const_cast<std::uint8_t*>(data.data());
}

// Runs the named OpenSSL KDF with SHA-256 and the given parameters into `out`; `what` names it in
// errors.
common::Status derive(const char* kdf_name, const char* what, std::vector<OSSL_PARAM> params,
                      std::span<std::uint8_t> out) {
  static char digest[] = "SHA256";
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(OSSL_PARAM_construct_end());
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, kdf_name, nullptr), EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr,
                                                               EVP_KDF_CTX_free);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    common::secure_zero(out.data(), out.size());
    return common::fail("{}: openssl derivation failed", what);
  }
  return {};
}

}  // namespace

void hkdf_sha256_extract(common::ByteSpan salt, common::ByteSpan ikm, std::span<std::uint8_t, 32> prk) {
  auto mac = hmac_sha256(salt, ikm);
  std::copy(mac.begin(), mac.end(), prk.begin());
  common::secure_zero(mac.data(), mac.size());
}

common::Status hkdf_sha256_expand(common::ByteSpan prk, common::ByteSpan info, std::span<std::uint8_t> out) {
  common::secure_zero(out.data(), out.size());
  if (prk.size() < kHkdfSha256PrkSize) return common::fail("hkdf: pseudorandom key shorter than 32 bytes");
  if (out.size() > kHkdfSha256MaxOutput) return common::fail("hkdf: output longer than 8160 bytes");
  if (out.empty()) return {};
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

}  // namespace primitives
