#pragma once
// Dilithium2 (CRYSTALS-Dilithium version 3.1) as the system uses it: the signature scheme
// registered under 258 and the key operations of wallets, relay identities and seed manifests.
// Byte formats: public key 1,312 bytes (rho ‖ t1), private key 2,528 bytes (the packing of
// version 3.1, not the 2,560-byte ML-DSA-44 form), signature 2,420 bytes. Messages are always
// 32-byte hashes. Signing is deterministic: one key and one message give one signature.
//
// Private keys live in zero-on-release buffers. All functions are re-entrant.

#include "common/bytes.h"
#include "common/error.h"
#include "common/random.h"
#include "primitives/dilithium2.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/state/crypto/signature_scheme.h"

namespace tarvel::crypto {

// Name "dilithium2", cost 200,000 per verification. Verification errors, first wins:
// "bad dilithium2 pubkey size", "bad dilithium2 signature size", "invalid dilithium2 signature".
class Dilithium2 final : public SignatureScheme {
 public:
  static constexpr std::uint32_t kVerifyCost = 200'000;

  std::uint16_t id() const override { return kSchemeDilithium2; }
  std::size_t max_sig_bytes() const override { return primitives::dilithium2::kSignatureBytes; }
  std::string_view name() const override { return "dilithium2"; }
  [[nodiscard]] common::Status verify(common::ByteSpan public_key, const hash::Hash& message,
                                      common::ByteSpan signature) const override;
  std::uint32_t verify_cost() const override { return kVerifyCost; }
};

// A fresh key pair from the operating system's random source.
primitives::dilithium2::KeyPair dilithium2_keygen();

// The same key generation reading its 32-byte seed from `source`, so a seeded source reproduces
// the pair (wallets derive theirs from the wallet seed).
primitives::dilithium2::KeyPair dilithium2_keygen_deterministic(common::RandomSource& source);

// The public key that belongs to `private_key`. Fails with "bad dilithium2 private key size",
// "malformed dilithium2 private key" or "inconsistent dilithium2 private key".
common::Result<primitives::dilithium2::PublicKey> dilithium2_pub_from_priv(common::ByteSpan private_key);

// The deterministic signature of `message`. Fails with "bad dilithium2 private key size" or
// "malformed dilithium2 private key".
common::Result<primitives::dilithium2::Signature> dilithium2_sign(common::ByteSpan private_key,
                                                                  const hash::Hash& message);

}  // namespace tarvel::crypto
