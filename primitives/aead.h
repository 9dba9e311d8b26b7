#pragma once
// Authenticated encryption from OpenSSL: ChaCha20-Poly1305 (RFC 8439) and AES-256-GCM, both with
// 32-byte keys, 12-byte nonces and 16-byte tags. A sealed message is ciphertext ‖ tag.
//
// REQUIRES (callers' duty): a nonce is never used twice under one key.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace primitives {

enum class AeadAlgorithm : std::uint8_t { kChaCha20Poly1305, kAes256Gcm };

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using AeadKey = std::span<const std::uint8_t, kAeadKeySize>;
using AeadNonce = std::span<const std::uint8_t, kAeadNonceSize>;

// Encrypts `plaintext` and authenticates it with `aad`; returns ciphertext ‖ tag
// (plaintext.size() + 16 bytes). Error: plaintext longer than the algorithm allows
// (2^38 - 64 bytes for ChaCha20-Poly1305, 2^36 - 32 for AES-256-GCM).
[[nodiscard]] common::Result<common::Bytes> aead_seal(AeadAlgorithm algorithm, AeadKey key, AeadNonce nonce,
                                                      common::ByteSpan aad, common::ByteSpan plaintext);

// Checks and decrypts ciphertext ‖ tag. Returns the plaintext only when the tag verifies; on any
// failure no plaintext is returned and none is left in memory.
// Errors: "aead: sealed message shorter than its tag", "aead: message authentication failed".
[[nodiscard]] common::Result<common::SecretBytes> aead_open(AeadAlgorithm algorithm, AeadKey key,
                                                            AeadNonce nonce, common::ByteSpan aad,
                                                            common::ByteSpan sealed);

}  // namespace primitives
