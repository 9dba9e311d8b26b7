#pragma once
// ML-KEM-768 key encapsulation (FIPS 203, parameter set k = 3, eta1 = eta2 = 2, du = 10, dv = 4).
//
// Secret keys are kept in their 64-byte seed form d || z; the 2,400-byte FIPS 203 decapsulation key
// is regenerated from it when needed (expand_decapsulation_key) and wiped afterwards. decapsulate
// accepts either form. Key generation, encapsulation and decapsulation have no branch or memory
// index that depends on a secret (matrix sampling branches only on the public seed rho), and every
// secret intermediate is wiped before the function returns. All functions are thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"

namespace primitives::mlkem768 {

constexpr std::size_t kEncapsulationKeySize = 1184, kDecapsulationKeySize = 2400, kCiphertextSize = 1088,
                      kSharedSecretSize = 32, kSeedSize = 64;

struct KeyPair {
  std::array<std::uint8_t, kEncapsulationKeySize> encapsulation_key;
  common::SecretBytes decapsulation_key;  // the 64-byte seed d || z
};

// Key generation from d = seed[0..32) and z = seed[32..64) (ML-KEM.KeyGen_internal). The returned
// decapsulation key is a copy of the seed.
[[nodiscard]] KeyPair keypair_from_seed(std::span<const std::uint8_t, kSeedSize> seed_d_z);

// Key generation from 64 bytes of `random` (d, then z).
[[nodiscard]] KeyPair generate_keypair(common::RandomSource& random);

// The 2,400-byte FIPS 203 decapsulation key dk_pke || ek || H(ek) || z of the seed d || z.
[[nodiscard]] common::SecretBytes expand_decapsulation_key(std::span<const std::uint8_t, kSeedSize> seed_d_z);

// True when `ek` is 1,184 bytes and every 12-bit coefficient it encodes is below 3329 (the FIPS 203
// encapsulation-key check).
[[nodiscard]] bool encapsulation_key_is_valid(common::ByteSpan ek);

struct Encapsulation {
  std::array<std::uint8_t, kCiphertextSize> ciphertext;
  common::SecretBytes shared_secret;  // 32 bytes
};

// Encapsulates to `ek` with a fresh 32-byte message from `random`.
// Errors: a length other than 1,184, or a key that fails the modulus check.
[[nodiscard]] common::Result<Encapsulation> encapsulate(common::ByteSpan ek, common::RandomSource& random);

// Deterministic twin of encapsulate for known-answer tests: ML-KEM.Encaps_internal with message m.
[[nodiscard]] common::Result<Encapsulation> encapsulate_with(common::ByteSpan ek, std::span<const std::uint8_t, 32> m);

// Decapsulates with implicit rejection: a ciphertext that does not re-encrypt to itself yields the
// rejection secret J(z || c), never an error. `dk` is the 64-byte seed or the 2,400-byte key.
// Errors: a ciphertext other than 1,088 bytes, a key of another length, or a 2,400-byte key whose
// stored H(ek) does not match its ek.
[[nodiscard]] common::Result<common::SecretBytes> decapsulate(common::ByteSpan dk, common::ByteSpan ciphertext);

}  // namespace primitives::mlkem768
