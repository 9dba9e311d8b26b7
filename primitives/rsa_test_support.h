#pragma once
// Tests only: a throw-away RSA key that signs as an outside sender would (RSASSA-PKCS1-v1_5 with
// SHA-256), made in the test with the libcrypto every test binary links, so no key material lives
// in the tree and no command-line tool is needed. The system itself never holds an RSA private key.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/bytes.h"

namespace primitives::testing {

// Aborts on any OpenSSL failure: only tests use it.
class RsaTestKey {
 public:
  // A fresh key of `bits` with the public exponent 65537.
  explicit RsaTestKey(unsigned bits = 1024) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {
    check(key_ != nullptr);
    modulus_ = big_endian(OSSL_PKEY_PARAM_RSA_N);
    for (std::uint8_t byte : big_endian(OSSL_PKEY_PARAM_RSA_E)) exponent_ = exponent_ << 8 | byte;
  }

  // The big-endian modulus without leading zero bytes, and the public exponent.
  const common::Bytes& modulus() const { return modulus_; }
  std::uint64_t exponent() const { return exponent_; }

  // The RSASSA-PKCS1-v1_5 SHA-256 signature of `message` (as long as the modulus).
  common::Bytes sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    check(context != nullptr);
    check(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1);
    std::size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    check(EVP_DigestSign(context.get(), nullptr, &size, data, message.size()) == 1);
    common::Bytes signature(size);
    check(EVP_DigestSign(context.get(), signature.data(), &size, data, message.size()) == 1);
    signature.resize(size);
    return signature;
  }

 private:
  static void check(bool ok) {
    if (!ok) {
      std::fputs("RsaTestKey: OpenSSL failed\n", stderr);
      std::abort();
    }
  }

  common::Bytes big_endian(const char* parameter) const {
    BIGNUM* number = nullptr;
    check(EVP_PKEY_get_bn_param(key_.get(), parameter, &number) == 1);
    const std::unique_ptr<BIGNUM, decltype(&BN_free)> owned(number, BN_free);
    common::Bytes bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    check(BN_bn2bin(number, bytes.data()) == static_cast<int>(bytes.size()));
    return bytes;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  common::Bytes modulus_;
  std::uint64_t exponent_ = 0;
};

}  // namespace primitives::testing
