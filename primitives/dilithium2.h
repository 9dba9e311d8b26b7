#pragma once
// CRYSTALS-Dilithium, round-3 definition version 3.1, parameter set Dilithium2: key generation from
// a 32-byte seed, deterministic signing and verification.
//
// Byte formats (fixed):
//   public key  1312 bytes  rho ‖ t1
//   secret key  2528 bytes  rho ‖ K ‖ tr ‖ s1 ‖ s2 ‖ t0   (tr is 32 bytes in this version)
//   signature   2420 bytes  c~ ‖ z ‖ hint
//
// Secret keys live in zero-on-release buffers; every intermediate that depends on a secret key is
// wiped before return. Signing and key generation are constant time in the key: what is visible is
// the number of rejection-sampling rounds (of signing and of the secret-coefficient sampler) and the
// bytes of each round's challenge seed c~ that the challenge sampler skips. The secret-dependence
// check (ctest primitives_constant_time) holds the code to exactly these. All functions are
// re-entrant.

#include <array>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "common/secret.h"
#include "primitives/dilithium2_params.h"

namespace primitives::dilithium2 {

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

struct KeyPair {
  common::SecretBytes secret_key;  // kSecretKeyBytes
  PublicKey public_key;
};

// Derives the key pair of a 32-byte seed (the random input of key generation). The same seed
// always gives the same pair.
KeyPair keypair_from_seed(std::span<const std::uint8_t, kSeedBytes> seed);

// Reads exactly kSeedBytes from `source`, in one call, and derives the pair from them; a
// deterministic source therefore reproduces keys.
KeyPair generate_keypair(common::RandomSource& source);

// Signs `message` (any length) deterministically: one key and one message always give the same
// signature. Fails with "bad dilithium2 private key size" or "malformed dilithium2 private key"
// (a secret coefficient outside its range).
common::Result<Signature> sign(common::ByteSpan secret_key, common::ByteSpan message);

// True exactly when `signature` is a valid signature of `message` under `public_key`. Inputs of the
// wrong length, and signatures whose hint is not in its unique encoding, are refused.
[[nodiscard]] bool verify(common::ByteSpan public_key, common::ByteSpan message, common::ByteSpan signature);

// Recomputes the public key from the secret key (t1 from rho, s1 and s2) and checks that the
// key's stored t0 and tr agree with it. Fails with the errors of sign(), or with
// "inconsistent dilithium2 private key" when the stored parts do not belong together.
common::Result<PublicKey> public_key_from_secret(common::ByteSpan secret_key);

}  // namespace primitives::dilithium2
