#pragma once
// ML-KEM-768 key operations through the shared library, for stealth outputs and note keys. The
// private key is the 64-byte seed d || z; private keys and shared secrets come back in buffers that
// are zeroed when released. Sizes are checked before the library is called, and a failure returns
// no key material.
//
// The first operation in the process runs murok_global_init once; a failure there is remembered
// ("murok global init failed: rc=<status>") and returned by every later operation without calling
// the library again. Thread-safe; the type holds no state.

#include <cstddef>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace tarvel::stealth {

inline constexpr std::size_t kMLKEM768PublicKeyBytes = 1184;
inline constexpr std::size_t kMLKEM768PrivateKeyBytes = 64;
inline constexpr std::size_t kMLKEM768CiphertextBytes = 1088;
inline constexpr std::size_t kMLKEM768SharedSecretBytes = 32;
inline constexpr std::size_t kMLKEM768SeedBytes = 64;

struct MLKEMKeyPair {
  common::SecretBytes private_key;  // kMLKEM768PrivateKeyBytes: the seed d || z
  common::Bytes public_key;         // kMLKEM768PublicKeyBytes
};

struct MLKEMEncapsulation {
  common::Bytes ciphertext;          // kMLKEM768CiphertextBytes
  common::SecretBytes shared_secret;  // kMLKEM768SharedSecretBytes
};

class MLKEMKEM {
 public:
  // A fresh key pair from the library's random source.
  // Errors: "murok ML-KEM-768 keypair failed: rc=%d".
  [[nodiscard]] common::Result<MLKEMKeyPair> key_gen() const;

  // Errors: "murok ML-KEM-768 invalid public key size: got=%d want=1184",
  // "murok ML-KEM-768 encaps failed: rc=%d".
  [[nodiscard]] common::Result<MLKEMEncapsulation> encapsulate(common::ByteSpan public_key) const;

  // Implicit rejection: a ciphertext made for another key yields another secret, not an error.
  // Errors (private key checked first): "murok ML-KEM-768 invalid private key size: got=%d want=64",
  // "murok ML-KEM-768 invalid ciphertext size: got=%d want=1088", "murok ML-KEM-768 decaps failed: rc=%d".
  [[nodiscard]] common::Result<common::SecretBytes> decapsulate(common::ByteSpan private_key,
                                                                common::ByteSpan ciphertext) const;
};

// The key pair of a 64-byte seed d || z (the private key is the seed itself).
// Errors: "murok ML-KEM-768 seed must be 64 bytes", "murok ML-KEM-768 deterministic keypair failed: rc=%d".
[[nodiscard]] common::Result<MLKEMKeyPair> mlkem768_keypair_from_seed(common::ByteSpan seed);

}  // namespace tarvel::stealth
