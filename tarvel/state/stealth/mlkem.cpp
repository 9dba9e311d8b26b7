/*
 * Wraps murokcore's C calls for ML-KEM-768. Each operation first makes sure the library is
 * initialised, checks the sizes of any inputs it takes, allocates the output buffers, makes one
 * library call and turns a status other than MUROK_OK into an error. The calls take bare pointers
 * without lengths, so the sizes checked and allocated here must match what the library reads and
 * writes.
 */
#include "tarvel/state/stealth/mlkem.h"

#include <cstdint>

#include "murokcore/include/murokcore.h"
#include "tarvel/state/murokffi/once_status.h"

namespace tarvel::stealth {
namespace {

// Stops the build if the library header's sizes differ from the ones used for the checks and
// buffers below.
static_assert(kMLKEM768PublicKeyBytes == MUROK_ML_KEM_768_PUBLIC_KEY_BYTES);
static_assert(kMLKEM768PrivateKeyBytes == MUROK_ML_KEM_768_SECRET_KEY_BYTES);
static_assert(kMLKEM768CiphertextBytes == MUROK_ML_KEM_768_CIPHERTEXT_BYTES);
static_assert(kMLKEM768SharedSecretBytes == MUROK_ML_KEM_768_SHARED_SECRET_BYTES);

// The layer's own one-shot initialisation, independent of the consensus back end's.
common::Status ensure_initialised() {
  static murokffi::OnceStatus once;
  return once.get([]() -> common::Status {
    const std::int32_t rc = murok_global_init();
    if (rc != MUROK_OK) return common::fail("murok global init failed: rc={}", rc);
    return {};
  });
}

common::Status size_check(std::string_view what, std::size_t got, std::size_t want) {
  if (got == want) return {};
  return common::fail("murok ML-KEM-768 invalid {} size: got={} want={}", what, got, want);
}

// Runs a key-pair export into fresh areas; nothing is returned on failure.
template <typename Export>
common::Result<MLKEMKeyPair> make_keypair(std::string_view failure, Export call) {
  MLKEMKeyPair pair{common::SecretBytes(kMLKEM768PrivateKeyBytes), common::Bytes(kMLKEM768PublicKeyBytes)};
  // The struct declares the private key first, but the call takes the public key first. Both are
  // plain byte pointers, so swapping them would compile and aim 1,184 bytes at a 64-byte buffer.
  const std::int32_t rc = call(pair.public_key.data(), pair.private_key.data());
  if (rc != MUROK_OK) return common::fail("murok ML-KEM-768 {} failed: rc={}", failure, rc);
  return pair;
}

}  // namespace

common::Result<MLKEMKeyPair> MLKEMKEM::key_gen() const {
  if (auto ready = ensure_initialised(); !ready) return common::fail(ready.error());
  return make_keypair("keypair", murok_kem_generate_keypair);
}

common::Result<MLKEMKeyPair> mlkem768_keypair_from_seed(common::ByteSpan seed) {
  // Comes before the size check, so once initialisation has failed even a 63-byte seed reports
  // that error.
  if (auto ready = ensure_initialised(); !ready) return common::fail(ready.error());
  if (seed.size() != kMLKEM768SeedBytes) return common::fail("murok ML-KEM-768 seed must be {} bytes", kMLKEM768SeedBytes);
  // The lambda carries the seed along, so that make_keypair sees the same two-pointer call as for
  // a drawn key.
  return make_keypair("deterministic keypair", [&](std::uint8_t* public_key, std::uint8_t* private_key) {
    return murok_kem_keypair_from_seed(seed.data(), public_key, private_key);
  });
}

common::Result<MLKEMEncapsulation> MLKEMKEM::encapsulate(common::ByteSpan public_key) const {
  if (auto ready = ensure_initialised(); !ready) return common::fail(ready.error());
  if (auto size = size_check("public key", public_key.size(), kMLKEM768PublicKeyBytes); !size) {
    return common::fail(size.error());
  }
  MLKEMEncapsulation result{common::Bytes(kMLKEM768CiphertextBytes), common::SecretBytes(kMLKEM768SharedSecretBytes)};
  const std::int32_t rc = murok_kem_encapsulate(public_key.data(), result.ciphertext.data(), result.shared_secret.data());
  if (rc != MUROK_OK) return common::fail("murok ML-KEM-768 encaps failed: rc={}", rc);
  return result;
}

common::Result<common::SecretBytes> MLKEMKEM::decapsulate(common::ByteSpan private_key,
                                                          common::ByteSpan ciphertext) const {
  if (auto ready = ensure_initialised(); !ready) return common::fail(ready.error());
  if (auto size = size_check("private key", private_key.size(), kMLKEM768PrivateKeyBytes); !size) {
    return common::fail(size.error());
  }
  if (auto size = size_check("ciphertext", ciphertext.size(), kMLKEM768CiphertextBytes); !size) {
    return common::fail(size.error());
  }
  common::SecretBytes secret(kMLKEM768SharedSecretBytes);
  const std::int32_t rc = murok_kem_decapsulate(private_key.data(), ciphertext.data(), secret.data());
  // Success does not prove that the ciphertext was made for this key; a mismatch still gives
  // MUROK_OK and an unrelated secret.
  if (rc != MUROK_OK) return common::fail("murok ML-KEM-768 decaps failed: rc={}", rc);
  return secret;
}

}  // namespace tarvel::stealth
