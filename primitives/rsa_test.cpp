/*
 * Checks RSA signature verification with one fixed key and signature, first accepted as they are
 * and then refused after changes to the message, signature, exponent or modulus. A second test
 * uses a modulus one bit above OpenSSL's limit.
 */
#include "primitives/rsa.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace primitives {
namespace {

// A 1024-bit key and its signature of "abc", made with the OpenSSL command line
// (`openssl genrsa 1024`, `openssl dgst -sha256 -sign`).
constexpr std::string_view kModulus =
    "ad80c93e443d12ad5c145e1af1f15aa0e12ea5070961acec08b72782d25580c0e2ec0df5dfebf024d42c4777691444958231bd600801e36c9"
    "bb15d5b2a1de7823e45c3a3723fd72083001bb32d30617d0eab4cc6252d9da8c2781cc60a3031f66ad4e2f8c9b7ca00ba442e60dd0785f651"
    "d009964ca91a34d0519b8433a491ed";
constexpr std::string_view kSignature =
    "0641a0836037f1eea92bff3edd0b4697bf76b51b5d3442bfc60c549ccde8b07cee246f851c411135efa9877c4e6049ec443af626403641a5c"
    "37811dbff79ee4a5150c5f6e5683df7ca3c3ebdb5f0a66fe38099326c1839026fa26c7ceb6a46d3df91433e84f9cfdd214cf29d05cc3d2247"
    "c9826dd50336163cf47fa094daf50f";

TEST(RsaVerify, AcceptsOnlyTheSignedMessageUnderItsKey) {
  const common::Bytes modulus = common::from_hex(kModulus).value();
  const common::Bytes signature = common::from_hex(kSignature).value();
  EXPECT_TRUE(rsa_pkcs1_sha256_verify(modulus, 65537, common::as_bytes("abc"), signature));

  // Leading zero bytes do not change a big-endian number, so this is the same key.
  common::Bytes padded_modulus(3, 0);
  padded_modulus.insert(padded_modulus.end(), modulus.begin(), modulus.end());
  EXPECT_TRUE(rsa_pkcs1_sha256_verify(padded_modulus, 65537, common::as_bytes("abc"), signature));

  common::Bytes flipped = signature;
  flipped[40] ^= 1;
  common::Bytes other_modulus = modulus;
  // Changes a byte near the front, so the modulus stays odd and keeps its length: it is a
  // different key, not one refused for being even.
  other_modulus[10] ^= 0x10;
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(modulus, 65537, common::as_bytes("abd"), signature));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(modulus, 65537, common::as_bytes("abc"), flipped));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(modulus, 3, common::as_bytes("abc"), signature));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(other_modulus, 65537, common::as_bytes("abc"), signature));
  // An empty signature or modulus must give a plain false.
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(modulus, 65537, common::as_bytes("abc"), {}));
  EXPECT_FALSE(rsa_pkcs1_sha256_verify({}, 65537, common::as_bytes("abc"), signature));
}

TEST(RsaVerify, RefusesModuliAboveTheLibraryBound) {
  // 16,385 bits: OpenSSL will not use it, so nothing verifies under it.
  common::Bytes huge(2049, 0xff);
  // One bit from this byte plus 2048 * 8 from the rest makes 16,385. The signature below is as
  // long as the modulus and numerically smaller, so neither its length nor its value is what rules
  // it out.
  huge[0] = 0x01;
  EXPECT_FALSE(rsa_pkcs1_sha256_verify(huge, 65537, common::as_bytes("abc"), common::Bytes(2049, 0x01)));
}

}  // namespace
}  // namespace primitives
