#include "tarvel/state/crypto/dilithium2.h"

namespace tarvel::crypto {

namespace d2 = primitives::dilithium2;

common::Status Dilithium2::verify(common::ByteSpan public_key, const hash::Hash& message,
                                  common::ByteSpan signature) const {
  if (public_key.size() != d2::kPublicKeyBytes) return common::fail("bad dilithium2 pubkey size");
  if (signature.size() != d2::kSignatureBytes) return common::fail("bad dilithium2 signature size");
  // Every 1,312-byte string unpacks to a public key (t1 holds all 10-bit values), so the only
  // remaining failure is the signature's.
  if (!d2::verify(public_key, message, signature)) return common::fail("invalid dilithium2 signature");
  return {};
}

d2::KeyPair dilithium2_keygen() { return d2::generate_keypair(common::os_random()); }

d2::KeyPair dilithium2_keygen_deterministic(common::RandomSource& source) { return d2::generate_keypair(source); }

common::Result<d2::PublicKey> dilithium2_pub_from_priv(common::ByteSpan private_key) {
  return d2::public_key_from_secret(private_key);
}

common::Result<d2::Signature> dilithium2_sign(common::ByteSpan private_key, const hash::Hash& message) {
  return d2::sign(private_key, message);
}

}  // namespace tarvel::crypto
