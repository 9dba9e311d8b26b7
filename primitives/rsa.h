#pragma once
// RSA signature verification (RSASSA-PKCS1-v1_5 with SHA-256) over a public key given as its raw
// big-endian modulus and its exponent, as keys arrive from outside in XML or JSON form. Only
// verification: the system never holds an RSA private key.
//
// OpenSSL refuses moduli above its own bound (16,384 bits) and keys it deems malformed (an even
// modulus, an exponent of 1 or an even one); such a key verifies nothing, so every refusal reads
// as a signature that does not verify. Thread-safe.

#include <cstdint>

#include "common/bytes.h"

namespace primitives {

// True when `signature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of `message` under the key
// (`modulus` big-endian, leading zero bytes allowed; `exponent` as given). False for any refusal.
[[nodiscard]] bool rsa_pkcs1_sha256_verify(common::ByteSpan modulus, std::uint64_t exponent, common::ByteSpan message,
                                           common::ByteSpan signature);

}  // namespace primitives
